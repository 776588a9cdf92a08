#include "TestFiles.h"
#include "WindowDriver.h"

#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The controls, as vekencrypt.exe numbers them.
constexpr int Log = 100, PasswordButton = 101, EncryptButton = 102, DecryptButton = 103, TestButton = 104;
constexpr int FileLabel = 110, CountLabel = 112, StopButton = 113;
constexpr int Edit1 = 201, Label2 = 202, Edit2 = 203, ShowPassword = 204, Ok = 205, Cancel = 206, Reason = 207;
const std::string Signature("VEK Encrypt 1.0\0", 16);

std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                             wide.data(), static_cast<int>(wide.size()))));
    return wide;
}

std::string Narrow(const std::wstring& text) {
    std::string narrow(text.size() * 3, '\0');
    narrow.resize(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                               narrow.data(), static_cast<int>(narrow.size()),
                                                               nullptr, nullptr)));
    return narrow;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts as on a first run: nothing remembered.
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VEK Encrypt");
    }

    // Starts Encrypt on folder through the picker and the question, and
    // returns as it begins; false when a step of it did not come.
    static bool StartEncrypt(WindowDriver& window, const std::string& folder) {
        if (!WaitUntil([&] { return IsWindowEnabled(window.Control(EncryptButton)) != 0; })) {
            return false;
        }
        Click(window.Control(EncryptButton));
        if (!window.PickFolder(Wide(folder))) {
            return false;
        }
        const HWND box = window.WaitForWindow(L"Encrypt folder");
        const HWND proceed = box == nullptr ? nullptr : FindChild(box, L"Button", L"&Encrypt");
        if (proceed == nullptr) {
            return false;
        }
        Click(proceed);
        return true;
    }

    // Runs a command on folder through the picker, proceeding when asked,
    // until the strip shows its summary; the summary's headline.
    std::wstring RunCommand(WindowDriver& window, int button, const std::string& folder,
                            const std::wstring& question = L"") {
        EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(window.Control(button)) != 0; }));
        Click(window.Control(button));
        EXPECT_TRUE(window.PickFolder(Wide(folder)));
        if (!question.empty()) {
            const HWND box = window.WaitForWindow(question);
            EXPECT_NE(box, nullptr) << Narrow(question);
            if (box == nullptr) {
                return {};
            }
            const HWND proceed = FindChild(box, L"Button", button == EncryptButton ? L"&Encrypt" : L"&Decrypt");
            EXPECT_NE(proceed, nullptr);
            Click(proceed);
            EXPECT_TRUE(window.WaitGone(box));
        }
        std::wstring headline;
        EXPECT_TRUE(WaitUntil(
            [&] {
                headline = TextOf(window.Control(FileLabel));
                return headline.find(L" is done: ") != std::wstring::npos ||
                       headline.find(L" ended early") != std::wstring::npos;
            },
            60s))
            << Narrow(headline);
        return headline;
    }
};

// The texts of a window's controls, one line each.
std::wstring TextsWithin(HWND window) {
    std::wstring texts;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM all) {
            *reinterpret_cast<std::wstring*>(all) += TextOf(child) + L"\n";
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
}

bool OkEnabled(HWND dialog) {
    return IsWindowEnabled(GetDlgItem(dialog, Ok)) != 0;
}

bool InGerman() {
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_GERMAN;
}

// The log's rows from first to last, as Copy puts them on the clipboard.
std::wstring CopiedRows(const WindowDriver& window, int first, int last) {
    std::wstring text;
    for (int row = first; row <= last; ++row) {
        text += window.LogRow(row) + L"\r\n";
    }
    return text;
}

std::vector<int> AllRows(const WindowDriver& window) {
    std::vector<int> rows(static_cast<std::size_t>(window.LogRows()));
    for (std::size_t row = 0; row < rows.size(); ++row) {
        rows[row] = static_cast<int>(row);
    }
    return rows;
}

// The key a caption's "&" marks, in capitals; 0 when it marks none.
wchar_t AltKeyOf(const std::wstring& caption) {
    for (std::size_t at = caption.find(L'&'); at != std::wstring::npos && at + 1 < caption.size();
         at = caption.find(L'&', at + 2)) {
        if (caption[at + 1] != L'&') {
            wchar_t key = caption[at + 1];
            CharUpperBuffW(&key, 1);
            return key;
        }
    }
    return 0;
}

// The Alt keys of a window's buttons and labels, read from the window,
// each with the captions that carry it.
std::map<wchar_t, std::vector<std::wstring>> AltKeysWithin(HWND window) {
    std::map<wchar_t, std::vector<std::wstring>> keys;
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[32] = {};
        GetClassNameW(child, name, 32);
        const bool label = _wcsicmp(name, L"Static") == 0 && (GetWindowLongPtrW(child, GWL_STYLE) & SS_NOPREFIX) == 0;
        const std::wstring caption = TextOf(child);
        if ((_wcsicmp(name, L"Button") == 0 || label) && AltKeyOf(caption) != 0) {
            keys[AltKeyOf(caption)].push_back(caption);
        }
    }
    return keys;
}

void ExpectEachKeyOnce(const std::map<wchar_t, std::vector<std::wstring>>& keys) {
    for (const auto& [key, captions] : keys) {
        std::string all;
        for (const std::wstring& caption : captions) {
            all += " \"" + Narrow(caption) + "\"";
        }
        EXPECT_EQ(captions.size(), 1u) << "Alt+" << Narrow(std::wstring(1, key)) << " is" << all;
    }
}

// Whether a reads before b: above it, or beside it on its left.
bool ReadsBefore(HWND a, HWND b) {
    RECT first;
    RECT second;
    GetWindowRect(a, &first);
    GetWindowRect(b, &second);
    const bool sameRow = first.top < second.bottom && second.top < first.bottom;
    return sameRow ? first.left < second.left : first.bottom <= second.top;
}

// The controls Tab, or Shift+Tab, walks through from the focus until it is
// back there; empty when it never comes back.
std::vector<HWND> TabCycle(const WindowDriver& window, bool backwards) {
    const HWND start = window.Focus();
    std::vector<HWND> walked{start};
    for (int step = 0; step < 20; ++step) {
        const HWND from = window.Focus();
        if (backwards) {
            window.PressKeys({VK_SHIFT, VK_TAB});
        } else {
            window.PressKeys({VK_TAB});
        }
        if (!WaitUntil([&] { return window.Focus() != from; }, 5s)) {
            break;
        }
        if (window.Focus() == start) {
            return walked;
        }
        walked.push_back(window.Focus());
    }
    return {};
}

// Presses Tab until the control has the focus; false when it never comes.
bool TabTo(const WindowDriver& window, HWND control) {
    for (int step = 0; step < 20 && window.Focus() != control; ++step) {
        const HWND from = window.Focus();
        window.PressKeys({VK_TAB});
        WaitUntil([&] { return window.Focus() != from; }, 5s);
    }
    return window.Focus() == control;
}

// Checks that Tab walks every control of the window that takes the focus,
// in the order they read, top to bottom and left to right, and that
// Shift+Tab walks them back.
void ExpectTabWalksInReadingOrder(const WindowDriver& window, HWND parent) {
    std::vector<HWND> stops;
    for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if ((GetWindowLongPtrW(child, GWL_STYLE) & WS_TABSTOP) != 0 && IsWindowVisible(child) && IsWindowEnabled(child)) {
            stops.push_back(child);
        }
    }
    const std::vector<HWND> forth = TabCycle(window, false);
    ASSERT_FALSE(forth.empty()) << "Tab never came back to where it began";
    std::vector<HWND> cycle = forth;
    EXPECT_EQ(std::set<HWND>(cycle.begin(), cycle.end()), std::set<HWND>(stops.begin(), stops.end()));
    EXPECT_EQ(cycle.size(), stops.size()) << "a control came twice";
    // From the control that reads first, each next one reads after it.
    std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end(), ReadsBefore), cycle.end());
    for (std::size_t i = 1; i < cycle.size(); ++i) {
        EXPECT_TRUE(ReadsBefore(cycle[i - 1], cycle[i]))
            << Narrow(TextOf(cycle[i - 1])) << " (" << GetDlgCtrlID(cycle[i - 1]) << ") before "
            << Narrow(TextOf(cycle[i])) << " (" << GetDlgCtrlID(cycle[i]) << ")";
    }
    std::vector<HWND> back = TabCycle(window, true);
    std::reverse(back.begin() + (back.empty() ? 0 : 1), back.end());
    EXPECT_EQ(back, forth) << "Shift+Tab walks the way back";
}

TEST_F(WindowTest, OkFollowsTheEntriesInEveryOrderOfTypingAndToggling) {
    WindowDriver window;
    ASSERT_NE(window.Main(), nullptr);
    EXPECT_EQ(TextOf(window.Main()), L"VEK Encrypt");
    EXPECT_FALSE(IsWindowEnabled(window.Control(EncryptButton)));
    Click(window.Control(PasswordButton));
    const HWND dialog = window.WaitForWindow(L"Enter Password");
    ASSERT_NE(dialog, nullptr);

    enum class Step { First, Second, Toggle };
    struct Case {
        Step What;
        const wchar_t* Text;
        bool Ok;
    };
    const Case steps[] = {
        {Step::First, L"secret", false},  // the second entry does not match yet
        {Step::Second, L"secret", true},
        {Step::Second, L"secreT", false}, // compared exactly as typed
        {Step::Toggle, nullptr, true},    // shown in clear: no second entry
        {Step::First, L"", false},        // never an empty password
        {Step::First, L"x", true},
        {Step::Toggle, nullptr, false},   // masked again: "x" against "secreT"
        {Step::Second, L"x", true},
    };
    for (const Case& step : steps) {
        if (step.What == Step::Toggle) {
            SendMessageW(GetDlgItem(dialog, ShowPassword), BM_CLICK, 0, 0);
        } else {
            SendMessageW(GetDlgItem(dialog, step.What == Step::First ? Edit1 : Edit2), WM_SETTEXT, 0,
                         reinterpret_cast<LPARAM>(step.Text));
        }
        const bool shown = IsDlgButtonChecked(dialog, ShowPassword) == BST_CHECKED;
        EXPECT_EQ(OkEnabled(dialog), step.Ok) << "after setting " << (step.Text ? Narrow(step.Text) : "the toggle");
        // Masked, the first entry hides its text; in clear the second goes.
        EXPECT_EQ(SendMessageW(GetDlgItem(dialog, Edit1), EM_GETPASSWORDCHAR, 0, 0) == 0, shown);
        EXPECT_EQ(IsWindowVisible(GetDlgItem(dialog, Edit2)) != 0, !shown);
        EXPECT_EQ(IsWindowVisible(GetDlgItem(dialog, Label2)) != 0, !shown);
    }
    // A line break that ends a paste goes; a tab stays and says why OK is off.
    SendMessageW(GetDlgItem(dialog, Edit1), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Secret-42\r\n"));
    EXPECT_TRUE(WaitUntil([&] { return TextOf(GetDlgItem(dialog, Edit1)) == L"Secret-42"; }, 2s));
    SendMessageW(GetDlgItem(dialog, Edit2), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Secret-42"));
    EXPECT_TRUE(OkEnabled(dialog));
    EXPECT_EQ(TextOf(GetDlgItem(dialog, Reason)), L"");
    SendMessageW(GetDlgItem(dialog, Edit1), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Secret\t42"));
    SendMessageW(GetDlgItem(dialog, Edit2), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Secret\t42"));
    EXPECT_FALSE(OkEnabled(dialog));
    EXPECT_EQ(TextOf(GetDlgItem(dialog, Reason)), L"A password cannot hold a tab");
    // Enter and Esc do nothing; Cancel leaves the commands as they were.
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    Sleep(200);
    EXPECT_TRUE(IsWindowVisible(dialog));
    Click(GetDlgItem(dialog, Cancel));
    EXPECT_TRUE(window.WaitGone(dialog));
    EXPECT_FALSE(IsWindowEnabled(window.Control(EncryptButton)));

    // OK sets it; the next showing starts empty and masked.
    window.SetPassword(L"pw");
    EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(window.Control(EncryptButton)) != 0; }));
    Click(window.Control(PasswordButton));
    const HWND again = window.WaitForWindow(L"Enter Password");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(TextOf(GetDlgItem(again, Edit1)), L"");
    EXPECT_EQ(TextOf(GetDlgItem(again, Edit2)), L"");
    EXPECT_NE(IsDlgButtonChecked(again, ShowPassword), BST_CHECKED);
    EXPECT_FALSE(OkEnabled(again));
    // The close box is Cancel: the password stays.
    PostMessageW(again, WM_CLOSE, 0, 0);
    EXPECT_TRUE(window.WaitGone(again));
    EXPECT_TRUE(IsWindowEnabled(window.Control(EncryptButton)));
}

TEST_F(WindowTest, KeysPressTheButtonsAndOpenAbout) {
    WindowDriver window;
    ASSERT_NE(window.Main(), nullptr);
    // Alt+P: the mnemonic of Password.
    window.PressKeys({VK_MENU, 'P'});
    const HWND dialog = window.WaitForWindow(L"Enter Password");
    ASSERT_NE(dialog, nullptr);
    Click(GetDlgItem(dialog, Cancel));
    ASSERT_TRUE(window.WaitGone(dialog));
    window.SetPassword(L"pw");
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(window.Control(TestButton)) != 0; }));
    // Alt+T opens Test's folder picker.
    window.PressKeys({VK_MENU, 'T'});
    const HWND picker = window.WaitForWindow(L"Test folder");
    ASSERT_NE(picker, nullptr);
    PostMessageW(picker, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(window.WaitGone(picker));
    // F1 shows About, with the version.
    window.PressKeys({VK_F1});
    const HWND about = window.WaitForWindow(L"About VEK Encrypt");
    ASSERT_NE(about, nullptr);
    EXPECT_NE(TextsWithin(about).find(L"VEK Encrypt 1.3a"), std::wstring::npos) << Narrow(TextsWithin(about));
    PostMessageW(about, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(window.WaitGone(about));
    EXPECT_EQ(window.LogRows(), 4) << "nothing ran";
}

TEST_F(WindowTest, TheKeyboardAloneSetsThePasswordAndTabWalksTheControlsAsTheyRead) {
    WindowDriver window;
    ASSERT_NE(window.Main(), nullptr);
    // The window starts on Password, the first step; Space presses it.
    ASSERT_TRUE(WaitUntil([&] { return window.Focus() == window.Control(PasswordButton); }));
    window.PressKeys({VK_SPACE});
    const HWND dialog = window.WaitForWindow(L"");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return window.Focus() == GetDlgItem(dialog, Edit1); }));
    window.TypeText(L"pw");
    window.PressKeys({VK_TAB});
    ASSERT_TRUE(WaitUntil([&] { return window.Focus() == GetDlgItem(dialog, Edit2); }));
    window.TypeText(L"pw");
    ASSERT_TRUE(WaitUntil([&] { return OkEnabled(dialog); }));
    ExpectTabWalksInReadingOrder(window, dialog);
    ASSERT_TRUE(TabTo(window, GetDlgItem(dialog, Ok)));
    window.PressKeys({VK_SPACE});
    ASSERT_TRUE(window.WaitGone(dialog));
    // Back from the dialog, the focus is where it was, and the commands
    // take their turn in the walk.
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(window.Control(TestButton)) != 0; }));
    EXPECT_TRUE(WaitUntil([&] { return window.Focus() == window.Control(PasswordButton); }));
    ExpectTabWalksInReadingOrder(window, window.Main());
    // Test's picker, opened and left with keys, gives the focus back to Test.
    ASSERT_TRUE(TabTo(window, window.Control(TestButton)));
    window.PressKeys({VK_SPACE});
    const HWND picker = window.WaitForWindow(L"Test folder");
    ASSERT_NE(picker, nullptr);
    window.PressKeys({VK_ESCAPE});
    ASSERT_TRUE(window.WaitGone(picker));
    EXPECT_TRUE(WaitUntil([&] { return window.Focus() == window.Control(TestButton); }));
}

TEST_F(WindowTest, CtrlAAndCtrlCCopyTheLogsSelectedLines) {
    TempDir dir;
    WriteFileBytes(dir.Join("a.txt"), "a");
    WriteFileBytes(dir.Join("b.txt"), "b");
    WindowDriver window;
    window.SetPassword(L"pw");
    RunCommand(window, TestButton, dir.Path());
    const HWND log = window.Control(Log);
    ASSERT_TRUE(TabTo(window, log));
    ASSERT_GE(window.LogRows(), 6);

    // The first and the third line, chosen with the keys a list takes.
    window.PressKeys({VK_HOME});
    window.PressKeys({VK_CONTROL, VK_DOWN});
    window.PressKeys({VK_CONTROL, VK_DOWN});
    window.PressKeys({VK_CONTROL, VK_SPACE});
    ASSERT_TRUE(WaitUntil([&] { return SelectedRows(log) == std::vector<int>{0, 2}; }));
    EmptyTheClipboard();
    window.PressKeys({VK_CONTROL, 'C'});
    EXPECT_TRUE(WaitUntil([&] { return ClipboardText() == CopiedRows(window, 0, 0) + CopiedRows(window, 2, 2); }))
        << Narrow(ClipboardText());

    window.PressKeys({VK_CONTROL, 'A'});
    EXPECT_TRUE(WaitUntil([&] { return SelectedRows(log) == AllRows(window); }));
    window.PressKeys({VK_CONTROL, 'C'});
    EXPECT_TRUE(WaitUntil([&] { return ClipboardText() == CopiedRows(window, 0, window.LogRows() - 1); }))
        << Narrow(ClipboardText());
}

TEST_F(WindowTest, EachAltKeyMeansOneControlInItsWindow) {
    // CTest runs this once more under a German desktop: a translation picks
    // keys of its own.
    WindowDriver window;
    ASSERT_NE(window.Main(), nullptr);
    const auto keys = AltKeysWithin(window.Main());
    ExpectEachKeyOnce(keys);
    EXPECT_GE(keys.size(), 5u) << "Password, Encrypt, Decrypt, Test and Stop have theirs";
    Click(window.Control(PasswordButton));
    const HWND dialog = window.WaitForWindow(L"");
    ASSERT_NE(dialog, nullptr);
    ExpectEachKeyOnce(AltKeysWithin(dialog));
    Click(GetDlgItem(dialog, Cancel));
    ASSERT_TRUE(window.WaitGone(dialog));

    // The log's menu: another process cannot read a menu's texts under
    // Wine, so each item's key is typed into the open menu, and must run
    // that item and no other.
    const HWND log = window.Control(Log);
    ASSERT_TRUE(TabTo(window, log));
    ASSERT_EQ(SelectedRows(log), std::vector<int>{});
    enum class Item { Copy, SelectAll, SaveLog, About };
    struct MenuKey {
        Item What;
        wchar_t English;
        wchar_t German;
    };
    const MenuKey items[] = {
        // Nothing is selected yet: Copy takes every line.
        {Item::Copy, L'c', L'k'},
        {Item::SelectAll, L'l', L'l'},
        {Item::About, L'a', L'\u00fc'},
        // Last: under Wine the file dialog leaves focus events behind that
        // close the next menu as soon as it opens.
        {Item::SaveLog, L's', L's'},
    };
    for (const MenuKey& item : items) {
        const wchar_t key = InGerman() ? item.German : item.English;
        SCOPED_TRACE(Narrow(std::wstring(1, key)));
        EmptyTheClipboard();
        // Back from a dialog, the log has the focus again.
        ASSERT_TRUE(WaitUntil([&] { return window.Focus() == log; }));
        // The menu key; Shift+F10 would do too, but Wine sets Shift back to
        // what the X server says when the focus moves, as a menu's closing
        // may have just made it.
        window.PressKeys({VK_APPS});
        const HWND menu = window.WaitForWindow(L"");
        ASSERT_NE(menu, nullptr);
        window.TypeText(std::wstring(1, key));
        ASSERT_TRUE(window.WaitGone(menu, 5s)) << "the key ran no item";
        switch (item.What) {
        case Item::Copy:
            EXPECT_TRUE(WaitUntil([&] { return ClipboardText() == CopiedRows(window, 0, window.LogRows() - 1); }));
            break;
        case Item::SelectAll:
            EXPECT_TRUE(WaitUntil([&] { return SelectedRows(log) == AllRows(window); }));
            break;
        case Item::SaveLog:
        case Item::About: {
            const HWND box = window.WaitForWindow(L"");
            ASSERT_NE(box, nullptr);
            // The file dialog has an edit for the name; About says the version.
            EXPECT_EQ(FindChild(box, L"Edit") != nullptr, item.What == Item::SaveLog);
            EXPECT_EQ(TextsWithin(box).find(L"VEK Encrypt 1.3a") != std::wstring::npos, item.What == Item::About);
            PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
            ASSERT_TRUE(window.WaitGone(box));
            break;
        }
        }
        EXPECT_EQ(ClipboardText().empty(), item.What != Item::Copy) << "only Copy copies";
    }
}

TEST_F(WindowTest, EncryptTestAndDecryptAFolderGivenOnTheCommandLine) {
    TempDir dir;
    const std::string a = dir.Join("a.txt");
    const std::string b = dir.Join("sub\\b.bin");
    CreateDirectoryW(Wide(dir.Join("sub")).c_str(), nullptr);
    WriteFileBytes(a, "hello");
    WriteFileBytes(b, PatternBytes(300 * 1024, 7));
    WindowDriver window(L"\"" + Wide(dir.Path()) + L"\"");
    ASSERT_NE(window.Main(), nullptr);
    window.SetPassword(L"p\u00e4ssw\u00f6rt");

    EXPECT_EQ(RunCommand(window, EncryptButton, dir.Path(), L"Encrypt folder"),
              L"Encrypt is done: no file was left unencrypted.");
    for (const std::string& path : {a, b}) {
        EXPECT_EQ(ReadFileBytes(path).substr(0, 16), Signature) << path;
    }
    EXPECT_EQ(ReadFileBytes(a).size(), 5u + 72u);
    const std::vector<std::wstring> lines = window.LogTail(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], L"Encrypting folder - " + Wide(dir.Path()));
    EXPECT_EQ(lines[1], L"File is encrypted - " + Wide(a));
    EXPECT_EQ(lines[2], L"File is encrypted - " + Wide(b));
    EXPECT_EQ(lines[3], L"");

    EXPECT_EQ(RunCommand(window, TestButton, dir.Path()),
              L"Test is done: 2 files are encrypted under this password.");
    EXPECT_EQ(RunCommand(window, DecryptButton, dir.Path(), L"Decrypt folder"),
              L"Decrypt is done: 2 files were decrypted.");
    EXPECT_EQ(ReadFileBytes(a), "hello");
    EXPECT_EQ(ReadFileBytes(b), PatternBytes(300 * 1024, 7));
    EXPECT_EQ(window.LogTail(2)[0], L"File is decrypted - " + Wide(b));
    // scripts/screenshot sets this to picture the window after the three.
    wchar_t picture[MAX_PATH];
    if (GetEnvironmentVariableW(L"VEK_SCREENSHOT", picture, MAX_PATH) > 0) {
        EXPECT_TRUE(SaveScreenshot(window.Main(), picture));
    }
    EXPECT_EQ(window.Close(), 0);
}

TEST_F(WindowTest, AFolderOnTheCommandLineIsWhereTheFirstPickerStarts) {
    TempDir given;
    TempDir other;
    CreateDirectoryW(Wide(given.Join("inside-given")).c_str(), nullptr);
    CreateDirectoryW(Wide(other.Join("inside-other")).c_str(), nullptr);
    WindowDriver window(L"\"" + Wide(given.Path()) + L"\"");
    ASSERT_NE(window.Main(), nullptr);
    window.SetPassword(L"pw");
    // A picker shows what is inside the folder it starts in.
    const auto showsInside = [&](HWND picker, const std::wstring& name) {
        const HWND list = FindChild(picker, L"SysListView32");
        return list != nullptr && WaitUntil([&] {
                   const auto rows = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
                   for (int row = 0; row < rows; ++row) {
                       if (window.ListRow(list, row) == name) {
                           return true;
                       }
                   }
                   return false;
               });
    };
    Click(window.Control(TestButton));
    HWND picker = window.WaitForWindow(L"Test folder");
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(showsInside(picker, L"inside-given"));
    ASSERT_TRUE(window.PickFolder(Wide(other.Path())));
    ASSERT_TRUE(WaitUntil([&] { return TextOf(window.Control(FileLabel)).find(L" is done: ") != std::wstring::npos; }));
    // Offered once: the next picker starts in the folder taken last.
    Click(window.Control(TestButton));
    picker = window.WaitForWindow(L"Test folder");
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(showsInside(picker, L"inside-other"));
    PostMessageW(picker, WM_COMMAND, IDCANCEL, 0);
    EXPECT_TRUE(window.WaitGone(picker));
}

// The ways to stop a command during a long file: each acts at once, the
// file in progress is finished, and the rest stays as it was.
enum class StopBy { Button, Escape, Mnemonic, Close };

class StopTest : public WindowTest, public ::testing::WithParamInterface<StopBy> {};

TEST_P(StopTest, ActsDuringALongFileAndCountsWhatStaysInTheClear) {
    TempDir dir;
    // Long enough that the first file is still in progress when Stop comes.
    const std::string big = dir.Join("a-big");
    WriteFileBytes(big, PatternBytes(std::size_t{96} << 20, 3));
    WriteFileBytes(dir.Join("b-small"), "small");
    WindowDriver window;
    window.SetPassword(L"pw");
    ASSERT_TRUE(StartEncrypt(window, dir.Path()));
    ASSERT_TRUE(WaitUntil([&] {
        return IsWindowVisible(window.Control(StopButton)) && TextOf(window.Control(FileLabel)) == Wide(big);
    }, 30s));
    switch (GetParam()) {
    case StopBy::Button:
        Click(window.Control(StopButton));
        break;
    case StopBy::Escape:
        window.PressKeys({VK_ESCAPE});
        break;
    case StopBy::Mnemonic:
        window.PressKeys({VK_MENU, 'S'});
        break;
    case StopBy::Close:
        PostMessageW(window.Main(), WM_CLOSE, 0, 0);
        break;
    }
    // The strip says so while the file is still in progress.
    const std::wstring saying = GetParam() == StopBy::Close ? L"Closing after this file" : L"Stopping after this file";
    std::wstring line;
    EXPECT_TRUE(WaitUntil([&] {
        line = TextOf(window.Control(CountLabel));
        return StartsWith(line, saying);
    }, 2s)) << Narrow(line);
    if (GetParam() == StopBy::Close) {
        EXPECT_TRUE(window.WaitGone(window.Main(), 60s));
    } else {
        EXPECT_TRUE(WaitUntil(
            [&] { return TextOf(window.Control(FileLabel)).find(L"ended early") != std::wstring::npos; }, 60s));
        EXPECT_EQ(TextOf(window.Control(FileLabel)), L"Encrypt ended early: 1 file was left unencrypted:");
        EXPECT_EQ(TextOf(window.Control(CountLabel)), L"1 not reached: the command was stopped");
    }
    EXPECT_EQ(ReadFileBytes(dir.Join("b-small")), "small");
    EXPECT_EQ(ReadFileBytes(big).substr(0, 16), Signature);
}

INSTANTIATE_TEST_SUITE_P(EveryWay, StopTest,
                         ::testing::Values(StopBy::Button, StopBy::Escape, StopBy::Mnemonic, StopBy::Close));

TEST_F(WindowTest, APasswordSetBetweenTwoFilesCountsFromTheNextCommand) {
    TempDir dir;
    WriteFileBytes(dir.Join("a-big"), PatternBytes(std::size_t{48} << 20, 5));
    WriteFileBytes(dir.Join("b-small"), "small");
    WindowDriver window;
    window.SetPassword(L"old");
    ASSERT_TRUE(StartEncrypt(window, dir.Path()));
    ASSERT_TRUE(WaitUntil([&] { return TextOf(window.Control(FileLabel)) == Wide(dir.Join("a-big")); }, 30s));
    // Clicked during the big file, the dialog opens once it is done,
    // before the small one.
    window.SetPassword(L"new");
    EXPECT_TRUE(WaitUntil([&] { return TextOf(window.Control(FileLabel)).find(L" is done: ") != std::wstring::npos; },
                          60s));
    // Both files are under the old password, the one the command began with.
    EXPECT_EQ(RunCommand(window, TestButton, dir.Path()), L"Test is done: 0 files are encrypted under this password.");
    window.SetPassword(L"old");
    EXPECT_EQ(RunCommand(window, TestButton, dir.Path()), L"Test is done: 2 files are encrypted under this password.");
}

TEST_F(WindowTest, CtrlSSavesWhatTheLogShows) {
    TempDir dir;
    WriteFileBytes(dir.Join("\u00e9t\u00e9.txt"), "summer");
    WindowDriver window;
    window.SetPassword(L"pw");
    RunCommand(window, TestButton, dir.Path());
    const std::string saved = dir.Join("log.txt");
    window.PressKeys({VK_CONTROL, 'S'});
    const HWND dialog = window.WaitForWindow(L"Save Log");
    ASSERT_NE(dialog, nullptr);
    const HWND name = FindChild(dialog, L"Edit");
    ASSERT_NE(name, nullptr);
    const std::wstring path = Wide(saved);
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(window.WaitGone(dialog));
    ASSERT_TRUE(WaitUntil([&] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }));
    std::string expected;
    for (int row = 0; row < window.LogRows(); ++row) {
        expected += Narrow(window.LogRow(row)) + '\n';
    }
    EXPECT_EQ(ReadFileBytes(saved), expected);
    EXPECT_NE(expected.find("Not encrypted file - " + dir.Join("\u00e9t\u00e9.txt")), std::string::npos) << expected;
}

TEST_F(WindowTest, SpeaksGermanUnderAGermanUiLanguage) {
    // The window takes the language the test runs under: CTest runs this one
    // once more, on its own, under German.
    if (PRIMARYLANGID(GetUserDefaultUILanguage()) != LANG_GERMAN) {
        GTEST_SKIP() << "the UI language is not German";
    }
    WindowDriver window;
    ASSERT_NE(window.Main(), nullptr);
    EXPECT_EQ(TextOf(window.Control(PasswordButton)), L"&Passwort");
    EXPECT_EQ(TextOf(window.Control(EncryptButton)), L"&Verschl\u00fcsseln");
    Click(window.Control(PasswordButton));
    const HWND dialog = window.WaitForWindow(L"Passwort eingeben");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(TextOf(GetDlgItem(dialog, ShowPassword)), L"Passwort anzeigen");
    Click(GetDlgItem(dialog, Cancel));
    window.WaitGone(dialog);
}

// Sets the display's DPI for the programs started while it lives, as
// Wine's settings (and Windows' display settings) keep it.
class ScopedDpi {
public:
    explicit ScopedDpi(DWORD dpi) {
        for (const auto& [root, key] : Keys) {
            HKEY handle;
            if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) == ERROR_SUCCESS) {
                RegSetValueExW(handle, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi);
                RegCloseKey(handle);
            }
        }
    }
    ~ScopedDpi() {
        for (const auto& [root, key] : Keys) {
            RegDeleteKeyValueW(root, key, L"LogPixels");
        }
    }
    ScopedDpi(const ScopedDpi&) = delete;
    ScopedDpi& operator=(const ScopedDpi&) = delete;

private:
    const std::pair<HKEY, const wchar_t*> Keys[2] = {
        {HKEY_CURRENT_USER, L"Control Panel\\Desktop"},
        {HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts"},
    };
};

// The control's rectangle in its parent's client coordinates.
RECT PlaceOf(HWND control) {
    RECT box;
    GetWindowRect(control, &box);
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&box), 2);
    return box;
}

TEST_F(WindowTest, AStartAt192DpiFitsTheWorkArea) {
    const ScopedDpi dpi(192);
    WindowDriver window;
    ASSERT_NE(window.Main(), nullptr);
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT frame;
    GetWindowRect(window.Main(), &frame);
    EXPECT_GE(frame.left, work.left);
    EXPECT_GE(frame.top, work.top);
    EXPECT_LE(frame.right, work.right);
    EXPECT_LE(frame.bottom, work.bottom);
    // Every button whole inside the window, and grown with the font.
    RECT client;
    GetClientRect(window.Main(), &client);
    for (int id : {PasswordButton, EncryptButton, DecryptButton, TestButton}) {
        const RECT box = PlaceOf(window.Control(id));
        EXPECT_GE(box.left, 0) << id;
        EXPECT_LE(box.right, client.right) << id;
        EXPECT_LE(box.bottom, client.bottom) << id;
        EXPECT_GE(box.bottom - box.top, 40) << "a button of 14 dialog units at 192 dpi";
    }
    // scripts/screenshot sets this to picture the window at 192 dpi.
    wchar_t picture[MAX_PATH];
    if (GetEnvironmentVariableW(L"VEK_SCREENSHOT_192", picture, MAX_PATH) > 0) {
        EXPECT_TRUE(SaveScreenshot(window.Main(), picture));
    }
}

} // namespace
