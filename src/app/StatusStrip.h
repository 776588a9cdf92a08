#pragma once

// The strip below the buttons, as Qt draws it: the file in progress and the
// command's progress with a bar and a Stop button while a command runs,
// what the last command came to after it. What it says comes from the
// StripModel that both windows share.

#include "StripModel.h"

#include <QFrame>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;
class QResizeEvent;

class StatusStrip final : public QFrame {
    Q_OBJECT

public:
    explicit StatusStrip(QWidget* parent);

    QLabel* const FileLabel;  // the file in progress, or the summary's headline
    QProgressBar* const Bar;  // the command's progress
    QLabel* const CountLabel; // files done and the file's step, or the summary's details
    QPushButton* const ButtonStop;

    void Show(const StripView& view);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Fit();
    StripView Shown;
};
