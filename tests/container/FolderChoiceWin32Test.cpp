#include "FolderChoice.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(SystemFolders, ADrivesRootWindowsOwnAndAWholeProfileAreRefusedAUsersFoldersAreNot) {
    TempDir dir;
    const char* const profile = std::getenv("USERPROFILE");
    ASSERT_NE(profile, nullptr);
    struct Case {
        std::string Folder;
        bool Refused;
    };
    const Case cases[] = {
        {"C:\\", true},
        {"C:/", true},
        {"c:\\.", true},
        {"C:\\Windows", true},
        {"C:\\WINDOWS\\System32\\", true},
        {"C:\\Program Files", true},
        {"C:\\Program Files\\Common Files", true},
        {"C:\\Program Files (x86)", true},
        {"C:/ProgramData/some program", true},
        {"C:\\Users", true},
        {dir.Join("a\\..\\..\\..\\.."), true}, // the profiles' folder, from below
        // A profile as a whole holds the system's settings for its user;
        // the folders inside it are the user's own.
        {profile, true},
        {"C:\\Users\\someone", true},
        {std::string(profile) + "\\Documents", false},
        {dir.Path(), false},
        {"C:\\Users\\someone\\Documents", false},
        // A system folder's name as the start of another name is no match.
        {"C:\\Windows.old", false},
        {"C:\\Program Files data", false},
        {"C:\\data", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSystemFolder(c.Folder), c.Refused) << c.Folder;
    }
}

} // namespace
