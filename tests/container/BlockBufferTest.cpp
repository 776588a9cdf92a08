/*
 * Checks which part of a large BlockBuffer is marked for huge pages. MappingOf searches
 * /proc/self/smaps for the entry around an address, and the test compares that entry's end and
 * flag with the buffer's own start and length. A length that is not a multiple of 2 MiB needs a
 * second lookup, for the buffer's last byte.
 */
#include "BlockBuffer.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Mapping {
    std::uintptr_t Start = 0;
    std::uintptr_t End = 0;
    bool HugePages = false; // advised to take them
};

// The mapping that holds address, as the kernel lists it.
Mapping MappingOf(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    Mapping current;
    bool found = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long start = 0;
        unsigned long end = 0;
        // Only a mapping's header line parses as two hex numbers joined by a dash, so the next
        // header after a match ends the search.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
            if (found) {
                break;
            }
            current = {start, end, false};
            found = at >= start && at < end;
        } else if (found && line.rfind("VmFlags:", 0) == 0) {
            // The added space lets hg match even as the last flag.
            current.HugePages = (line + " ").find(" hg ") != std::string::npos;
        }
    }
    EXPECT_TRUE(found) << "no mapping holds the buffer";
    return current;
}

TEST(BlockBuffer, HugePagesCoverOnlyTheWhole2MiBUnitsOfABigBuffer) {
#ifndef __linux__
    GTEST_SKIP() << "huge pages are advised on Linux only";
#endif
    if (ReducedTests() || !std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
        GTEST_SKIP() << "no huge pages to advise here";
    }
    constexpr std::size_t HugePage = std::size_t{2} << 20;
    for (const std::size_t length : {HugePage + 72, 2 * HugePage, 2 * HugePage + 3 * 4096 + 1}) {
        SCOPED_TRACE(length);
        const BlockBuffer buffer(length);
        std::memset(buffer.get(), 1, length);
        const auto start = reinterpret_cast<std::uintptr_t>(buffer.get());
        ASSERT_EQ(start % HugePage, 0u);
        const Mapping head = MappingOf(buffer.get());
        EXPECT_TRUE(head.HugePages);
        // For 2 MiB + 72 this gives 2 MiB, leaving a 72-byte tail.
        const std::size_t whole = length / HugePage * HugePage;
        if (whole < length) {
            EXPECT_EQ(head.End, start + whole);
            EXPECT_FALSE(MappingOf(buffer.get() + length - 1).HugePages)
                << "a short tail would take a whole huge page";
        } else {
            // Not an exact match, as the kernel may merge adjacent mappings with equal flags.
            EXPECT_GE(head.End, start + length);
        }
    }
}

} // namespace
