/*
 * Pins the text that exceptions are turned into. Each case wraps an error with make_exception_ptr
 * and compares the resulting string, by fragments where a file name and advice surround the reason
 * and by equality where the reason must stand alone. DescribeCommandError is also given the file's
 * name, while DescribeError sees only the error.
 */
#include "CommandErrors.h"
#include "VEKFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

std::string Describe(std::exception_ptr error, const std::string& file = "/data/report.txt") {
    return DescribeCommandError(error, file);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(CommandErrors, SaysWhatFailedAndWhere) {
    const std::string fileError =
        Describe(std::make_exception_ptr(FileError{"write", ENOSPC}), "/data/report.txt");
    EXPECT_TRUE(Contains(fileError, "read or write error")) << fileError;
    EXPECT_TRUE(Contains(fileError, "File: /data/report.txt")) << fileError;
    // The expected reason comes from strerror because its wording differs between C libraries.
    EXPECT_TRUE(Contains(fileError, std::string("write failed: ") + std::strerror(ENOSPC)))
        << fileError;

    // A call that did less than asked set no errno: say that, not some stale reason.
    const std::string shortWrite = Describe(std::make_exception_ptr(FileError{"write", 0}));
    EXPECT_TRUE(Contains(shortWrite, "Reason: write did less than asked")) << shortWrite;

    const std::string memory = Describe(std::make_exception_ptr(std::bad_alloc()));
    EXPECT_TRUE(Contains(memory, "too large to be held in memory")) << memory;
    EXPECT_TRUE(Contains(memory, "File: /data/report.txt")) << memory;

    // With an empty file name the result must be just what(), with no File line.
    const std::string other = Describe(std::make_exception_ptr(std::runtime_error("odd")), "");
    EXPECT_EQ(other, "odd");
    // A double has no what() to quote, so a general text must appear.
    EXPECT_TRUE(Contains(Describe(std::make_exception_ptr(3.5)), "unexpected")) << "any type";
}

TEST(CommandErrors, TheReasonAloneForErrorsOutsideACommand) {
    // Equality here also proves that nothing is added around the reason.
    EXPECT_EQ(DescribeError(std::make_exception_ptr(FileError{"fsync", EIO})),
              std::string("fsync failed: ") + std::strerror(EIO));
    EXPECT_EQ(DescribeError(std::make_exception_ptr(std::bad_alloc())),
              "There is not enough memory.");
    EXPECT_EQ(DescribeError(std::make_exception_ptr(std::runtime_error("no ICU"))), "no ICU");
}
