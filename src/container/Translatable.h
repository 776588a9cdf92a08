#pragma once

// Marks a text that the window shows translated: Qt's lupdate finds it here,
// and the window looks it up under the context. This library itself uses
// the text as it stands, in English.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif
