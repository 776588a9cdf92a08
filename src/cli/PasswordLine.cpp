#include "PasswordLine.h"

#include <cerrno>
#include <unistd.h>

LineRead ReadLine(int fd, std::string& line) {
    line.clear();
    for (;;) {
        char byte;
        const auto count = read(fd, &byte, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return LineRead::Failed;
        }
        if (count == 0 || byte == '\n') {
            break;
        }
        if (line.size() == MaxPasswordLength) {
            return LineRead::TooLong;
        }
        line += byte;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return LineRead::Done;
}
