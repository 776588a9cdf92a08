#pragma once

// How an error that ended a command, or the start-up, is told to the user:
// in words, with the file it happened on and the system's reason.

#include <QString>

#include <exception>
#include <functional>
#include <string>

// The text of the box for an exception. fileInProgress may be empty;
// systemError is the errno of the last failed system call, 0 if unknown.
QString DescribeError(std::exception_ptr error, const std::string& fileInProgress,
                      int systemError);

// Shows the standard critical message box, or what a test put in its place.
void ShowErrorBox(const QString& text);
using ErrorBoxFunction = std::function<void(const QString& text)>;
// Replaces the box (an empty function restores it); returns the previous one.
ErrorBoxFunction SetErrorBox(ErrorBoxFunction box);
