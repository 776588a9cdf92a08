/*
 * Checks a file-system wrapper that passes calls through, makes a chosen call fail or move fewer
 * bytes, and keeps a log. A test arms a fault by operation and call number, uses the wrapper like
 * any file system, and reads the file back without it to see what reached the disk. ClearFaults
 * also resets FaultReached, and ClearLog also resets the counts.
 */
#include "FaultyFileSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

class FaultyFileSystemTest : public ::testing::Test {
protected:
    // Only the open goes through the wrapper; the content is written around it and leaves no trace
    // in the log. EXPECT is used because ASSERT cannot return from a function with a result.
    FileHandle OpenFile(const std::string& bytes) {
        WriteFileBytes(path, bytes);
        const FileHandle handle = faulty.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
        EXPECT_NE(handle, InvalidHandle);
        return handle;
    }

    TempDir dir;
    const std::string path = dir.Join("file");
    FaultyFileSystem faulty;
};

TEST_F(FaultyFileSystemTest, FailsTheNthCallOnceOrFromThenOn) {
    struct Case {
        FaultMode mode;
        std::vector<bool> writeSucceeds;
    };
    for (const Case& c : std::vector<Case>{{FaultMode::Once, {true, false, true, true}},
                                           {FaultMode::FromThenOn, {true, false, false, false}}}) {
        const FileHandle handle = OpenFile("");
        // The second round arms call 2 afresh, so the four writes of the first round must not
        // count towards it.
        faulty.FailAt(FsOp::Write, 2, ENOSPC, c.mode);
        std::string written;
        for (std::size_t call = 0; call < c.writeSucceeds.size(); ++call) {
            SCOPED_TRACE(call + 1);
            // Checked before each write: still false ahead of the second one, which fails, and
            // true from the third on.
            EXPECT_EQ(faulty.FaultReached(), call >= 2);
            // Each call writes its own letter, so the file shows which calls got through: "acd"
            // for Once, "a" for FromThenOn. The failed "b" leaves no gap.
            const std::string byte(1, static_cast<char>('a' + call));
            const std::int32_t result = faulty.Write(handle, byte.data(), 1);
            EXPECT_EQ(result, c.writeSucceeds[call] ? 1 : -1);
            if (result == 1) {
                written += byte;
            } else {
                EXPECT_EQ(errno, ENOSPC);
            }
        }
        faulty.Close(handle);
        EXPECT_EQ(ReadFileBytes(path), written) << "a failed call must not reach the file";
        faulty.ClearFaults();
        EXPECT_FALSE(faulty.FaultReached());
    }
}

TEST_F(FaultyFileSystemTest, ShortTransfersMoveOnlyPartOfTheBytes) {
    const FileHandle handle = OpenFile("0123456789");
    faulty.ShortAt(FsOp::Read, 1, 4);
    char bytes[10];
    EXPECT_EQ(faulty.Read(handle, bytes, 10), 4);
    EXPECT_EQ(std::string(bytes, 4), "0123");

    faulty.ShortAt(FsOp::Write, 1, 2);
    // The short read moved the position to 4. Back at 0, the write puts down "ab" of "abcd" and
    // leaves the other eight bytes alone.
    ASSERT_EQ(faulty.Seek(handle, 0, SeekOrigin::Begin), 0);
    EXPECT_EQ(faulty.Write(handle, "abcd", 4), 2);
    faulty.Close(handle);
    EXPECT_EQ(ReadFileBytes(path), "ab23456789");
}

TEST_F(FaultyFileSystemTest, FailedOpenOrCreateLeavesTheFileAlone) {
    WriteFileBytes(path, "content");
    // Both faults are armed together and each waits for the first call of its own operation.
    faulty.FailAt(FsOp::OpenExisting, 1, EACCES);
    faulty.FailAt(FsOp::Create, 1, EACCES);
    EXPECT_EQ(faulty.OpenExisting(WorkingFolder, path, OpenAccess::ReadOnly), InvalidHandle);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(faulty.Create(WorkingFolder, path), InvalidHandle);
    EXPECT_EQ(ReadFileBytes(path), "content");

    const FileHandle handle = faulty.OpenExisting(WorkingFolder, path, OpenAccess::ReadOnly);
    EXPECT_NE(handle, InvalidHandle) << "the fault fired once";
    faulty.Close(handle);
}

TEST_F(FaultyFileSystemTest, ReportsTheInnerErrorWhenNothingIsInjected) {
    EXPECT_EQ(faulty.OpenExisting(WorkingFolder, dir.Join("missing"), OpenAccess::ReadOnly), InvalidHandle);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(faulty.FaultReached());
}

TEST_F(FaultyFileSystemTest, LogsTheCallsOnOpenFilesInOrder) {
    const FileHandle handle = OpenFile("0123456789");
    char bytes[4];
    faulty.Seek(handle, 0, SeekOrigin::End);
    faulty.Seek(handle, 3, SeekOrigin::Begin);
    faulty.Read(handle, bytes, 4);
    faulty.Write(handle, bytes, 2);
    faulty.Close(handle);

    // The log holds calls on a handle, each with its position or byte count. The open is not
    // listed, though it is counted below.
    const std::vector<FsCall> expected = {
        {FsOp::Seek, handle, 0, SeekOrigin::End},
        {FsOp::Seek, handle, 3},
        {FsOp::Read, handle, 4},
        {FsOp::Write, handle, 2},
        {FsOp::Close, handle},
    };
    EXPECT_EQ(faulty.Calls(), expected);
    EXPECT_EQ(faulty.Count(FsOp::OpenExisting), 1);
    EXPECT_EQ(faulty.Count(FsOp::Seek), 2);

    faulty.ClearLog();
    EXPECT_TRUE(faulty.Calls().empty());
    EXPECT_EQ(faulty.Count(FsOp::Seek), 0);
}

} // namespace
