#include "CommandErrors.h"
#include "ErrorBox.h"
#include "ProgramIcon.h"
#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>

#include <exception>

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

} // namespace

int main(int argc, char* argv[]) {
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
