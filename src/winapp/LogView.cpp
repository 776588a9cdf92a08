/*
 * Keeps log lines as wide strings and feeds them to a list control that stores no text of its own.
 * AppendLine only converts and stores a line; Flush then measures the new ones, raises the
 * control's item count and widens its single column. The control asks for text as it draws, and
 * Fill answers from Lines. Shown marks how many lines the control has been told about, so Lines
 * may run ahead of it between flushes. Create must run before the methods that use View.
 */
#include "LogView.h"

#include "WinTexts.h"

#include <commctrl.h>

#include <algorithm>

void LogView::Create(HWND parent, int id, const std::wstring& name) {
    View = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, name.c_str(),
                           WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | LVS_REPORT |
                               LVS_OWNERDATA | LVS_NOCOLUMNHEADER | LVS_SHOWSELALWAYS,
                           0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
    ListView_SetExtendedListViewStyle(View, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    LVCOLUMNW column{};
    column.mask = LVCF_WIDTH;
    column.cx = 100;
    ListView_InsertColumn(View, 0, &column);
}

void LogView::AppendLine(const std::string& line) {
    Lines.push_back(WideFromUtf8(line));
}

void LogView::Flush() {
    if (Shown == Lines.size()) {
        return;
    }
    // Follows the end only when the end is in view.
    const int count = ListView_GetItemCount(View);
    // Taken before the item count grows: with 100 rows and 20 to a page, top row 80 counts as the
    // end, 79 does not.
    const int top = ListView_GetTopIndex(View);
    const int page = ListView_GetCountPerPage(View);
    const bool atEnd = count == 0 || top + page >= count;
    // The column is as wide as the widest line, so a long path scrolls
    // sideways rather than being cut off.
    const HDC dc = GetDC(View);
    // Text is measured in the font the view draws with, as a device context from GetDC starts with
    // another one selected.
    const HGDIOBJ old = SelectObject(dc, Font != nullptr ? Font : GetStockObject(DEFAULT_GUI_FONT));
    for (std::size_t i = Shown; i < Lines.size(); ++i) {
        SIZE size{};
        GetTextExtentPoint32W(dc, Lines[i].c_str(), static_cast<int>(Lines[i].size()), &size);
        if (size.cx + 16 > Widest) {
            Widest = size.cx + 16;
        }
    }
    SelectObject(dc, old);
    ReleaseDC(View, dc);
    Shown = Lines.size();
    // These flags spare rows already drawn a repaint and hold the scroll position, leaving any
    // move to EnsureVisible below.
    ListView_SetItemCountEx(View, static_cast<int>(Shown), LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
    RECT client;
    GetClientRect(View, &client);
    ListView_SetColumnWidth(View, 0, std::max<int>(Widest, client.right));
    if (atEnd) {
        ListView_EnsureVisible(View, static_cast<int>(Shown) - 1, FALSE);
    }
}

void LogView::Fill(NMLVDISPINFOW& info) const {
    const auto row = static_cast<std::size_t>(info.item.iItem);
    if ((info.item.mask & LVIF_TEXT) != 0 && row < Lines.size() && info.item.cchTextMax > 0) {
        const std::wstring& line = Lines[row];
        // One place is kept for the terminator: a buffer of 260 takes at most 259 characters.
        const std::size_t length = std::min<std::size_t>(line.size(), static_cast<std::size_t>(info.item.cchTextMax) - 1);
        line.copy(info.item.pszText, length);
        info.item.pszText[length] = L'\0';
    }
}

void LogView::Resize(int width) {
    ListView_SetColumnWidth(View, 0, std::max(Widest, width));
}

void LogView::SetFont(HFONT font) {
    Font = font;
    SendMessageW(View, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

std::string LogView::Text() const {
    std::string text;
    for (const std::wstring& line : Lines) {
        text += Utf8FromWide(line) + '\n';
    }
    return text;
}

std::wstring LogView::Selection() const {
    std::wstring text;
    int row = ListView_GetNextItem(View, -1, LVNI_SELECTED);
    const bool all = row < 0;
    for (std::size_t i = all ? 0 : static_cast<std::size_t>(row); i < Shown;) {
        text += Lines[i] + L"\r\n";
        if (all) {
            ++i;
        } else {
            // The search starts after row i, so selected rows come in ascending order, once each.
            row = ListView_GetNextItem(View, static_cast<int>(i), LVNI_SELECTED);
            if (row < 0) {
                break;
            }
            i = static_cast<std::size_t>(row);
        }
    }
    return text;
}

void LogView::SelectAll() {
    // Index -1 applies the state to every item.
    ListView_SetItemState(View, -1, LVIS_SELECTED, LVIS_SELECTED);
}
