#pragma once

// Runs the real vekcrypt executable, in the foreground or the background.

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct Result {
    int Status = -1;
    std::string Out;
    std::string Err;
};

inline std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// In a forked child: becomes vekcrypt with arguments.
[[noreturn]] inline void ExecVekcrypt(const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>(VEKCRYPT_PATH)};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(VEKCRYPT_PATH, argv.data());
    _exit(127);
}

// Runs vekcrypt with arguments, stdin fed from input, detached from any
// terminal so that it can never ask one.
// With fileSizeLimit, vekcrypt cannot write a file past that many bytes: its
// writes fail with EFBIG, a disk refusing them. inChild runs in the child
// just before vekcrypt starts, with the descriptors in place.
inline Result RunVekcrypt(const std::vector<std::string>& arguments, const std::string& input = "",
                   rlim_t fileSizeLimit = RLIM_INFINITY,
                   const std::function<void()>& inChild = {}) {
    // vekcrypt may exit before it reads its input; writing to it then must
    // fail with EPIPE rather than end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        setsid();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        if (inChild) {
            inChild();
        }
        ExecVekcrypt(arguments);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    Result result;
    result.Out = ReadAll(out[0]); // the outputs are small: no deadlock between the two
    result.Err = ReadAll(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// vekcrypt running in the background, its output going to files.
class Background {
public:
    Background(const std::vector<std::string>& arguments, const std::string& outputs)
        : OutPath(outputs + "/out"), ErrPath(outputs + "/err") {
        Child = fork();
        if (Child == 0) {
            const int out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int none = open("/dev/null", O_RDONLY);
            dup2(none, 0);
            dup2(out, 1);
            dup2(err, 2);
            setsid();
            ExecVekcrypt(arguments);
        }
    }
    ~Background() {
        if (Child > 0) {
            kill(Child, SIGKILL);
            waitpid(Child, nullptr, 0);
        }
    }
    void Signal(int signal) const { kill(Child, signal); }
    // The exit status, or 128 plus the signal that killed it.
    int Wait() {
        int status = 0;
        waitpid(Child, &status, 0);
        Child = -1;
        Killed = WIFSIGNALED(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Whether a signal ended it, rather than its own exit.
    bool Killed = false;
    std::string Out() const { return ReadFileBytes(OutPath); }
    std::string Err() const { return ReadFileBytes(ErrPath); }

private:
    std::string OutPath;
    std::string ErrPath;
    pid_t Child = -1;
};

// Waits until some entry of folder has a record's name, which shows that
// vekcrypt is in the middle of a file's change.
inline bool WaitForRecord(const std::string& folder) {
    for (int tries = 0; tries < 20000; ++tries) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind(".vek-record-", 0) == 0) {
                return true;
            }
        }
        usleep(500);
    }
    return false;
}

