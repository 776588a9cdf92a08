#include "CommandErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

std::string Describe(std::exception_ptr error, const std::string& file = "/data/report.txt",
                     int systemError = 0) {
    return DescribeCommandError(error, file, systemError);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(CommandErrors, SaysWhatFailedAndWhere) {
    const std::string fileError = Describe(std::make_exception_ptr(1), "/data/report.txt", ENOSPC);
    EXPECT_TRUE(Contains(fileError, "read or write error")) << fileError;
    EXPECT_TRUE(Contains(fileError, "File: /data/report.txt")) << fileError;
    EXPECT_TRUE(Contains(fileError, std::strerror(ENOSPC))) << fileError;

    const std::string noReason = Describe(std::make_exception_ptr(1), "/data/a", 0);
    EXPECT_FALSE(Contains(noReason, "Reason")) << noReason;

    const std::string memory = Describe(std::make_exception_ptr(std::bad_alloc()));
    EXPECT_TRUE(Contains(memory, "too large to be held in memory")) << memory;
    EXPECT_TRUE(Contains(memory, "File: /data/report.txt")) << memory;

    const std::string other = Describe(std::make_exception_ptr(std::runtime_error("odd")), "");
    EXPECT_EQ(other, "odd");
    EXPECT_TRUE(Contains(Describe(std::make_exception_ptr(3.5)), "unexpected")) << "any type";
}
