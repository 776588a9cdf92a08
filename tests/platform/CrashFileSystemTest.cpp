/*
 * Checks a file-system layer that records the changes made in one folder and can then build the
 * disk a crash would have left at a chosen point. A test fills the real folder, makes its changes
 * through layer(), closes its handles, then takes an image from ImageAt and puts it on disk with
 * Lay, where plain reads judge it. Points count changing calls from 1, and point N is the state
 * just before call N, so the last point is one past the last call. Bytes and names are lost
 * separately: a CrashLoss rules the unsynced pages, a bit mask the pending name changes.
 */
#include "CrashFileSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The unit in which a loss keeps or drops bytes. The byte contents of the page tests are whole
// pages, apart from a one-byte tail, so an expected file can be spelled with one letter per page.
constexpr std::size_t Page = 4096;
// Bit i keeps pending name change i, so all ones keep every change and leave only the loss of
// bytes to be tested.
constexpr std::uint64_t AllNames = ~std::uint64_t{0};

// Pages("a0") is 4096 times 'a' followed by 4096 null bytes, 8192 in all: the digit '0' stands for
// a page of zeros, not for the character.
std::string Pages(const std::string& letters) {
    std::string bytes;
    for (const char letter : letters) {
        bytes += std::string(Page, letter == '0' ? '\0' : letter);
    }
    return bytes;
}

class CrashFileSystemTest : public ::testing::Test {
protected:
    CrashFileSystemTest() {
        fs::create_directories(root);
        fs::create_directories(stash);
    }

    // The seek is not a changing call, so one WriteAt adds one to the point numbers. A failed
    // ASSERT returns from this helper only: the test is marked as failed, but its body runs on.
    void WriteAt(FileHandle handle, std::int64_t position, const std::string& bytes) {
        ASSERT_EQ(layer().Seek(handle, position, SeekOrigin::Begin), position);
        ASSERT_EQ(layer().Write(handle, bytes.data(), static_cast<std::int32_t>(bytes.size())),
                  static_cast<std::int32_t>(bytes.size()));
    }

    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Asks the platform directly and not the layer, so the inode and device are those of the real
    // file on disk.
    FileIdentity IdentityOf(const std::string& name) {
        FileIdentity identity;
        EXPECT_TRUE(Platform().Identify(WorkingFolder, root + "/" + name, identity)) << name;
        return identity;
    }

    // Made once the tree holds what the test starts from.
    CrashFileSystem& layer() {
        // The first call fixes the starting state, so files written before it count as durable and
        // take no call number. A test that called layer() too early would have its starting files
        // missing from that state.
        if (!layer_) {
            layer_ = std::make_unique<CrashFileSystem>(root, stash);
            // The handle is set as a side effect of the first layer() call. In
            // layer().Create(folder, ...) this still works on first use, because C++17 evaluates
            // the object expression before the arguments; reading folder in an earlier statement
            // would give InvalidHandle.
            folder = layer_->OpenFolder(root);
        }
        return *layer_;
    }

    // Members are built in this order and destroyed in reverse: the two paths need base, and the
    // layer has to go while the folder it works on is still there.
    TempDir base;
    const std::string root = base.Join("root");
    const std::string stash = base.Join("stash");
    FolderHandle folder = InvalidHandle;
    std::unique_ptr<CrashFileSystem> layer_;
};

TEST_F(CrashFileSystemTest, WritesSinceTheLastSyncSurviveAsTheLossSays) {
    WriteFileBytes(root + "/file", Pages("aa"));
    const FileHandle handle = layer().OpenExisting(folder, "file", OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);
    WriteAt(handle, Page, Pages("b"));     // call 1
    ASSERT_TRUE(layer().Sync(handle));     // call 2
    WriteAt(handle, 2 * Page, Pages("c")); // call 3
    WriteAt(handle, 3 * Page, "d");        // call 4
    layer().Close(handle);
    layer().CloseFolder(folder);
    ASSERT_EQ(layer().ChangingCalls(), 4);
    // The images are built from what the layer recorded, so the record has to agree with the real
    // folder before any image is worth judging.
    ASSERT_EQ(layer().ModelDifference(), "");

    struct Case {
        int Point;
        CrashLoss Loss;
        std::string Expected;
    };
    const std::string d(1, 'd');
    const std::string zero(1, '\0');
    // At point 5 the sync of call 2 has secured "ab", and two pages are pending: "c" and the
    // one-byte page "d". The first half of two is one page, so "c" is kept and the byte at offset
    // 12288 reads as zero. With AllLost the file falls back to its durable length of two pages.
    for (const Case& c : std::vector<Case>{
             {1, CrashLoss::KeepAll, Pages("aa")},
             {2, CrashLoss::KeepAll, Pages("ab")},
             {2, CrashLoss::AllLost, Pages("aa")},
             {2, CrashLoss::FirstHalf, Pages("aa")}, // half of one page is none
             {3, CrashLoss::AllLost, Pages("ab")},   // the sync made it durable
             {5, CrashLoss::KeepAll, Pages("abc") + d},
             {5, CrashLoss::AllLost, Pages("ab")},
             // Pages past the durable end that are lost read as zeros, and the
             // file keeps the length written.
             {5, CrashLoss::FirstHalf, Pages("abc") + zero},
         }) {
        SCOPED_TRACE(c.Point);
        // Each round lays its image over the result of the round before, and a case may go back in
        // time: the second row leaves "ab" on disk and the third has to bring back "aa".
        layer().Lay(layer().ImageAt(c.Point, {c.Loss, AllNames, 0}));
        EXPECT_EQ(ReadFileBytes(root + "/file"), c.Expected);
    }

    std::set<std::string> seen;
    // Two pending pages, each kept or lost, give 2 x 2 = 4 possible tails. The seeds have to reach
    // all four between them, and the set comparison below also rejects any fifth result.
    for (std::uint32_t seed = 0; seed < 32; ++seed) {
        const CrashImage image = layer().ImageAt(5, {CrashLoss::RandomPages, AllNames, seed});
        // The folder holds a single file, so the first entry is the one wanted. The image is
        // inspected in memory and not laid on disk.
        const std::string& bytes = image.Files.begin()->second.Bytes;
        ASSERT_EQ(bytes.size(), 3 * Page + 1);
        EXPECT_EQ(bytes.substr(0, 2 * Page), Pages("ab")) << "no page changed there since the sync";
        seen.insert(bytes.substr(2 * Page));
    }
    EXPECT_EQ(seen, (std::set<std::string>{Pages("c") + d, Pages("c") + zero, Pages("0") + d,
                                           Pages("0") + zero}));
}

TEST_F(CrashFileSystemTest, ADirectWriteIsLostOrTornLikeAnyOtherUntilASync) {
#ifdef _WIN32
    GTEST_SKIP() << "the Win32 layer takes no direct writes";
#endif
    WriteFileBytes(root + "/file", Pages("aa"));
    const FileHandle handle = layer().OpenExisting(folder, "file", OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);
    const std::string pages = Pages("bc");
    // Direct writes need aligned memory. The alignment belongs to the type, so make_unique obtains
    // it through aligned new, which plain char storage would not promise.
    struct alignas(DirectAlignment) TwoPages {
        char Bytes[2 * Page];
    };
    // alignas rounds a struct's size up to a multiple of its alignment. Equal sizes show that no
    // padding was added and that the copy fills the block exactly.
    ASSERT_EQ(pages.size(), sizeof(TwoPages));
    const auto aligned = std::make_unique<TwoPages>();
    void* const memory = aligned.get();
    std::memcpy(memory, pages.data(), pages.size());
    // Call 1, which a file system without direct writes refuses untouched.
    if (!layer().WriteDirect(handle, Page, memory, 2 * Page)) {
        EXPECT_EQ(errno, EINVAL);
        layer().Close(handle);
        layer().CloseFolder(folder);
        // A refused write must not have entered the layer's record either, or the record would now
        // differ from the untouched file.
        EXPECT_EQ(layer().ModelDifference(), "");
        GTEST_SKIP() << "this file system takes no direct writes";
    }
    ASSERT_TRUE(layer().Sync(handle)); // call 2
    layer().Close(handle);
    layer().CloseFolder(folder);
    ASSERT_EQ(layer().ChangingCalls(), 2);
    ASSERT_EQ(layer().ModelDifference(), "");

    struct Case {
        int Point;
        CrashLoss Loss;
        std::string Expected;
    };
    // The write replaces page 1 and adds page 2. Half of it keeps "b" and loses "c", and as "c"
    // lies past the old end it reads as zeros at the full length of three pages.
    for (const Case& c : std::vector<Case>{
             {2, CrashLoss::KeepAll, Pages("abc")},
             {2, CrashLoss::AllLost, Pages("aa")},
             {2, CrashLoss::FirstHalf, Pages("ab0")},
             {3, CrashLoss::AllLost, Pages("abc")},
         }) {
        SCOPED_TRACE(c.Point);
        layer().Lay(layer().ImageAt(c.Point, {c.Loss, AllNames, 0}));
        EXPECT_EQ(ReadFileBytes(root + "/file"), c.Expected);
    }
}

TEST_F(CrashFileSystemTest, APunchedHoleIsLostOrTornLikeAWriteOfZerosUntilASync) {
    WriteFileBytes(root + "/file", Pages("abcd"));
    const FileHandle handle = layer().OpenExisting(folder, "file", OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);
    const bool punched = layer().PunchHole(handle, Page, 2 * Page); // call 1
    // Saved at once, because the sync and the closes below may overwrite errno before it is
    // checked.
    const int error = errno;
    ASSERT_TRUE(layer().Sync(handle)); // call 2
    layer().Close(handle);
    layer().CloseFolder(folder);
    // The count is 2 whether or not the hole was made: a refused punch still takes call number 1.
    ASSERT_EQ(layer().ChangingCalls(), 2);
    ASSERT_EQ(layer().ModelDifference(), "");
    if (!punched) {
        ASSERT_EQ(error, EOPNOTSUPP);
        GTEST_SKIP() << "this file system keeps no holes";
    }

    struct Case {
        int Point;
        CrashLoss Loss;
        std::string Expected;
    };
    // Pages 1 and 2 are pending. The first half makes page 1 zero, while page 2 gets its durable
    // "c" back: a lost page inside the durable length returns to its old bytes, not to zeros.
    for (const Case& c : std::vector<Case>{
             {2, CrashLoss::KeepAll, Pages("a00d")},
             {2, CrashLoss::AllLost, Pages("abcd")},
             {2, CrashLoss::FirstHalf, Pages("a0cd")},
             {3, CrashLoss::AllLost, Pages("a00d")},
         }) {
        SCOPED_TRACE(c.Point);
        layer().Lay(layer().ImageAt(c.Point, {c.Loss, AllNames, 0}));
        EXPECT_EQ(ReadFileBytes(root + "/file"), c.Expected);
    }
}

TEST_F(CrashFileSystemTest, NamesSinceTheLastSyncAllSurviveInAnyCombination) {
#ifdef _WIN32
    GTEST_SKIP() << "one of the changes it sweeps is a POSIX mode (0640), which Windows lacks";
#endif
    WriteFileBytes(root + "/old", "old bytes");
    const FileIdentity oldIdentity = IdentityOf("old");
    const FileHandle created = layer().Create(folder, "new");
    ASSERT_NE(created, InvalidHandle);
    WriteAt(created, 0, "new bytes");
    // A sync makes the bytes durable but not the name.
    ASSERT_TRUE(layer().Sync(created));
    layer().Close(created);
    ASSERT_TRUE(layer().Delete(folder, "old"));
    const FileHandle late = layer().Create(folder, "late");
    ASSERT_NE(late, InvalidHandle);
    WriteAt(late, 0, "late bytes");
    layer().Close(late);
    ASSERT_TRUE(layer().SetAttributes(folder, "new", 0640));
    // The number SyncAll is about to take. The image at this point still has the name changes
    // pending, the image at the next one has none.
    const int beforeSyncAll = layer().ChangingCalls() + 1;
    ASSERT_TRUE(layer().SyncAll(folder));
    layer().CloseFolder(folder);
    ASSERT_EQ(layer().ModelDifference(), "");
    const FileIdentity newIdentity = IdentityOf("new");
    // Create, delete, create and chmod make four. The writes are not name changes, and the sync of
    // the file "new" has not settled its name.
    ASSERT_EQ(layer().NamesPendingAt(beforeSyncAll), 4u);
    ASSERT_EQ(layer().NamesPendingAt(beforeSyncAll + 1), 0u);

    // The name changes, in order: create new, delete old, create late, chmod new.
    struct Case {
        std::uint64_t Kept;
        std::set<std::string> Names;
    };
    // Bit 0 is the first change. 0b1010 keeps the delete and the chmod but not the create: "old"
    // is gone, "new" never appeared, and the mode change has nothing to act on, so the folder is
    // empty.
    for (const Case& c : std::vector<Case>{{0b0000, {"old"}},
                                           {0b0001, {"old", "new"}},
                                           {0b0010, {}},
                                           {0b0100, {"old", "late"}},
                                           {0b1010, {}},
                                           {0b1111, {"new", "late"}}}) {
        SCOPED_TRACE(c.Kept);
        layer().Lay(layer().ImageAt(beforeSyncAll, {CrashLoss::AllLost, c.Kept, 0}));
        EXPECT_EQ(Names(), c.Names);
        if (c.Names.count("old") != 0) {
            EXPECT_EQ(ReadFileBytes(root + "/old"), "old bytes");
            EXPECT_EQ(IdentityOf("old").Inode, oldIdentity.Inode) << "the very file comes back";
        }
        if (c.Names.count("new") != 0) {
            EXPECT_EQ(ReadFileBytes(root + "/new"), "new bytes");
            EXPECT_EQ(IdentityOf("new").Inode, newIdentity.Inode);
            // Bit 3 is the chmod. Without it the file keeps 0600, the mode it was created with.
            EXPECT_EQ(fs::status(root + "/new").permissions(),
                      static_cast<fs::perms>((c.Kept & 0b1000) != 0 ? 0640 : 0600));
        }
        // The name can survive without its content: the bytes were not synced by this point, so
        // AllLost leaves the durable length of zero.
        if (c.Names.count("late") != 0) {
            EXPECT_EQ(ReadFileBytes(root + "/late"), "") << "never synced";
        }
    }
    // The mask keeps nothing, yet both names are there, as no change is pending after SyncAll. The
    // same call made the bytes of "late" durable too.
    layer().Lay(layer().ImageAt(beforeSyncAll + 1, {CrashLoss::AllLost, 0, 0}));
    EXPECT_EQ(Names(), (std::set<std::string>{"new", "late"}));
    EXPECT_EQ(ReadFileBytes(root + "/late"), "late bytes");
}

TEST_F(CrashFileSystemTest, ACopiedFolderHasNewFilesAndEveryLayANewDevice) {
    WriteFileBytes(root + "/file", "bytes");
    const FileIdentity before = IdentityOf("file");
    const FileHandle handle = layer().OpenExisting(folder, "file", OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);
    WriteAt(handle, 0, "BYTES");
    ASSERT_TRUE(layer().Sync(handle));
    layer().Close(handle);
    layer().CloseFolder(folder);

    FileIdentity seen;
    // The write is call 1 and the sync call 2, so point 3 has the new bytes durable even under
    // AllLost.
    layer().Lay(layer().ImageAt(3, {CrashLoss::AllLost, AllNames, 0}));
    // The layer is asked here, not the platform: the real folder is still on the same device, and
    // the changed device number is one the layer reports.
    ASSERT_TRUE(layer().Identify(WorkingFolder, root + "/file", seen));
    EXPECT_EQ(seen.Inode, before.Inode);
    EXPECT_NE(seen.Device, before.Device) << "the disk came back as another device";

    layer().Lay(layer().ImageAt(3, {CrashLoss::AllLost, AllNames, 0}),
                CrashFileSystem::Identities::New);
    EXPECT_EQ(ReadFileBytes(root + "/file"), "BYTES");
    EXPECT_NE(IdentityOf("file").Inode, before.Inode) << "a copy is a new file";
}

} // namespace
