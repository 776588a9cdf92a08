#pragma once

// The box that asks before a command changes the files of a folder.

#include <QString>

#include <functional>

// Asks with the text under the title; true when the user chose proceed, the
// button named so. Cancel is the default and Esc's answer. A test may put an
// answer of its own in place of the box.
bool ShowConfirmBox(const QString& title, const QString& text, const QString& proceed);
using ConfirmBoxFunction = std::function<bool(const QString& title, const QString& text)>;
// Replaces the box (an empty function restores it); returns the previous one.
ConfirmBoxFunction SetConfirmBox(ConfirmBoxFunction box);
