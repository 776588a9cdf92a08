#include "ConfirmBox.h"
#include "QtWording.h"
#include "TestFiles.h"
#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"
#include "WindowTexts.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QKeySequence>
#include <QLabel>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <memory>

// The Alt keys of every window, dialog and box, in every language the
// program speaks. Within one window no two controls share a key; and a key
// means the same control in every language, so that a hand used to Alt+E
// for Encrypt never decrypts on a desktop set to another language.
class MnemonicTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void EachKeyMeansOneControlInEveryLanguage();

private:
    // A control as a key reaches it: the window it is in, what it is in
    // every language, and its caption in this one.
    struct Control {
        QString Window;
        QString Id;
        QString Caption;
    };
    QList<Control> ControlsIn(const QLocale& language);

    std::unique_ptr<TempDir> settings;
};

namespace {

// The languages the program carries, by its translations built in.
QList<QLocale> Languages() {
    QList<QLocale> languages;
    for (const QString& file :
         QDir(QStringLiteral(":/i18n")).entryList({QStringLiteral("vekencrypt_*.qm")})) {
        languages << QLocale(file.section(QLatin1Char('_'), 1).section(QLatin1Char('.'), 0, 0));
    }
    return languages;
}

// The buttons and the labels that lead to an entry, each by its object name.
QList<QWidget*> Captioned(QWidget& window) {
    QList<QWidget*> captioned;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        captioned << button;
    }
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->buddy() != nullptr) {
            captioned << label;
        }
    }
    return captioned;
}

QString CaptionOf(const QWidget& widget) {
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
        return button->text();
    }
    return static_cast<const QLabel&>(widget).text();
}

// The box a question opens, as the window opens it: its buttons by what
// they do.
QList<QPair<QString, QString>> BoxButtons(const Question& question) {
    QList<QPair<QString, QString>> buttons;
    QTimer::singleShot(0, [&buttons] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box != nullptr);
        for (QAbstractButton* button : box->buttons()) {
            buttons.append({QString::number(box->buttonRole(button)), button->text()});
        }
        box->reject();
    });
    ShowConfirmBox(FromUtf8(question.Title), FromUtf8(question.Text), FromUtf8(question.Proceed));
    return buttons;
}

} // namespace

void MnemonicTest::init() {
    settings = std::make_unique<TempDir>();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(settings->Path()));
}

void MnemonicTest::cleanup() {
    InstallTranslations(QLocale(QLocale::English));
    settings.reset();
}

QList<MnemonicTest::Control> MnemonicTest::ControlsIn(const QLocale& language) {
    InstallTranslations(language);
    QList<Control> controls;
    TForm2 dialog;
    TAA_Main window(dialog);
    window.show();
    const QList<QPair<QString, QWidget*>> windows{{QStringLiteral("main window"), &window},
                                                  {QStringLiteral("password dialog"), &dialog}};
    for (const auto& [name, widget] : windows) {
        for (QWidget* captioned : Captioned(*widget)) {
            controls.append({name, captioned->objectName(), CaptionOf(*captioned)});
        }
    }

    // The log's menu, with Qt's own entries beside the window's.
    QTimer::singleShot(0, [&controls] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu != nullptr);
        for (const QAction* action : menu->actions()) {
            if (!action->isSeparator()) {
                controls.append({QStringLiteral("log menu"), action->objectName(), action->text()});
            }
        }
        menu->close();
    });
    emit window.Memo1->customContextMenuRequested(QPoint(4, 4));

    const QtWording words;
    const std::string folder = settings->Path();
    const std::vector<std::string> unsettled{settings->Join("notes.txt")};
    const QList<QPair<QString, Question>> boxes{
        {QStringLiteral("Encrypt box"),
         Confirmation(words, FolderCommand::Encrypt, folder, FolderSummary())},
        {QStringLiteral("Decrypt box"),
         Confirmation(words, FolderCommand::Decrypt, folder, FolderSummary())},
        {QStringLiteral("put-back box"), PutBackQuestion(words, folder, unsettled)},
        {QStringLiteral("discard box"), DiscardQuestion(words, folder, unsettled)}};
    for (const auto& [name, question] : boxes) {
        for (const auto& [role, caption] : BoxButtons(question)) {
            controls.append({name, role, caption});
        }
    }
    return controls;
}

void MnemonicTest::EachKeyMeansOneControlInEveryLanguage() {
    const QList<QLocale> languages = Languages();
    QVERIFY2(languages.size() >= 2, "the program speaks more languages than one");

    QStringList collisions;
    // Per window and key, the control it reaches and in which language.
    QMap<QPair<QString, QString>, QPair<QString, QString>> meaning;
    int keys = 0;
    for (const QLocale& language : languages) {
        const QList<Control> controls = ControlsIn(language);
        QMap<QPair<QString, QString>, QString> taken;
        for (const Control& control : controls) {
            const QString key = QKeySequence::mnemonic(control.Caption).toString();
            if (key.isEmpty()) {
                continue;
            }
            ++keys;
            const QPair<QString, QString> place{control.Window, key};
            const QString said = QStringLiteral("\"%1\"").arg(control.Caption);
            if (taken.contains(place)) {
                collisions << QStringLiteral("%1, %2: %3 is both %4 and %5")
                                  .arg(language.name(), control.Window, key, taken[place], said);
            }
            taken[place] = said;
            if (!meaning.contains(place)) {
                meaning[place] = {control.Id, language.name() + QLatin1Char(' ') + said};
            } else if (meaning[place].first != control.Id) {
                collisions << QStringLiteral("%1: %2 is %3, and in %4 %5")
                                  .arg(control.Window, key, meaning[place].second, language.name(),
                                       said);
            }
        }
    }
    // The window's own buttons and the boxes' in every language, at least.
    QVERIFY(keys >= 10 * languages.size());
    QVERIFY2(collisions.isEmpty(), qPrintable(collisions.join(QLatin1Char('\n'))));
}

QTEST_MAIN(MnemonicTest)

#include "MnemonicTest.moc"
