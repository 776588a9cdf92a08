#include "CommandErrors.h"
#include "ErrorBox.h"
#include "ProgramIcon.h"
#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace {

// Anything a handler lets escape ends up here, shown in the standard error
// box; the program goes on.
class VEKApplication final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            ShowErrorBox(QString::fromStdString(DescribeCommandError(std::current_exception(), {})));
            return false;
        }
    }
};

// What vekencrypt says of itself on the command line, before any window:
// it needs no display for that.
const char Usage[] =
    "Usage: vekencrypt [FOLDER]\n"
    "The VEK Encrypt window: encrypt, decrypt or test every file below a folder\n"
    "with one password. FOLDER is offered to the first command the window runs.\n"
    "\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "The manual: man vekencrypt; for the command line, vekcrypt(1).\n";

// The exit status when the arguments ask only for text, else nothing.
std::optional<int> AnswerOnly(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "--version") {
            std::fputs(argument == "--help" ? Usage : "vekencrypt (VEK Encrypt) " VEK_RELEASE_TEXT "\n",
                       stdout);
            return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[]) {
    if (const std::optional<int> status = AnswerOnly(argc, argv)) {
        return *status;
    }
    VEKApplication application(argc, argv);
    // The desktop matches the windows to the desktop entry by this name.
    QGuiApplication::setDesktopFileName(ProgramId());
    QApplication::setWindowIcon(ProgramIcon());
    InstallTranslations(QLocale::system());
    try {
        TForm2 Form2;
        TAA_Main AA_Main(Form2);
        // vekencrypt FOLDER, as the file manager starts it on a folder.
        const QStringList arguments = QCoreApplication::arguments();
        if (arguments.size() > 1) {
            AA_Main.Chooser.StartFolder = arguments.at(1);
        }
        AA_Main.show();
        VEKApplication::exec();
    } catch (...) {
        ShowErrorBox(QString::fromStdString(DescribeCommandError(std::current_exception(), {})));
    }
    return 0;
}
