#include "StatusStrip.h"

#include "DesignScale.h"
#include "QtWording.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>

#include <utility>

StatusStrip::StatusStrip(QWidget* parent)
    : QFrame(parent), FileLabel(new QLabel(this)), Bar(new QProgressBar(this)),
      CountLabel(new QLabel(this)), ButtonStop(new QPushButton(tr("&Stop"), this)) {
    setObjectName(QStringLiteral("StatusStrip"));
    FileLabel->setObjectName(QStringLiteral("FileLabel"));
    Bar->setObjectName(QStringLiteral("Bar"));
    CountLabel->setObjectName(QStringLiteral("CountLabel"));
    ButtonStop->setObjectName(QStringLiteral("ButtonStop"));
    // A screen reader reads each label by what it says, the whole of it
    // where the label shows it cut short.
    setAccessibleName(tr("Status"));
    Bar->setAccessibleName(tr("Progress"));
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
    // What is hidden says nothing: a screen reader finds hidden widgets too,
    // and must not read the last command's file or progress in them.
    Shown = view.Shown ? view : StripView();
    setVisible(Shown.Shown);
    ButtonStop->setVisible(Shown.StopShown);
    ButtonStop->setEnabled(Shown.StopEnabled);
    const bool measured = Shown.Permille >= 0;
    Bar->setVisible(measured);
    Bar->setValue(measured ? Shown.Permille : 0);
    const QString bytes = measured ? FromUtf8(Shown.BarText) : QString();
    Bar->setFormat(bytes);
    Bar->setAccessibleDescription(bytes);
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
    // Told only when it changes: the line changes with every byte count.
    for (const auto& [label, name] : {std::pair{FileLabel, file}, std::pair{CountLabel, line}}) {
        if (label->accessibleName() != name) {
            label->setAccessibleName(name);
        }
    }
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
        // The window's layout asks the strip for its height at each width,
        // not once for all.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        return;
    }
    for (QLabel* label : {FileLabel, CountLabel}) {
        label->setWordWrap(false);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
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
