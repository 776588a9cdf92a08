/*
 * Finds the DPI, the message font and the text of windows through Win32 calls. Font sizes come
 * from the system's non-client metrics, which count at the system DPI, so WindowDpi with a null
 * window is the base they are scaled from. DialogUnits measures a font once, when built, and keeps
 * the two bases its conversions use.
 */
#include "WinControls.h"

UINT WindowDpi(HWND window) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    // Looked up once at run time, since older Windows has no GetDpiForWindow. Without it, for a
    // null window or on a zero result, the screen's DPI is used.
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow != nullptr && window != nullptr) {
        if (const UINT dpi = getDpiForWindow(window)) {
            return dpi;
        }
    }
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return static_cast<UINT>(dpi);
}

namespace {

NONCLIENTMETRICSW Metrics() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    return metrics;
}

} // namespace

HFONT MessageFont(UINT dpi) {
    LOGFONTW font = Metrics().lfMessageFont;
    // The metrics are the system DPI's; a window on another monitor scales.
    font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), static_cast<int>(WindowDpi(nullptr)));
    return CreateFontIndirectW(&font);
}

void MessageFontFace(std::wstring& face, WORD& points) {
    const LOGFONTW font = Metrics().lfMessageFont;
    face = font.lfFaceName;
    const int height = font.lfHeight < 0 ? -font.lfHeight : font.lfHeight;
    // At a system DPI of 96, a height of -12 gives 12 * 72 / 96 = 9 points.
    points = static_cast<WORD>(MulDiv(height, 72, static_cast<int>(WindowDpi(nullptr))));
}

DialogUnits::DialogUnits(HWND window, HFONT font) {
    const HDC dc = GetDC(window);
    const HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics;
    SIZE size;
    // As the dialog manager measures its font: the average width of the
    // Latin letters, and the font's height.
    if (GetTextMetricsW(dc, &metrics) &&
        GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &size)) {
        // The sample has 52 letters, so cx / 26 is twice their average width, and the added 1
        // rounds the half up: 338 gives 13, then 7. If measuring fails, the default bases stay.
        BaseX = (size.cx / 26 + 1) / 2;
        BaseY = metrics.tmHeight;
    }
    SelectObject(dc, old);
    ReleaseDC(window, dc);
}

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    // The buffer had room for the terminating null; this cuts it to the characters really copied.
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
    return text;
}
