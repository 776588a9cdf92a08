#include "StatusStrip.h"

#include "DesignScale.h"
#include "QtWording.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>

StatusStrip::StatusStrip(QWidget* parent)
    : QFrame(parent), FileLabel(new QLabel(this)), Bar(new QProgressBar(this)),
      CountLabel(new QLabel(this)), ButtonStop(new QPushButton(tr("&Stop"), this)) {
    setObjectName(QStringLiteral("StatusStrip"));
    FileLabel->setObjectName(QStringLiteral("FileLabel"));
    Bar->setObjectName(QStringLiteral("Bar"));
    CountLabel->setObjectName(QStringLiteral("CountLabel"));
    ButtonStop->setObjectName(QStringLiteral("ButtonStop"));
    FileLabel->setAccessibleName(tr("File in progress"));
    Bar->setAccessibleName(tr("Progress"));
    CountLabel->setAccessibleName(tr("Progress of the command"));
    setFrameShape(QFrame::StyledPanel);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The labels give way to the window's width: during a command the path
    // is elided, and a summary wraps.
    for (QLabel* label : {FileLabel, CountLabel}) {
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        label->setTextFormat(Qt::PlainText);
    }
    Bar->setRange(0, 1000);
    Bar->setTextVisible(true);
    ButtonStop->setAutoDefault(false);
    // The window is busy, the button is not.
    ButtonStop->setCursor(Qt::ArrowCursor);

    const DesignScale scale(*this);
    ButtonStop->setFixedSize(scale.ButtonSize({ButtonStop}, {65, 25}));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(scale(8), scale(4), scale(8), scale(4));
    grid->setHorizontalSpacing(scale(8));
    grid->setVerticalSpacing(scale(2));
    grid->addWidget(FileLabel, 0, 0);
    grid->addWidget(ButtonStop, 0, 1);
    grid->addWidget(Bar, 1, 0, 1, 2);
    grid->addWidget(CountLabel, 2, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    hide();
}

void StatusStrip::Show(const StripView& view) {
    Shown = view;
    setVisible(view.Shown);
    ButtonStop->setVisible(view.StopShown);
    ButtonStop->setEnabled(view.StopEnabled);
    Bar->setVisible(view.Permille >= 0);
    if (view.Permille >= 0) {
        Bar->setValue(view.Permille);
        Bar->setFormat(FromUtf8(view.BarText));
        Bar->setAccessibleDescription(FromUtf8(view.BarText));
    }
    Fit();
}

void StatusStrip::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    Fit();
}

void StatusStrip::Fit() {
    const QString file = FromUtf8(Shown.File);
    const QString line = FromUtf8(Shown.Line);
    FileLabel->setToolTip(file);
    CountLabel->setToolTip(line);
    FileLabel->setAccessibleDescription(file);
    CountLabel->setAccessibleDescription(line);
    if (Shown.Summary) {
        // A summary is read whole: it wraps to the width, and the strip
        // grows to hold it.
        for (QLabel* label : {FileLabel, CountLabel}) {
            label->setWordWrap(true);
            label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
        }
        FileLabel->setText(file);
        CountLabel->setText(line);
        CountLabel->setVisible(!line.isEmpty());
        return;
    }
    for (QLabel* label : {FileLabel, CountLabel}) {
        label->setWordWrap(false);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    CountLabel->setVisible(true);
    const QString shownFile =
        FileLabel->fontMetrics().elidedText(file, Qt::ElideMiddle, FileLabel->width());
    if (FileLabel->text() != shownFile) {
        FileLabel->setText(shownFile);
    }
    const QString count =
        CountLabel->fontMetrics().elidedText(line, Qt::ElideRight, CountLabel->width());
    if (CountLabel->text() != count) {
        CountLabel->setText(count);
    }
}
