#pragma once

#include <QDialog>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;

// The "Enter Password" dialog. It only gathers and checks text: the caller
// fills Edit1 and Edit2, runs exec() and, on result 1, reads Edit1. The
// dialog is created once and reused, so its edits and the "Show Password"
// state carry over from one showing to the next.
//
// exec() gives 1 for OK and 2 for Cancel or the close box. Enter and Esc do
// nothing, so a stray key never confirms or drops a half-typed password.
class TForm2 : public QDialog {
    Q_OBJECT

public:
    static constexpr int ResultOk = 1;
    static constexpr int ResultCancel = 2;

    explicit TForm2(QWidget* parent = nullptr);

    // The controls are owned by the dialog; the pointers stay valid for its life.
    QLabel* const Label1;
    QLineEdit* const Edit1;
    QLabel* const Label2;
    QLineEdit* const Edit2;
    QCheckBox* const CheckBox1;
    QPushButton* const Button1;
    QPushButton* const Button2;
    // Under the edits, and shown only while it has something to say: why
    // the text cannot be a password.
    QLabel* const ReasonLabel;

    // OK rule: in verify mode the two texts must match exactly as typed, and
    // in either mode Edit1 must not be empty and must be a text a password
    // may be (no control characters; the reason shows while it is not). A
    // line break that ends an edit's text, as a paste brings it, is taken
    // out of the edit first.
    void Edit1Change();
    // Switches between masked entry with verification and clear entry
    // without it, and judges the texts afresh by the mode's OK rule.
    void CheckBox1Click();
    // Runs on every showing, so text set while hidden is judged at once.
    void FormShow();
    // Readies a new showing: both entries empty and masked, whatever the
    // last showing left, and a hint in the first saying whether a password
    // is set already. A password, once set, is never shown again.
    void PrepareShowing(bool passwordSet);

public slots:
    // The close box ends the dialog through here; it gives the Cancel result.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CentreOnScreen();
};
