#!/usr/bin/python3
"""The window as a screen reader meets it: over AT-SPI, with the real
program on an X server, driven through the accessibility tree alone.

Usage: ScreenReaderTest.py VEKENCRYPT, on a session bus of its own
(dbus-run-session) and an X display (xvfb-run). Exits 77, saying why, where
AT-SPI cannot start.

It checks the names, roles and relations of the controls, the progress bar
and its value while a big file is enciphered, that a question asked then is
answered at once, that Stop pressed then says so at once, and that the
hidden parts of the strip say nothing after the run.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

SKIP = 77

# The big file: long enough to be asked about many times while it is
# enciphered, on a fast machine too. Sparse, so that making it costs nothing.
BIG_FILE_SIZE = 512 << 20
# A question answered while the file is in progress, the median of several.
ANSWER_WITHIN = 0.100
SAMPLES_WANTED = 9
SAMPLES_NEEDED = 5
# What the strip's line says of a file in progress.
FILE_STEPS = ("reading", "enciphering", "writing")
# Roles whose every widget needs a name a screen reader can say.
NAMED_ROLES = {"push button", "text", "password text", "label", "progress bar",
               "check box", "status bar", "frame", "dialog", "alert"}


def skip(reason):
    print("SKIP: AT-SPI cannot start here: " + reason)
    sys.exit(SKIP)


try:
    import dbus
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    import pyatspi
except (ImportError, ValueError) as error:
    skip("no pyatspi (%s)" % error)

if not os.environ.get("DISPLAY"):
    skip("no X display")


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)
    return condition


def wait_for(find, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = find()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError("never appeared: " + what)


def showing(item):
    return item.getState().contains(pyatspi.STATE_SHOWING)


def descendants(root, role=None, name=None):
    return pyatspi.findAllDescendants(
        root, lambda item: (role is None or item.getRoleName() == role) and
        (name is None or item.name == name))


def press(item):
    action = item.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("Press"))


def shown_window(application, role, name):
    return wait_for(lambda: next((window for window in application
                                  if window.getRoleName() == role and window.name == name
                                  and showing(window)), None),
                    "%s %r" % (role, name))


def unnamed(root):
    return ["%s in %s" % (item.getRoleName(), root.name)
            for item in [root] + descendants(root)
            if item.getRoleName() in NAMED_ROLES and showing(item) and not item.name]


def enable_accessibility():
    # As a screen reader does when it starts: the desktop's switch, which Qt
    # watches.
    try:
        bus = dbus.SessionBus()
        status = dbus.Interface(bus.get_object("org.a11y.Bus", "/org/a11y/bus"),
                                "org.freedesktop.DBus.Properties")
        status.Set("org.a11y.Status", "IsEnabled", dbus.Boolean(True))
    except dbus.exceptions.DBusException as error:
        skip("no accessibility bus (%s)" % error.get_dbus_message())
    try:
        pyatspi.Registry.getDesktop(0).childCount
    except Exception as error:
        skip("no accessibility registry (%s)" % error)


def start_window(program, folder, home):
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       QT_QPA_PLATFORM="xcb", LC_ALL="C.UTF-8", LANGUAGE="")
    window = subprocess.Popen([program, folder], env=environment)
    try:
        application = wait_for(
            lambda: next((item for item in pyatspi.Registry.getDesktop(0)
                          if item is not None and item.get_process_id() == window.pid), None),
            "the program on the accessibility bus")
    except AssertionError:
        window.kill()
        raise
    # Every question goes to the program, none is answered from a cache.
    application.set_cache_mask(Atspi.Cache.NONE)
    return window, application


def check_window(frame):
    check(frame.getRoleName() == "frame", "the main window is a %s, not a frame" % frame.getRoleName())
    check(not unnamed(frame), "controls without a name: %s" % unnamed(frame))
    logs = descendants(frame, "text", "Log")
    check(len(logs) == 1, "the log is not a text named Log")
    strips = descendants(frame, "status bar", "Status")
    check(len(strips) == 1, "the strip is not a status bar named Status")
    return strips[0] if strips else None


def set_password(application, frame, password):
    press(descendants(frame, "push button", "Password")[0])
    dialog = shown_window(application, "dialog", "Enter Password")
    check(not unnamed(dialog), "controls without a name: %s" % unnamed(dialog))
    edits = descendants(dialog, "password text")
    check([edit.name for edit in edits] == ["Enter Password", "Verify Password"],
          "the password entries are named %s" % [edit.name for edit in edits])
    for edit in edits:
        labels = [relation.getTarget(0) for relation in edit.getRelationSet()
                  if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        check([label.getRoleName() for label in labels] == ["label"] and
              labels[0].name == edit.name,
              "the entry %r is not labelled by its label" % edit.name)
        edit.queryEditableText().setTextContents(password)
    press(descendants(dialog, "push button", "OK")[0])
    wait_for(lambda: not showing(dialog), "the password dialog closing")


def encrypt(application, frame):
    press(wait_for(lambda: next((button for button in descendants(frame, "push button", "Encrypt")
                                 if button.getState().contains(pyatspi.STATE_ENABLED)), None),
                   "Encrypt enabled"))
    # The chooser opens at the folder given on the command line.
    press(descendants(shown_window(application, "dialog", "Encrypt folder"), "push button", "Choose")[0])
    press(descendants(shown_window(application, "alert", "Encrypt folder"), "push button", "Encrypt")[0])


def watch_the_big_file(strip):
    """Asks, again and again while the file is enciphered, what the strip
    says; returns how long the answers took."""
    bar = descendants(strip, "progress bar")[0]
    check(bar.name == "Progress", "the progress bar is named %r" % bar.name)
    headline, line = descendants(strip, "label")
    answers = []
    values = []
    deadline = time.monotonic() + 120
    while (time.monotonic() < deadline and len(answers) < SAMPLES_WANTED and
           not headline.name.startswith("Encrypt")):
        asked = time.monotonic()
        said = line.name
        answered = time.monotonic()
        if any(step in said for step in FILE_STEPS):
            answers.append(answered - asked)
            value = bar.queryValue()
            values.append((value.minimumValue, value.currentValue, value.maximumValue,
                           bar.description))
        time.sleep(0.05)
    check(len(answers) >= SAMPLES_NEEDED,
          "only %d questions were answered while the file was in progress" % len(answers))
    check(any(low < value < high and " of " in text and text.endswith("MiB")
              for low, value, high, text in values),
          "the progress bar never measured the file: %s" % values[:3])
    return answers


def stop(strip):
    """Presses Stop while the big file is still in progress: the strip says
    at once that the command stops after it."""
    headline, line = descendants(strip, "label")
    press(descendants(strip, "push button", "Stop")[0])
    said = wait_for(lambda: line.name.startswith("Stopping after this file") or
                    headline.name.startswith("Encrypt"), "the strip's answer to Stop", timeout=2)
    check(line.name.startswith("Stopping after this file"),
          "Stop was pressed in the file, and the strip said %r, then %r" %
          (said, headline.name))


def check_nothing_stale(strip):
    # The file after the big one was never reached.
    wait_for(lambda: descendants(strip, "label")[0].name.startswith("Encrypt ended early"),
             "the summary")
    for item in descendants(strip):
        if showing(item) or item.getRoleName() not in ("label", "progress bar"):
            continue
        said = item.description if item.getRoleName() == "progress bar" else item.name
        check(not said, "the hidden %s still says %r" % (item.getRoleName(), said))
        if item.getRoleName() == "progress bar":
            value = item.queryValue()
            check(value.currentValue == value.minimumValue,
                  "the hidden progress bar still stands at %s" % value.currentValue)


def main():
    program = sys.argv[1]
    enable_accessibility()
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "big.bin"), "wb") as big:
            big.truncate(BIG_FILE_SIZE)
        os.mkdir(os.path.join(folder, "later"))
        with open(os.path.join(folder, "later", "notes.txt"), "w") as later:
            later.write("never reached")
        window, application = start_window(program, folder, home)
        try:
            frame = shown_window(application, "frame", "VEK Encrypt")
            strip = check_window(frame)
            set_password(application, frame, "Secret-42")
            encrypt(application, frame)
            answers = watch_the_big_file(strip)
            if answers:
                median = statistics.median(answers)
                print("%d questions during the file: median %.1f ms, longest %.1f ms" %
                      (len(answers), median * 1000, max(answers) * 1000))
                check(median < ANSWER_WITHIN,
                      "a question during the file took %.0f ms" % (median * 1000))
            stop(strip)
            check_nothing_stale(strip)
        finally:
            window.kill()
            window.wait()
    if failures:
        sys.exit(1)
    print("The window reads aloud.")


if __name__ == "__main__":
    main()
