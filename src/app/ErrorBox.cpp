#include "ErrorBox.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

ErrorBoxFunction& Box() {
    static ErrorBoxFunction box;
    return box;
}

QString FileLine(const std::string& path) {
    return path.empty() ? QString() : QStringLiteral("\n\nFile: %1").arg(QFile::decodeName(path.c_str()));
}

} // namespace

QString DescribeError(std::exception_ptr error, const std::string& fileInProgress,
                      int systemError) {
    try {
        std::rethrow_exception(error);
    } catch (int) {
        QString text = QStringLiteral("A read or write error stopped the command.") +
                       FileLine(fileInProgress);
        if (systemError != 0) {
            text += QStringLiteral("\nReason: %1").arg(QString::fromLocal8Bit(std::strerror(systemError)));
        }
        return text + QStringLiteral("\n\nFiles handled before it keep their state; the "
                                     "files after it were not touched.");
    } catch (const std::bad_alloc&) {
        return QStringLiteral("There is not enough memory: the file is too large to be held "
                              "in memory at once.") +
               FileLine(fileInProgress);
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what()) + FileLine(fileInProgress);
    } catch (...) {
        return QStringLiteral("An unexpected error stopped the command.") +
               FileLine(fileInProgress);
    }
}

void ShowErrorBox(const QString& text) {
    if (Box()) {
        Box()(text);
        return;
    }
    QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("VEK Encrypt"), text);
}

ErrorBoxFunction SetErrorBox(ErrorBoxFunction box) {
    ErrorBoxFunction previous = std::move(Box());
    Box() = std::move(box);
    return previous;
}
