#!/usr/bin/env python3
"""Runs a program at a terminal of its own, as a user at a console does, and
answers its prompts.

Usage: console_session.py [--expect TEXT | --type TEXT]... -- COMMAND [ARG]...

The steps run in order. --expect waits until the terminal shows TEXT and the
program reads keys one by one (Wine's console switches the terminal to raw
mode for that; a key typed before then would be echoed by the terminal
itself). --type types TEXT as it stands: give Enter as a carriage return
and Ctrl-C as the byte 3 (bash: $'\\r', $'\\x03').

Prints what the terminal showed as plain text, its escape sequences taken
out, and exits with the program's status; with 124 when a wait or the
program's end took longer than the time limit.
"""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time

TIME_LIMIT = 60  # seconds, for each wait and for the end


def plain(screen):
    """The text of what the terminal got: a cursor moved right stands for
    spaces, every other control sequence and carriage return goes."""
    screen = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), screen)
    screen = re.sub(rb"\x1b\][^\x07]*\x07", b"", screen)
    screen = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", screen)
    return screen.replace(b"\r", b"")


def main():
    arguments = sys.argv[1:]
    split = arguments.index("--")
    steps, command = arguments[:split], arguments[split + 1 :]
    pid, terminal = pty.fork()
    if pid == 0:
        os.environ["LANG"] = "C.UTF-8"
        os.execvp(command[0], command)
    # Wide enough that no line of the program's wraps.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))

    screen = b""

    def read(timeout):
        nonlocal screen
        ready, _, _ = select.select([terminal], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(terminal, 4096)
        except OSError:  # the program and its console are gone
            return False
        screen += data
        return bool(data)

    def give_up(why):
        os.killpg(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.stdout.buffer.write(plain(screen))
        print(f"\nconsole_session: {why}", file=sys.stderr)
        sys.exit(124)

    for kind, text in zip(steps[::2], steps[1::2]):
        text = os.fsencode(text)
        if kind == "--type":
            os.write(terminal, text)
            continue
        end = time.monotonic() + TIME_LIMIT
        while not (text in plain(screen) and not termios.tcgetattr(terminal)[3] & termios.ICANON):
            if time.monotonic() > end or not read(0.05):
                give_up(f"no {text!r} to be seen, or no key asked for")

    end = time.monotonic() + TIME_LIMIT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > end:
            give_up("the program did not end")
        read(0.05)
    # What the console still had to show; it ends when it has nothing more.
    while select.select([terminal], [], [], 0.2)[0] and read(0):
        pass
    sys.stdout.buffer.write(plain(screen))
    sys.exit(os.waitstatus_to_exitcode(status))


main()
