/*
 * Runs the Windows implementation of the file layer against a real temporary folder and checks it
 * with direct Win32 calls. The tests act through the layer and look with the system, or set
 * something up with the system and see what the layer makes of it. They cover sharing, long and
 * non-ASCII names, attributes, exclusive creation, file identity, deletion of held files, links
 * and sparse files. Failures are read from errno straight after the call, so nothing that could
 * change it may come between.
 */
#include "FileSystem.h"
#include "TestFiles.h"
#include "WideText.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace {

// The prefix makes Windows take the path as it stands, without its usual length limit or clean-up
// of the text, so the path must be absolute.
std::wstring LongForm(const std::string& path) {
    return L"\\\\?\\" + Wide(path);
}

// Each test gets a fresh instance, and so its own temporary folder. TearDown runs before the
// members are destroyed, so the folder handle is closed while dir still exists.
class Win32FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs.OpenFolder(dir.Path());
        ASSERT_NE(folder, InvalidHandle);
    }
    void TearDown() override { fs.CloseFolder(folder); }

    // A failed ASSERT here leaves only this helper, not the test that called it. The test then
    // goes on and fails at its next look at the file.
    void MakeFile(const std::string& name, const std::string& bytes) {
        const FileHandle handle = fs.Create(folder, name);
        ASSERT_NE(handle, InvalidHandle) << name;
        ASSERT_EQ(fs.Write(handle, bytes.data(), static_cast<std::int32_t>(bytes.size())),
                  static_cast<std::int32_t>(bytes.size()));
        fs.Close(handle);
    }

    // Reads at most 256 bytes, enough for the short texts used here. It uses EXPECT because ASSERT
    // needs a function that returns void, and a failed read gives an empty string instead of a
    // negative length.
    std::string Contents(FolderHandle in, const std::string& name) {
        const FileHandle handle = fs.OpenExisting(in, name, OpenAccess::ReadOnly);
        EXPECT_NE(handle, InvalidHandle) << name;
        char bytes[256] = {};
        const std::int32_t count = fs.Read(handle, bytes, sizeof bytes);
        fs.Close(handle);
        return std::string(bytes, count > 0 ? static_cast<std::size_t>(count) : 0);
    }

    // A set, so that the order in which the system lists names does not matter. "." and ".." come
    // back too, which is why the expected sets carry them.
    std::set<std::string> Listed(FolderHandle in) {
        std::set<std::string> names;
        TSearchRec rec;
        for (bool more = fs.FindFirst(in, "*.*", rec); more; more = fs.FindNext(rec)) {
            names.insert(rec.Name);
        }
        fs.FindClose(rec);
        return names;
    }

    FileSystem& fs = Platform();
    TempDir dir;
    FolderHandle folder = InvalidHandle;
};

TEST_F(Win32FileSystemTest, AFileHeldWithoutSharingElsewhereDoesNotOpen) {
    MakeFile("held", "bytes");
    // The zero share mode denies every other open, even one that only reads, so both kinds of
    // access below must fail.
    const HANDLE other = CreateFileW(Wide(dir.Join("held")).c_str(), GENERIC_READ, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    for (const OpenAccess access : {OpenAccess::ReadOnly, OpenAccess::ReadWrite}) {
        EXPECT_EQ(fs.OpenExisting(folder, "held", access), InvalidHandle);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    CloseHandle(other);

    // And the other way round: while the layer holds it, nobody else opens it.
    const FileHandle mine = fs.OpenExisting(folder, "held", OpenAccess::ReadOnly);
    ASSERT_NE(mine, InvalidHandle);
    EXPECT_EQ(CreateFileW(Wide(dir.Join("held")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    fs.Close(mine);
}

// Each level adds 53 bytes: a separator, 12 bytes for the non-ASCII prefix and 40 letters. Eight
// levels add 424 bytes, or 384 UTF-16 units, so the limit of 260 is passed whatever the temporary
// folder is called.
TEST_F(Win32FileSystemTest, LongPathsAndNamesBeyondAsciiWork) {
    // Folders nested past MAX_PATH (260), each with a name beyond ASCII.
    const std::string segment = "d\xc3\xaer-\xe6\x97\xa5\xe6\x9c\xac-" + std::string(40, 'x');
    std::string path = dir.Path();
    // A second handle to the same folder. The loop closes inner at every step, and without this it
    // would close the fixture's own handle, which TearDown closes again.
    FolderHandle inner = fs.OpenSubfolder(folder, ".");
    for (int depth = 0; depth < 8; ++depth) {
        path += "\\" + segment;
        ASSERT_TRUE(CreateDirectoryW(LongForm(path).c_str(), nullptr)) << GetLastError();
        const FolderHandle next = fs.OpenSubfolder(inner, segment);
        ASSERT_NE(next, InvalidHandle) << depth;
        fs.CloseFolder(inner);
        inner = next;
    }
    ASSERT_GT(path.size(), 400u);
    // The last character before the dot takes four bytes in UTF-8 and two units in UTF-16, so the
    // listing below matches only if surrogate pairs survive the conversion both ways.
    const std::string name = "\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x91.txt"; // with a character past the BMP
    const FileHandle created = fs.Create(inner, name);
    ASSERT_NE(created, InvalidHandle);
    ASSERT_EQ(fs.Write(created, "deep", 4), 4);
    fs.Close(created);
    EXPECT_EQ(Contents(inner, name), "deep");
    EXPECT_EQ(Listed(inner), (std::set<std::string>{".", "..", name}));
    EXPECT_TRUE(fs.DirectoryExists(path));
    ASSERT_TRUE(fs.Delete(inner, name));
    EXPECT_EQ(Listed(inner), (std::set<std::string>{".", ".."}));
    fs.CloseFolder(inner);
}

TEST_F(Win32FileSystemTest, AReadOnlyFileIsRefusedForWritingButRewrittenKeepingItsAttributes) {
    MakeFile("ro", "old");
    const DWORD attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    ASSERT_TRUE(fs.SetAttributes(folder, "ro", attributes));
    // Masked, because the system may report further bits, such as the archive bit, beside the two
    // that were set.
    EXPECT_EQ(fs.GetAttributes(folder, "ro") & attributes, attributes);

    EXPECT_EQ(fs.OpenExisting(folder, "ro", OpenAccess::ReadWrite), InvalidHandle);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(Contents(folder, "ro"), "old") << "reading needs no write access";

    TSearchRec rec;
    // Stays 0 if "ro" is never listed, so a missing entry fails the check below as well.
    std::uint32_t listed = 0;
    for (bool more = fs.FindFirst(folder, "*.*", rec); more; more = fs.FindNext(rec)) {
        listed = rec.Name == "ro" ? rec.Attr : listed;
    }
    fs.FindClose(rec);
    EXPECT_EQ(listed & (faReadOnly | faHidden), faReadOnly | faHidden);

    const FileHandle rewrite = fs.OpenExisting(folder, "ro", OpenAccess::Rewrite);
    ASSERT_NE(rewrite, InvalidHandle);
    // "new" is as long as "old", so the contents checked below come out the same whether or not
    // the open cut the file first.
    EXPECT_EQ(fs.WriteAt(rewrite, 0, "new", 3), 3);
    fs.Close(rewrite);
    EXPECT_EQ(Contents(folder, "ro"), "new");
    EXPECT_EQ(fs.GetAttributes(folder, "ro") & attributes, attributes)
        << "the read-only attribute comes back at once";
    // Windows refuses a plain delete of a read-only file, so the attribute goes before the
    // temporary folder is done with.
    ASSERT_TRUE(fs.SetAttributes(folder, "ro", FILE_ATTRIBUTE_NORMAL));
}

TEST_F(Win32FileSystemTest, ACreateNeverReplacesWhatHasTheName) {
    MakeFile("taken", "kept");
    ASSERT_TRUE(CreateDirectoryW(LongForm(dir.Join("folder")).c_str(), nullptr));
    // "TAKEN" counts as taken because Windows compares names without regard to case, and a folder
    // blocks a file of its name just as a file does.
    for (const std::string name : {"taken", "TAKEN", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs.Create(folder, name), InvalidHandle);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(Contents(folder, "taken"), "kept");
    // None of these is a plain name inside the folder: a stream of another file, two paths, the
    // parent and nothing at all. They are refused as invalid, not as existing.
    for (const std::string name : {"a:stream", "a\\b", "a/b", "..", ""}) {
        EXPECT_EQ(fs.Create(folder, name), InvalidHandle) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
}

// The hard link gives one file two names in two folders, so the link count must be 2 and both
// names must lead to the same identity. The size is the five bytes of "12345".
TEST_F(Win32FileSystemTest, AFileIsIdentifiedAsTheSystemItselfTellsIt) {
    MakeFile("one", "12345");
    ASSERT_TRUE(CreateDirectoryW(LongForm(dir.Join("sub")).c_str(), nullptr));
    ASSERT_TRUE(CreateHardLinkW(LongForm(dir.Join("sub/two")).c_str(),
                                LongForm(dir.Join("one")).c_str(), nullptr));
    // Asks only for attributes and shares everything, then is closed before the layer opens the
    // file, so that the two opens cannot get in each other's way.
    const HANDLE system = CreateFileW(LongForm(dir.Join("one")).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(system, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(system, &info));
    CloseHandle(system);

    const FolderHandle sub = fs.OpenSubfolder(folder, "sub");
    ASSERT_NE(sub, InvalidHandle);
    const FileHandle opened = fs.OpenExisting(sub, "two", OpenAccess::ReadOnly);
    ASSERT_NE(opened, InvalidHandle);
    // Through a held folder by name, through an open file, and by a whole
    // path in the working folder: the same file every way.
    FileIdentity byName, byHandle, byPath;
    ASSERT_TRUE(fs.Identify(folder, "one", byName));
    ASSERT_TRUE(fs.Identify(opened, byHandle));
    ASSERT_TRUE(fs.Identify(WorkingFolder, dir.Join("sub/two"), byPath));
    fs.Close(opened);
    fs.CloseFolder(sub);
    for (const FileIdentity& seen : {byName, byHandle, byPath}) {
        EXPECT_EQ(seen.Device, info.dwVolumeSerialNumber);
        // The system gives the index in two halves of 32 bits. A high half of 1 and a low half of
        // 2 make 0x100000002; without the cast the shift would be undefined.
        EXPECT_EQ(seen.Inode,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
        EXPECT_EQ(seen.Links, 2u);
        EXPECT_EQ(seen.Size, 5);
        EXPECT_TRUE(seen.Regular);
        EXPECT_TRUE(seen.OwnedByUser);
    }
    FileIdentity subfolder;
    ASSERT_TRUE(fs.Identify(folder, "sub", subfolder));
    EXPECT_FALSE(subfolder.Regular);
}

TEST_F(Win32FileSystemTest, AHeldFileIsDeletedThroughItsOwnHandle) {
    MakeFile("record", "bytes");
    const FileHandle held = fs.OpenExisting(folder, "record", OpenAccess::ReadOnly);
    ASSERT_NE(held, InvalidHandle);
    // The layer's own open shares nothing, yet the delete must succeed while it is held. The name
    // has to be gone from the listing once the handle is closed.
    ASSERT_TRUE(fs.Delete(folder, "record"));
    EXPECT_EQ(fs.OpenExisting(folder, "record", OpenAccess::ReadOnly), InvalidHandle)
        << "no other open reaches it meanwhile";
    fs.Close(held);
    EXPECT_EQ(Listed(folder), (std::set<std::string>{".", ".."}));
    ASSERT_TRUE(fs.SyncAll(folder));
}

TEST_F(Win32FileSystemTest, ADeleteInAFolderNeverReachesAHeldFileOfAnother) {
    // A file held under a folder's number, which is given to another folder
    // once the first is closed: a delete by that number and the same name
    // is the other folder's, even where one folder's name begins the other's.
    ASSERT_TRUE(CreateDirectoryW(LongForm(dir.Join("first")).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(LongForm(dir.Join("fir")).c_str(), nullptr));
    const FolderHandle first = fs.OpenSubfolder(folder, "first");
    ASSERT_NE(first, InvalidHandle);
    const FileHandle held = fs.Create(first, "record");
    ASSERT_NE(held, InvalidHandle);
    fs.CloseFolder(first);
    const FolderHandle second = fs.OpenSubfolder(folder, "fir");
    // The test proves something only if the number is reused, so it stops here if the layer hands
    // out another one.
    ASSERT_EQ(second, first) << "the number is given anew";

    EXPECT_FALSE(fs.Delete(second, "record"));
    EXPECT_EQ(errno, ENOENT);
    fs.Close(held);
    fs.CloseFolder(second);
    const FolderHandle again = fs.OpenSubfolder(folder, "first");
    EXPECT_EQ(Listed(again), (std::set<std::string>{".", "..", "record"}));
    fs.CloseFolder(again);
}

TEST_F(Win32FileSystemTest, ReparsePointsAreNeverEnteredOrOpened) {
    MakeFile("target", "bytes");
    ASSERT_TRUE(CreateDirectoryW(LongForm(dir.Join("real")).c_str(), nullptr));
    // The flag lets an account without the symbolic link privilege make the link where the system
    // allows that. Both targets are relative to the folder of the link.
    const bool fileLink = CreateSymbolicLinkW(Wide(dir.Join("file-link")).c_str(), L"target",
                                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const bool folderLink =
        CreateSymbolicLinkW(Wide(dir.Join("loop")).c_str(), L".",
                            SYMBOLIC_LINK_FLAG_DIRECTORY |
                                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // The listing decides whether the links exist, since the return values alone do not prove it.
    const std::set<std::string> names = Listed(folder);
    if (!fileLink || !folderLink || names.count("loop") == 0) {
        GTEST_SKIP() << "this system made no symbolic link (Wine reports success for "
                        "CreateSymbolicLinkW but makes nothing)";
    }
    TSearchRec rec;
    for (bool more = fs.FindFirst(folder, "*.*", rec); more; more = fs.FindNext(rec)) {
        if (rec.Name == "loop" || rec.Name == "file-link") {
            // "loop" leads back to its own folder, so a walk that took it for a directory would
            // never end.
            EXPECT_EQ(rec.Attr & faDirectory, 0u) << rec.Name;
        }
    }
    fs.FindClose(rec);
    EXPECT_EQ(fs.OpenSubfolder(folder, "loop"), InvalidHandle);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(fs.OpenExisting(folder, "file-link", OpenAccess::ReadOnly), InvalidHandle);
    EXPECT_EQ(errno, ELOOP);
}

} // namespace

TEST_F(Win32FileSystemTest, APunchedHoleReadsAsZerosInASparseFileOrIsRefusedUntouched) {
    // Four aligned blocks, of which the hole takes the second and third. The first and last must
    // keep their pattern, which shows that the hole stops at both edges.
    const std::string pages = PatternBytes(4 * DirectAlignment, 2);
    MakeFile("file", pages);
    const FileHandle handle = fs.OpenExisting(folder, "file", OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);
    std::string expected = pages;
    const bool punched = fs.PunchHole(handle, DirectAlignment, 2 * DirectAlignment);
    if (punched) {
        expected.replace(DirectAlignment, 2 * DirectAlignment, 2 * DirectAlignment, '\0');
        EXPECT_EQ(fs.Seek(handle, 0, SeekOrigin::End), 4 * DirectAlignment) << "the length stays";
    } else {
        // Wine, or a volume without sparse files.
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    fs.Close(handle);
    const DWORD attributes = GetFileAttributesW(LongForm(dir.Join("file")).c_str());
    // A refused hole must not leave the file marked as sparse, and a punched one must.
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0, punched);
    EXPECT_TRUE(ReadFileBytes(dir.Join("file")) == expected);
}
