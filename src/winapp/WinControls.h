#pragma once

// What the Win32 window's parts share: the system's message font at a
// window's DPI, dialog units measured in it, and texts to and from controls.

#include <windows.h>

#include <string>

// The system's message font at dpi; the caller deletes it.
HFONT MessageFont(UINT dpi);
// The message font's face and size in points, for a dialog template.
void MessageFontFace(std::wstring& face, WORD& points);

// Dialog units of a font, as the system measures them for a dialog.
class DialogUnits {
public:
    DialogUnits(HWND window, HFONT font);
    int X(int units) const { return MulDiv(units, BaseX, 4); }
    int Y(int units) const { return MulDiv(units, BaseY, 8); }

private:
    int BaseX = 6;
    int BaseY = 13;
};

std::wstring WindowText(HWND window);
// The DPI of the window's monitor, or the system's where per-monitor DPI is
// not known.
UINT WindowDpi(HWND window);
