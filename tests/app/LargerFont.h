#pragma once

// Helpers of the tests that lay the window and the dialog out at larger fonts.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

// Scales the application's font, and widens its letters by a percentage, for
// as long as it lives; widgets made meanwhile take that font, as they would
// from a desktop setting.
class ScopedFontScale {
public:
    ScopedFontScale(double scale, int letterSpacingPercent) : Normal(QApplication::font()) {
        QFont larger = Normal;
        larger.setPointSizeF(Normal.pointSizeF() * scale);
        larger.setLetterSpacing(QFont::PercentageSpacing, letterSpacingPercent);
        QApplication::setFont(larger);
    }
    ~ScopedFontScale() { QApplication::setFont(Normal); }
    ScopedFontScale(const ScopedFontScale&) = delete;
    ScopedFontScale& operator=(const ScopedFontScale&) = delete;

private:
    QFont Normal;
};

// The style draws a caption into its contents rectangle and cuts off what
// does not fit. Empty when the caption fits, else what is wrong.
inline QString CaptionCut(const QAbstractButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    const auto* push = qobject_cast<const QPushButton*>(&button);
    if (push != nullptr && push->autoDefault()) {
        option.features |= QStyleOptionButton::AutoDefaultButton;
    }
    const QStyle::SubElement element =
        push != nullptr ? QStyle::SE_PushButtonContents : QStyle::SE_CheckBoxContents;
    const QRect contents = button.style()->subElementRect(element, &option, &button);
    const QSize text = button.fontMetrics().size(Qt::TextShowMnemonic, button.text());
    if (text.width() <= contents.width() && text.height() <= contents.height()) {
        return {};
    }
    return QStringLiteral("%1: caption %2x%3 in %4x%5")
        .arg(button.objectName())
        .arg(text.width())
        .arg(text.height())
        .arg(contents.width())
        .arg(contents.height());
}

// A summary label shows its whole text, the tooltip's, wrapped to its width
// and with the height the wrapped lines need. Empty when it does, else what
// is cut off.
inline QString SummaryCut(const QLabel& label) {
    if (!label.isVisible()) {
        return label.objectName() + QStringLiteral(" is hidden");
    }
    if (label.text() != label.toolTip()) {
        return QStringLiteral("%1 shows \"%2\" of \"%3\"")
            .arg(label.objectName(), label.text(), label.toolTip());
    }
    const int needed = label.heightForWidth(label.width());
    if (!label.wordWrap() || needed > label.height()) {
        return QStringLiteral("%1 needs %2 pixels of height at width %3, has %4")
            .arg(label.objectName())
            .arg(needed)
            .arg(label.width())
            .arg(label.height());
    }
    // And the window shows all of the label: no part lies below its edge.
    const QWidget& window = *label.window();
    const QRect shown(label.mapTo(&window, QPoint(0, 0)), label.size());
    if (!window.rect().contains(shown)) {
        return QStringLiteral("%1 lies at %2,%3 %4x%5, outside the window's %6x%7")
            .arg(label.objectName())
            .arg(shown.x())
            .arg(shown.y())
            .arg(shown.width())
            .arg(shown.height())
            .arg(window.width())
            .arg(window.height());
    }
    return {};
}
