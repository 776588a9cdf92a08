/*
 * Checks VEKFile, a cache of a few equal clusters between its callers and a file handle, by
 * comparing the exact platform calls it makes with lists of expected ones. Reads and writes go
 * through GetCluster, which moves the cluster to the head of a list; a miss takes over the tail,
 * after writing back what is pending there. Written bytes stay in a cluster until it is taken
 * over, flushed or closed. The fixture's FaultyFileSystem logs the calls and makes chosen ones
 * fail, so tests clear the log after their setup. The last test closes files while memory
 * allocation fails.
 */
#include "VEKFile.h"
#include "FailingAllocations.h"
#include "FaultyFileSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::int32_t Shift = 20;
// 64 bits wide, so that positions such as 3 * MiB + 12345 are worked out in the type the file
// uses.
constexpr std::int64_t MiB = std::int64_t{1} << Shift;

// Passes only if the action throws a FileError that names its operation. An exception of another
// type is not caught here and fails the test.
template <typename Action> void ExpectFileError(Action action) {
    try {
        action();
        ADD_FAILURE() << "no file error";
    } catch (const FileError& error) {
        EXPECT_NE(std::string(error.Operation), "");
    }
}

class VEKFileTest : public ::testing::Test {
protected:
    // Writes bytes as the file, attaches it with count clusters of 1 MiB and
    // forgets the calls made so far.
    void Attach(const std::string& bytes, std::int32_t count = 3) {
        // Closing comes first: tests call Attach in loops, and bytes still pending from the round
        // before must not land on the new content.
        file.Close();
        WriteFileBytes(path, bytes);
        handle = Platform().OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
        ASSERT_NE(handle, InvalidHandle);
        file.Open(handle, Shift, count);
        // Open measures the file with a seek of its own, which would otherwise head the expected
        // lists.
        faulty.ClearLog();
    }

    // These helpers read the handle when called, so expected lists have to be built after Attach
    // has set it.
    FsCall SeekTo(std::int64_t position) const { return {FsOp::Seek, handle, position}; }
    FsCall ReadOf(std::int64_t count) const { return {FsOp::Read, handle, count}; }
    FsCall WriteOf(std::int64_t count) const { return {FsOp::Write, handle, count}; }
    FsCall CloseCall() const { return {FsOp::Close, handle}; }

    // Cluster positions from the most to the least recently used, checking
    // that the list links agree both ways.
    std::vector<std::int64_t> Positions() const {
        std::vector<std::int64_t> positions;
        const VEKFileCluster* previous = nullptr;
        // Head is the most recently used cluster and Tail the next to be taken over. With no
        // clusters both are null and the result is empty.
        for (const VEKFileCluster* c = file.Head; c != nullptr; c = c->NextCluster) {
            EXPECT_EQ(c->PrevCluster, previous);
            EXPECT_EQ(c->OwnerFile, &file);
            positions.push_back(c->Position);
            previous = c;
        }
        EXPECT_EQ(file.Tail, previous);
        return positions;
    }

    TempDir dir;
    // Initialized from dir, so it has to be declared after it.
    const std::string path = dir.Join("file");
    FaultyFileSystem faulty;
    ScopedPlatform useFaulty{faulty};
    FileHandle handle = 0;
    VEKFile file; // goes before the layer it uses
};

TEST_F(VEKFileTest, OpenMeasuresTheFileAndMakesEmptyClusters) {
    WriteFileBytes(path, PatternBytes(1000, 1));
    handle = Platform().OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
    file.Open(handle, Shift, 3);

    // One seek to the end measures the size; nothing is read until bytes are asked for.
    EXPECT_EQ(faulty.Calls(), (std::vector<FsCall>{{FsOp::Seek, handle, 0, SeekOrigin::End}}));
    EXPECT_EQ(file.Handle, handle);
    EXPECT_EQ(file.Size, 1000);
    EXPECT_EQ(file.ClusterSize, MiB);
    // In two's complement -MiB has its low 20 bits clear, so position & AlignMask is the start of
    // the cluster: 1048581 gives 1048576.
    EXPECT_EQ(file.AlignMask, -MiB);
    // An unused cluster has position -1, which no aligned position can equal.
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{-1, -1, -1}));
    for (const VEKFileCluster* c = file.Head; c != nullptr; c = c->NextCluster) {
        EXPECT_EQ(c->ValidLength, 0);
        // Nothing pending is a start at the far end and an end at 0. Taking the smaller start and
        // the larger end then yields exactly the range of the first write.
        EXPECT_EQ(c->DirtyStart, MiB);
        EXPECT_EQ(c->DirtyEnd, 0);
    }
}

TEST_F(VEKFileTest, WriteToAnEmptyFileReadsNothingAndWritesOnceOnClose) {
    Attach("");
    EXPECT_EQ(file.Size, 0);
    const std::string data = PatternBytes(5000, 2);
    file.Write(data.data(), static_cast<std::int32_t>(data.size()), 0);
    EXPECT_TRUE(faulty.Calls().empty());
    // The size grows with the write itself, before a byte has reached the file.
    EXPECT_EQ(file.Size, 5000);

    file.Close();
    // What goes out is the pending range of 5000 bytes, not the whole cluster.
    EXPECT_EQ(faulty.Calls(), (std::vector<FsCall>{SeekTo(0), WriteOf(5000), CloseCall()}));
    EXPECT_EQ(file.Handle, 0);
    EXPECT_EQ(ReadFileBytes(path), data);
}

TEST_F(VEKFileTest, ProbeThenWriteUpToTheBoundaryIsOneRangeOfOneCluster) {
    const std::string original = PatternBytes(5000, 3);
    Attach(original);
    char probe[16];
    file.Read(probe, 16, 0);
    EXPECT_EQ(std::string(probe, 16), original.substr(0, 16));
    // A read of 16 bytes loads the whole cluster, here cut to the 5000 bytes the file has.
    EXPECT_EQ(faulty.Calls(), (std::vector<FsCall>{SeekTo(0), ReadOf(5000)}));
    faulty.ClearLog();

    const std::string head = PatternBytes(16, 4);
    const std::string body = PatternBytes(MiB - 16, 5);
    file.Write(head.data(), 16, 0);
    // This write starts at 16, where the one before ended, and ends at 16 + (MiB - 16) = MiB. The
    // two ranges join into one from 0 to MiB, which is why Close below writes once.
    file.Write(body.data(), static_cast<std::int32_t>(body.size()), 16);
    EXPECT_TRUE(faulty.Calls().empty());
    EXPECT_EQ(file.Size, MiB);
    // Ending exactly on the boundary, the write never touched the next cluster.
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{0, -1, -1}));
    EXPECT_EQ(file.Head->DirtyStart, 0);
    EXPECT_EQ(file.Head->DirtyEnd, MiB);

    file.Close();
    EXPECT_EQ(faulty.Calls(), (std::vector<FsCall>{SeekTo(0), WriteOf(MiB), CloseCall()}));
    EXPECT_EQ(ReadFileBytes(path), head + body);
}

TEST_F(VEKFileTest, AppendingToAWholeClusterFileLoadsNothingPastTheEnd) {
    const std::string original = PatternBytes(MiB, 6);
    Attach(original);
    std::string whole(MiB, '\0');
    file.Read(whole.data(), static_cast<std::int32_t>(MiB), 0);
    EXPECT_EQ(whole, original);
    EXPECT_EQ(faulty.Calls(), (std::vector<FsCall>{SeekTo(0), ReadOf(MiB)}));
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{0, -1, -1}));
    faulty.ClearLog();

    const std::string tail = PatternBytes(72, 7);
    file.Write(tail.data(), 72, MiB);
    // The new cluster starts at the old end of the file, so there is nothing to load for it.
    EXPECT_TRUE(faulty.Calls().empty());
    EXPECT_EQ(file.Size, MiB + 72);
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{MiB, 0, -1}));

    file.Close();
    // The cluster at 0 was only read, so it has no pending range and is not written.
    EXPECT_EQ(faulty.Calls(), (std::vector<FsCall>{SeekTo(MiB), WriteOf(72), CloseCall()}));
    EXPECT_EQ(ReadFileBytes(path), original + tail);
}

TEST_F(VEKFileTest, AMissTakesOverTheLeastRecentlyUsedCluster) {
    struct Case {
        std::vector<std::int64_t> touched; // in MiB
        std::int64_t takenOver;            // the position whose cluster the last miss reuses
        std::vector<std::int64_t> orderAfter;
    };
    for (const Case& c :
         std::vector<Case>{{{0, 1, 2, 3}, 0, {3, 2, 1}}, {{0, 1, 2, 0, 3}, 1, {3, 0, 2}}}) {
        SCOPED_TRACE(c.touched.size());
        Attach(PatternBytes(4 * MiB, 8));
        std::vector<const VEKFileCluster*> holder(4, nullptr);
        for (const std::int64_t at : c.touched) {
            faulty.ClearLog();
            // A first touch is a load. This holds because neither case goes back to a position
            // that has lost its cluster.
            const bool loaded = holder[at] == nullptr;
            const VEKFileCluster* const cluster = file.GetCluster(at * MiB);
            EXPECT_EQ(file.Head, cluster);
            EXPECT_EQ(cluster->Position, at * MiB);
            if (loaded) {
                // One seek and one read of the whole cluster per load.
                EXPECT_EQ(faulty.Calls(), (std::vector<FsCall>{SeekTo(at * MiB), ReadOf(MiB)}));
                holder[at] = cluster;
            } else {
                EXPECT_EQ(cluster, holder[at]);
                EXPECT_TRUE(faulty.Calls().empty()) << "a hit does no I/O";
            }
        }
        // The same cluster object now serves the last position: a miss reuses it instead of adding
        // one.
        EXPECT_EQ(holder[3], holder[c.takenOver]);
        std::vector<std::int64_t> expectedOrder;
        for (const std::int64_t at : c.orderAfter) {
            expectedOrder.push_back(at * MiB);
        }
        EXPECT_EQ(Positions(), expectedOrder);
    }
}

TEST_F(VEKFileTest, WrittenBytesAreReadBackFromTheCacheAndWrittenMostRecentFirst) {
#ifdef _WIN32
    GTEST_SKIP() << "reads the file from outside while it is held without sharing, which "
                    "Windows refuses by design";
#endif
    const std::string original = PatternBytes(2 * MiB, 9);
    Attach(original);
    const std::string data = PatternBytes(100, 10);
    file.Write(data.data(), 100, MiB - 50); // across the boundary
    // Both clusters are loaded whole although just 50 bytes of each change, since the rest must be
    // valid for later reads.
    EXPECT_EQ(faulty.Calls(),
              (std::vector<FsCall>{SeekTo(0), ReadOf(MiB), SeekTo(MiB), ReadOf(MiB)}));
    faulty.ClearLog();

    std::string back(100, '\0');
    file.Read(back.data(), 100, MiB - 50);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(faulty.Calls().empty());
    EXPECT_EQ(ReadFileBytes(path), original) << "nothing written before write-back";

    file.Close();
    // The cluster at MiB was used last and is written first. The other one's pending range starts
    // at MiB - 50, and so does its seek.
    EXPECT_EQ(faulty.Calls(), (std::vector<FsCall>{SeekTo(MiB), WriteOf(50), SeekTo(MiB - 50),
                                                   WriteOf(50), CloseCall()}));
    std::string expected = original;
    expected.replace(MiB - 50, 100, data);
    EXPECT_EQ(ReadFileBytes(path), expected);
}

TEST_F(VEKFileTest, AFileLargerThanTheClustersIsRewrittenInPlace) {
    const std::int64_t n = 3 * MiB + 12345;
    const std::string original = PatternBytes(n, 11);
    Attach(original);
    std::string whole(n, '\0');
    file.Read(whole.data(), static_cast<std::int32_t>(n), 0);
    EXPECT_EQ(whole, original);
    // Four pieces pass through three clusters, so loading the last one takes over the cluster at
    // 0. In MiB, the order is then 3, 2, 1.
    EXPECT_EQ(faulty.Calls(),
              (std::vector<FsCall>{SeekTo(0), ReadOf(MiB), SeekTo(MiB), ReadOf(MiB),
                                   SeekTo(2 * MiB), ReadOf(MiB), SeekTo(3 * MiB), ReadOf(12345)}));
    faulty.ClearLog();

    const std::string head = PatternBytes(16, 12);
    const std::string body = PatternBytes(n + 56, 13);
    file.Write(head.data(), 16, 0);
    // Each piece now needs the cluster that was just dropped: 0 takes over 1, 1 takes over 2, and
    // 2 takes over 3, all without pending bytes. Piece 3 then takes over 0, which has to be
    // written back first.
    file.Write(body.data(), static_cast<std::int32_t>(body.size()), 16);
    EXPECT_EQ(file.Size, n + 72);
    file.Close();

    // Each miss reloads what it takes over; only the cluster at 0 is
    // pending when it is taken over again for the last piece.
    EXPECT_EQ(
        faulty.Calls(),
        (std::vector<FsCall>{SeekTo(0), ReadOf(MiB), SeekTo(MiB), ReadOf(MiB), SeekTo(2 * MiB),
                             ReadOf(MiB), SeekTo(0), WriteOf(MiB), SeekTo(3 * MiB), ReadOf(12345),
                             SeekTo(3 * MiB), WriteOf(12345 + 72), SeekTo(2 * MiB), WriteOf(MiB),
                             SeekTo(MiB), WriteOf(MiB), CloseCall()}));
    EXPECT_EQ(ReadFileBytes(path), head + body);
}

// A count of zero or less does nothing even without a file, and neither do Flush and Close. Asking
// for a real byte or a cluster raises the error before the platform is called.
TEST_F(VEKFileTest, ADetachedFileRaisesOnlyWhenBytesAreAsked) {
    char byte = 0;
    file.Read(&byte, 0, 0);
    file.Write(&byte, 0, 0);
    file.Read(&byte, -5, 7);
    file.Flush();
    file.Close();
    ExpectFileError([&] { file.Read(&byte, 1, 0); });
    ExpectFileError([&] { file.Write(&byte, 1, 0); });
    ExpectFileError([&] { file.GetCluster(0); });
    EXPECT_TRUE(faulty.Calls().empty());
}

TEST_F(VEKFileTest, FlushWritesPendingRangesOnceAndKeepsTheClusters) {
#ifdef _WIN32
    GTEST_SKIP() << "reads the file from outside while it is held without sharing, which "
                    "Windows refuses by design";
#endif
    Attach("0123456789");
    file.Write("abc", 3, 1);
    // Drops the load that the write of three bytes caused.
    faulty.ClearLog();

    file.Flush();
    EXPECT_EQ(faulty.Calls(), (std::vector<FsCall>{SeekTo(1), WriteOf(3)}));
    EXPECT_EQ(ReadFileBytes(path), "0abc456789");
    file.Flush();
    // The log is not cleared between the flushes, so the two calls are still those of the first.
    EXPECT_EQ(faulty.Calls().size(), 2u) << "the second flush writes nothing";
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{0, -1, -1}));
    // The cluster still holds its ten bytes after the flush and can serve reads without loading
    // again.
    EXPECT_EQ(file.Head->ValidLength, 10);

    // With nothing pending, the first Close adds a single call, the third in the log, which closes
    // the handle.
    file.Close();
    file.Close();
    EXPECT_EQ(faulty.Calls().size(), 3u) << "the second close does nothing";
    EXPECT_EQ(file.Head, nullptr);
    EXPECT_EQ(file.Tail, nullptr);
}

TEST_F(VEKFileTest, OpenOnAnAttachedFileClosesItFirst) {
    Attach("first");
    file.Write("F", 1, 0);
    const FileHandle first = handle;
    const std::string second = dir.Join("second");
    WriteFileBytes(second, "second file");
    const FileHandle secondHandle = Platform().OpenExisting(WorkingFolder, second, OpenAccess::ReadWrite);
    faulty.ClearLog();

    // Shift 4 makes clusters of 1 << 4 = 16 bytes. The old file must be written and closed before
    // the new one is measured.
    file.Open(secondHandle, 4, 2);
    EXPECT_EQ(faulty.Calls(),
              (std::vector<FsCall>{{FsOp::Seek, first, 0},
                                   {FsOp::Write, first, 1},
                                   {FsOp::Close, first},
                                   {FsOp::Seek, secondHandle, 0, SeekOrigin::End}}));
    EXPECT_EQ(ReadFileBytes(path), "First");
    EXPECT_EQ(file.Size, 11);
    EXPECT_EQ(file.ClusterSize, 16);
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{-1, -1}));
}

TEST_F(VEKFileTest, AFailedWriteBackKeepsThePendingRangeForTheNextTry) {
    // Each fault is set after Attach, so call 1 is the first seek or write of the write-back.
    const std::vector<std::function<void(FaultyFileSystem&)>> faults = {
        [](FaultyFileSystem& f) { f.FailAt(FsOp::Seek, 1); },
        [](FaultyFileSystem& f) { f.FailAt(FsOp::Write, 1, ENOSPC); },
        // A short write goes on with the rest; one that stores nothing fails.
        [](FaultyFileSystem& f) {
            // The first write stores 10 of the 100 bytes, the second is for the remaining 90 and
            // stores none.
            f.ShortAt(FsOp::Write, 1, 10);
            f.ShortAt(FsOp::Write, 2, 0);
        },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(i);
        Attach("");
        const std::string data = PatternBytes(100, 14);
        file.Write(data.data(), 100, 0);
        faults[i](faulty);

        ExpectFileError([&] { file.Close(); });
        EXPECT_TRUE(faulty.FaultReached());
        EXPECT_EQ(file.Handle, handle) << "the handle stays for another try";
        ASSERT_NE(file.Head, nullptr);
        EXPECT_EQ(file.Head->Position, 0);
        EXPECT_EQ(file.Head->DirtyStart, 0);
        // The range is still 0 to 100 even in the last case, where 10 bytes did get out: the next
        // try writes all of it again.
        EXPECT_EQ(file.Head->DirtyEnd, 100);

        faulty.ClearFaults();
        file.Close();
        EXPECT_EQ(file.Handle, 0);
        EXPECT_EQ(ReadFileBytes(path), data);
    }
}

TEST_F(VEKFileTest, AMissWhoseWriteBackFailsLeavesTheTailInPlace) {
    Attach(PatternBytes(4 * MiB, 15));
    // Fills the three clusters with one pending byte each. The one at 0 is the oldest and so the
    // tail, which the next miss has to write back.
    for (const std::int64_t at : {0, 1, 2}) {
        file.Write("x", 1, at * MiB);
    }
    const VEKFileCluster* const tail = file.Tail;
    faulty.FailAt(FsOp::Write, 1);

    ExpectFileError([&] { file.GetCluster(3 * MiB); });
    EXPECT_EQ(file.Tail, tail);
    // The write-back comes before the cluster is moved or renamed. Otherwise the pending byte of
    // position 0 would be lost or written to the wrong place.
    EXPECT_EQ(Positions(), (std::vector<std::int64_t>{2 * MiB, MiB, 0}));
    EXPECT_EQ(tail->DirtyStart, 0);
    EXPECT_EQ(tail->DirtyEnd, 1);
}

TEST_F(VEKFileTest, AFailedLoadRaisesTheFileError) {
    const std::vector<std::function<void(FaultyFileSystem&, const std::string&)>> faults = {
        [](FaultyFileSystem& f, const std::string&) { f.FailAt(FsOp::Seek, 1); },
        [](FaultyFileSystem& f, const std::string&) { f.FailAt(FsOp::Read, 1); },
        [](FaultyFileSystem& f, const std::string&) { f.ShortAt(FsOp::Read, 1, 1999); },
#ifndef _WIN32
        // The file got shorter behind the clusters' back (on Windows no
        // other program can while the file is held).
        [](FaultyFileSystem&, const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 500), 0); },
#endif
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(i);
        // The file fits in one cluster, so a load is one seek and one read.
        Attach(PatternBytes(2000, 16));
        faults[i](faulty, path);
        char bytes[10];
        ExpectFileError([&] { file.Read(bytes, 10, 0); });
        EXPECT_EQ(file.Head->Position, 0);
        EXPECT_EQ(file.Head->ValidLength, 2000);
        EXPECT_EQ(file.Head->DirtyEnd, 0);
        faulty.ClearFaults();
    }
}

TEST_F(VEKFileTest, TheDestructorSwallowsAFailedWriteBackWhileUnwinding) {
    const std::string original = PatternBytes(2 * MiB, 17);
    WriteFileBytes(path, original);
    try {
        // Lives inside the try block, so the throw destroys it while the exception is under way. A
        // second exception leaving its destructor would end the program.
        VEKFile local;
        local.Open(Platform().OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite), Shift, 3);
        local.Write("L", 1, 0);
        local.Write("M", 1, MiB); // most recently used: written back first
        faulty.FailAt(FsOp::Write, 1);
        throw 7;
    } catch (int error) {
        EXPECT_EQ(error, 7);
    }
    EXPECT_TRUE(faulty.FaultReached());
    // The destructor closes the handle in spite of the failed write, whereas Close keeps it for
    // another try. The fixture's own file was never opened, so the count is that of the local one.
    EXPECT_EQ(faulty.Count(FsOp::Close), 1);
    std::string expected = original;
    // The M at MiB belonged to the write that failed and is lost.
    expected[0] = 'L'; // the cluster after the failed one still got written
    EXPECT_EQ(ReadFileBytes(path), expected);
}

} // namespace

namespace {

TEST(VEKFileMemory, ClosingNeverNeedsMemory) {
    // Out of memory while a file is closed must be no reason to end the
    // program: clusters go back to their pool without allocating.
    TempDir dir;
    const std::string path = dir.Join("f");
    WriteFileBytes(path, "bytes");
    // Repeated so that clusters given back by one file can serve the next.
    for (int files = 0; files < 3; ++files) {
        auto file = std::make_unique<VEKFile>();
        file->Open(Platform().OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite), 20, 3);
        file->Write("B", 1, 0);
        // Set up after Open and Write, which may need memory, and gone at the end of the round,
        // before the next file is made.
        const FailingAllocations outOfMemory(1);
        // Runs the destructor, which still has the pending B to write back.
        file.reset();
    }
    // The capital B shows that the write-back took place and was not skipped for want of memory.
    EXPECT_EQ(ReadFileBytes(path), "Bytes");
}

} // namespace
