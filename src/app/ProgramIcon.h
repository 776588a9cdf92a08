#pragma once

#include <QIcon>
#include <QString>

// The name under which the desktop knows the program: its desktop entry,
// its metainfo and its icon.
QString ProgramId();

// The icon of every window: the icon theme's for the program's name, else
// the copy built into the program, so that a build that is not installed
// shows it too.
QIcon ProgramIcon();
