#!/usr/bin/env python3
"""Turns the window's translation files into C++ tables for the Win32 window,
so that it speaks the languages the Qt window speaks, from the same files.

Usage: MakeTexts.py OUTPUT.cpp LANGUAGE=FILE.ts...
"""
import sys
import xml.etree.ElementTree as ElementTree


def literal(text):
    # UTF-8 bytes as octal escapes where they are not plain ASCII, so that
    # the table reads the same whatever the compiler takes the source for.
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char == "\\" or char == '"':
            out.append("\\" + char)
        elif char == "\n":
            out.append("\\n")
        elif 32 <= byte < 127:
            out.append(char)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def entries(path):
    root = ElementTree.parse(path).getroot()
    for context in root.iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            source = message.findtext("source")
            translation = message.find("translation")
            if translation is None or translation.get("type") in ("unfinished", "vanished", "obsolete"):
                continue
            if message.get("numerus") == "yes":
                forms = [form.text or "" for form in translation.iter("numerusform")]
            else:
                forms = [translation.text or ""]
            if any(forms):
                yield name, source, forms


def main():
    output, languages = sys.argv[1], sys.argv[2:]
    lines = [
        "// Made by MakeTexts.py from the translation files; do not edit.",
        '#include "WinTexts.h"',
        "",
    ]
    tables = []
    for argument in languages:
        language, path = argument.split("=", 1)
        rows = sorted(entries(path))
        lines.append("static const TranslatedText Texts_%s[] = {" % language)
        for context, source, forms in rows:
            lines.append("    {%s, %s, {%s}}," % (literal(context), literal(source),
                                                   ", ".join(literal(f) for f in forms[:2])))
        lines.append("};")
        tables.append((language, len(rows)))
    lines.append("")
    lines.append("const TranslationTable TranslationTables[] = {")
    for language, count in tables:
        lines.append('    {"%s", Texts_%s, %d},' % (language, language, count))
    lines.append("};")
    lines.append("const std::size_t TranslationTableCount = %d;" % len(tables))
    with open(output, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


main()
