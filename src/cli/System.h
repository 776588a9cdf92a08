#pragma once

// What vekcrypt asks of the system it runs on, one file per system: the
// process's start and arguments, the terminal it asks on, the file a
// password is read from, the signals that stop a run, and file sizes.

#include "PasswordLine.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Readies the process before anything else runs: the standard descriptors
// that the caller left closed are opened on nothing, so that no file of the
// folder can take one of their numbers and receive the log, and writing to
// a reader that went away fails and is reported rather than ending the run.
// False when that failed: the program must end at once, printing nothing.
bool PrepareProcess();

// Writes text (UTF-8) to standard output or standard error: a console gets
// it as characters, whatever its code page; a file or a pipe gets the bytes.
// False when the stream has failed, with errno set.
bool WriteStandard(std::FILE* stream, const std::string& text);

// The command line's arguments as UTF-8, the program's name first.
std::vector<std::string> CommandArguments(int argc, char* argv[]);

// What the help says of this system alone, after the rest; may be empty.
extern const char* const SystemHelp;

// The terminal for prompts and answers, whatever the standard streams are
// redirected to: -1 when there is none.
int OpenTerminal();
void CloseTerminal(int tty);
void WriteTerminal(int tty, const std::string& text);
LineRead ReadTerminalLine(int tty, std::string& line);
// Shows prompt and reads a line without echo; echo comes back afterwards,
// even when a signal ends the program at the prompt.
LineRead AskOnTerminal(int tty, const char* prompt, std::string& line);
// How the messages name the terminal.
extern const char* const TerminalName;

// A descriptor for reading the file at path (UTF-8), or -1 with errno set.
int OpenPasswordFile(const std::string& path);

// Set by the first stop request (SIGINT, SIGTERM or SIGHUP; Ctrl-C or
// Ctrl-Break on Windows, as SIGINT): the command finishes and commits the
// file in progress, then stops. A second one ends the program at once; the
// records left on disk let the next command finish whatever it cut short.
extern std::atomic<bool> StopRequested;
void StopOnSignals();
// The signal that asked to stop, 0 when none did, and its name.
int StopSignal();
const char* SignalName(int signal);

// The size of the file at path (UTF-8), 0 when it cannot be known.
std::uintmax_t SizeOfFile(const std::string& path);
