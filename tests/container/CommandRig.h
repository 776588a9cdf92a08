#pragma once

// Runs the folder commands headless: a chooser that returns the folder a test
// sets, a log that keeps its lines, a pump that runs what a test asks.

#include "ContainerFormat.h"
#include "FolderCommands.h"
#include "Journal.h"
#include "VEKCrypt.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A file by its whole path, as the per-file procedures take it.
inline FileInFolder At(const std::string& path) {
    return {WorkingFolder, path};
}

struct FakeChooser : FolderChooser {
    std::optional<std::string> Answer;
    std::vector<std::string> Titles;
    std::vector<std::string> Refused;
    std::optional<std::string> ChooseFolder(const std::string& title) override {
        Titles.push_back(title);
        return Answer;
    }
    void FolderRefused(const std::string& folder) override { Refused.push_back(folder); }
};

struct RecordingLog : LogSink {
    std::vector<std::string> Lines;
    void AppendLine(const std::string& line) override { Lines.push_back(line); }
};

struct CallbackPump : MessagePump {
    int Calls = 0;
    std::function<void(int call)> OnPump; // call counts from 1
    void ProcessMessages() override {
        ++Calls;
        if (OnPump) {
            OnPump(Calls);
        }
    }
};

struct CommandRig {
    explicit CommandRig(const std::string& password = "correct horse") {
        PasswordCrypt.SetPassword(password, 3, SeedValueA());
        PasswordCrypt.FreezeTable();
        CheckCrypt.Generate(SeedValueA());
        CheckCrypt.FreezeTable();
    }

    // Runs a command on folder and returns the lines it logged.
    std::vector<std::string> Run(FolderCommand command, const std::string& folder) {
        Log.Lines.clear();
        Chooser.Answer = folder;
        RunFolderCommand(command, Environment);
        return Log.Lines;
    }

    // Recovery as the next Encrypt or Decrypt runs it first, under this
    // rig's password; returns its lines.
    std::vector<std::string> Recover(const std::string& folder,
                                     Journal::RecoveryMode mode = Journal::RecoveryMode::Repair) {
        std::vector<std::string> lines;
        Journal::Recovery recovery(PasswordCrypt, CheckCrypt, mode,
                                   [&](FileOutcome outcome, const std::string& path) {
                                       lines.push_back(LogLine(outcome, path));
                                   });
        recovery.Run(folder);
        return lines;
    }

    FakeChooser Chooser;
    RecordingLog Log;
    CallbackPump Pump;
    VEKCrypt PasswordCrypt;
    VEKCrypt CheckCrypt;
    CommandEnvironment Environment{Chooser, Log, Pump, PasswordCrypt, CheckCrypt, SeedValueA(),
                                   nullptr, {}};
};

// The bytes every container begins with.
inline const std::string SignatureBytes(Container::Signature, Container::SignatureLength);

// The log line of a file that Encrypt rewrote.
inline std::string Encrypted(const std::string& path) {
    return "File is encrypted - " + path;
}

// A run's lines with the per-file lines sorted: within a folder the order is
// the platform's listing order, which the walker's own tests cover.
inline std::vector<std::string> SortedRun(std::vector<std::string> lines) {
    if (lines.size() > 2) {
        std::sort(lines.begin() + 1, lines.end() - 1);
    }
    return lines;
}

inline std::vector<std::string> ExpectedRun(const std::string& heading,
                                            std::vector<std::string> fileLines) {
    std::sort(fileLines.begin(), fileLines.end());
    fileLines.insert(fileLines.begin(), heading);
    fileLines.push_back("");
    return fileLines;
}
