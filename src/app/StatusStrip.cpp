#include "StatusStrip.h"

#include "DesignScale.h"

#include <QFile>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = KiB * KiB;

// Often enough to see a big file move, seldom enough that thousands of
// small files cost no time in drawing.
constexpr qint64 RefreshMilliseconds = 100;

// A size in the unit that suits it, to the nearest unit, but never 0.
QString InUnit(std::int64_t bytes, std::int64_t unit) {
    return QLocale().toString(std::max<qint64>(1, (bytes + unit / 2) / unit));
}

QString Unit(std::int64_t total) {
    return total >= MiB ? StatusStrip::tr("MiB") : StatusStrip::tr("KiB");
}

} // namespace

QString StepText(FileStep step, std::int64_t done, std::int64_t total) {
    const std::int64_t unit = total >= MiB ? MiB : KiB;
    const QString whole = InUnit(total, unit) + QLatin1Char(' ') + Unit(total);
    switch (step) {
    case FileStep::Reading:
        return StatusStrip::tr("reading %1 of %2").arg(QLocale().toString(done / unit), whole);
    case FileStep::Checking:
        return StatusStrip::tr("checking %1").arg(whole);
    case FileStep::Enciphering:
        return StatusStrip::tr("enciphering %1").arg(whole);
    case FileStep::Deciphering:
        return StatusStrip::tr("deciphering %1").arg(whole);
    case FileStep::Writing:
        break;
    }
    return StatusStrip::tr("writing to disk");
}

StatusStrip::StatusStrip(QWidget* parent)
    : QFrame(parent), FileLabel(new QLabel(this)), CountLabel(new QLabel(this)),
      ButtonStop(new QPushButton(tr("&Stop"), this)) {
    setObjectName(QStringLiteral("StatusStrip"));
    FileLabel->setObjectName(QStringLiteral("FileLabel"));
    CountLabel->setObjectName(QStringLiteral("CountLabel"));
    ButtonStop->setObjectName(QStringLiteral("ButtonStop"));
    setFrameShape(QFrame::StyledPanel);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The labels give way to the window's width; the full path is elided.
    for (QLabel* label : {FileLabel, CountLabel}) {
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        label->setTextFormat(Qt::PlainText);
    }
    ButtonStop->setAutoDefault(false);
    // The window is busy, the button is not.
    ButtonStop->setCursor(Qt::ArrowCursor);

    const DesignScale scale(*this);
    ButtonStop->setFixedSize(scale.ButtonSize({ButtonStop}, {65, 25}));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(scale(8), scale(4), scale(8), scale(4));
    grid->setHorizontalSpacing(scale(8));
    grid->setVerticalSpacing(0);
    grid->addWidget(FileLabel, 0, 0);
    grid->addWidget(ButtonStop, 0, 1);
    grid->addWidget(CountLabel, 1, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    hide();
}

void StatusStrip::Counting(const std::string& folder) {
    Summary.clear();
    ButtonStop->show();
    CountingFiles = true;
    Stop = Ending::No;
    ButtonStop->setEnabled(true);
    Path = QFile::decodeName(QByteArray::fromStdString(ShownPath(folder)));
    Step = -1;
    show();
    Show();
}

void StatusStrip::WalkStarted() {
    Summary.clear();
    ButtonStop->show();
    CountingFiles = false;
    Stop = Ending::No;
    ButtonStop->setEnabled(true);
    Path.clear();
    FilesDone = 0;
    Step = -1;
    show();
    Show();
    // The first file shows at once.
    Shown.invalidate();
}

void StatusStrip::Resume() {
    CountingFiles = false;
    Stop = Ending::No;
    ButtonStop->setEnabled(true);
    Show();
}

void StatusStrip::FileStarted(const std::string& path, std::uint64_t filesDone) {
    Path = QFile::decodeName(QByteArray::fromStdString(ShownPath(path)));
    FilesDone = filesDone;
    Step = -1;
    Refresh();
}

void StatusStrip::Stopping(bool closing) {
    Stop = closing ? Ending::Closing : Ending::Stopping;
    ButtonStop->setEnabled(false);
    Show();
}

void StatusStrip::Refresh() {
    if (Shown.isValid() && !Shown.hasExpired(RefreshMilliseconds)) {
        return;
    }
    Show();
}

void StatusStrip::Finish() {
    Summary.clear();
    hide();
    CountingFiles = false;
    Stop = Ending::No;
    ButtonStop->setEnabled(true);
    Path.clear();
    Step = -1;
}

void StatusStrip::ShowSummary(const QString& headline, const QString& details) {
    Summary = headline;
    SummaryDetails = details;
    ButtonStop->hide();
    show();
    Show();
}

void StatusStrip::FileAt(FileStep step, std::int64_t done, std::int64_t total) {
    Done = done;
    Total = total;
    Step = static_cast<int>(step);
}

void StatusStrip::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    Show();
}

void StatusStrip::Show() {
    Shown.start();
    if (!Summary.isEmpty()) {
        FileLabel->setText(
            FileLabel->fontMetrics().elidedText(Summary, Qt::ElideRight, FileLabel->width()));
        FileLabel->setToolTip(Summary);
        CountLabel->setText(CountLabel->fontMetrics().elidedText(SummaryDetails, Qt::ElideRight,
                                                                 CountLabel->width()));
        CountLabel->setToolTip(SummaryDetails);
        return;
    }
    // Once a stop is asked for, saying so matters more than the count.
    QStringList parts;
    if (Stop != Ending::No) {
        parts << (Stop == Ending::Closing ? tr("Closing after this file")
                                          : tr("Stopping after this file"));
    } else if (CountingFiles) {
        parts << tr("Counting the files");
    } else {
        parts << (FilesDone == 1 ? tr("1 file done")
                                 : tr("%1 files done")
                                       .arg(QLocale().toString(static_cast<qulonglong>(FilesDone))));
    }
    const int step = Step;
    if (!CountingFiles && step >= 0 && !Path.isEmpty()) {
        parts << StepText(static_cast<FileStep>(step), Done, Total);
    }
    const QString line = parts.join(QStringLiteral(" \u00b7 "));
    const QString file =
        FileLabel->fontMetrics().elidedText(Path, Qt::ElideMiddle, FileLabel->width());
    if (FileLabel->text() != file) {
        FileLabel->setText(file);
        FileLabel->setToolTip(Path);
    }
    const QString count =
        CountLabel->fontMetrics().elidedText(line, Qt::ElideRight, CountLabel->width());
    if (CountLabel->text() != count) {
        CountLabel->setText(count);
    }
}
