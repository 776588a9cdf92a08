#pragma once

// The window and the dialog give their measures in pixels at the default
// 9-point UI font on a 96-dpi screen. A larger font, or a screen with more
// dots per inch where Qt does not scale, multiplies every measure by the same
// factor, so that the look stays and no caption is cut.

#include <QSize>

#include <initializer_list>

class QAbstractButton;
class QWidget;

class DesignScale {
public:
    // Takes the factor from the widget's font.
    explicit DesignScale(const QWidget& widget);

    int operator()(int designPixels) const;
    QSize operator()(QSize designSize) const;

    // One size for a row of buttons or a check box: the scaled design size,
    // or more where a caption needs more (a wide font can outgrow the factor).
    QSize ButtonSize(std::initializer_list<const QAbstractButton*> buttons, QSize designSize) const;

private:
    double Factor;
};
