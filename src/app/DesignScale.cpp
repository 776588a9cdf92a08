#include "DesignScale.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <algorithm>

namespace {

// The pixel size of the default 9-point font at 96 dpi, the font of the
// design's measures.
constexpr double DesignFontPixels = 12.0;

// What a caption needs: its text, plus the frame, indicator and spacing that
// the style puts around it in a button of any size.
QSize CaptionNeed(const QAbstractButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    if (const auto* push = qobject_cast<const QPushButton*>(&button); push && push->autoDefault()) {
        option.features |= QStyleOptionButton::AutoDefaultButton;
    }
    option.rect = QRect(0, 0, 1000, 1000);
    const QStyle::SubElement contents = qobject_cast<const QCheckBox*>(&button) != nullptr
                                            ? QStyle::SE_CheckBoxContents
                                            : QStyle::SE_PushButtonContents;
    const QRect caption = button.style()->subElementRect(contents, &option, &button);
    return button.fontMetrics().size(Qt::TextShowMnemonic, button.text()) + option.rect.size() -
           caption.size();
}

} // namespace

DesignScale::DesignScale(const QWidget& widget)
    : Factor(std::max(1.0, QFontInfo(widget.font()).pixelSize() / DesignFontPixels)) {}

int DesignScale::operator()(int designPixels) const {
    return qRound(designPixels * Factor);
}

QSize DesignScale::operator()(QSize designSize) const {
    return {(*this)(designSize.width()), (*this)(designSize.height())};
}

QSize DesignScale::ButtonSize(std::initializer_list<const QAbstractButton*> buttons,
                              QSize designSize) const {
    QSize size = (*this)(designSize);
    for (const QAbstractButton* button : buttons) {
        size = size.expandedTo(CaptionNeed(*button));
    }
    return size;
}
