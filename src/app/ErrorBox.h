#pragma once

// The standard error box, through which the window tells the user what
// ended a command or the start-up.

#include <QString>

#include <functional>

// Shows the standard critical message box, or what a test put in its place.
void ShowErrorBox(const QString& text);
using ErrorBoxFunction = std::function<void(const QString& text)>;
// Replaces the box (an empty function restores it); returns the previous one.
ErrorBoxFunction SetErrorBox(ErrorBoxFunction box);
