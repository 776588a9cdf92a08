#pragma once

// What both windows say around a command: the question before it, the
// summary after it, the way out for files recovery cannot settle. Each
// text is built here once, in the user's language through the window's
// Wording.

#include "FolderChoice.h"
#include "FolderCommands.h"
#include "LeftInClear.h"
#include "Wording.h"

#include <cstdint>
#include <string>
#include <vector>

// The lines the log starts with, the same in every language.
extern const char* const BannerLines[4];

// What a command made of its files, for its summary.
struct CommandTally {
    // Encrypt: what it left in the clear. Decrypt: what it left as it was,
    // for a reason other than being no container.
    ClearTally LeftAsItWas;
    // Test: what it found.
    TestVerdict Found;
    std::uint64_t Done = 0;             // encrypted, decrypted, recovered
    std::uint64_t OtherPassword = 0;    // Decrypt: containers under another password
    std::uint64_t NotDecrypted = 0;     // Decrypt: containers that failed to decrypt

    void Add(FolderCommand command, FileOutcome outcome, const std::string& path);
};

struct Question {
    std::string Title;
    std::string Text;
    // The caption of the button that goes on; Cancel is the other.
    std::string Proceed;
};

// The question before Encrypt or Decrypt rewrites what summary counted.
Question Confirmation(const Wording& words, FolderCommand command, const std::string& folder,
                      const FolderSummary& summary);

struct Summary {
    std::string Headline;
    std::string Details;
};
// What a command came to, whole or ended early (stopped, or an error);
// notReached counts the files it never came to.
Summary CommandSummary(const Wording& words, FolderCommand command, const CommandTally& tally,
                       bool whole, std::uint64_t notReached);

// The box for a folder that no command enters.
std::string RefusedFolderText(const Wording& words, const std::string& folder);
// The box when a new password could not be set, with the reason.
std::string PasswordNotSetText(const Wording& words, const std::string& reason);

// The two questions for files recovery could not settle: put the
// containers back, and failing that, keep the files and let the records go.
Question PutBackQuestion(const Wording& words, const std::string& folder,
                         const std::vector<std::string>& unsettled);
Question DiscardQuestion(const Wording& words, const std::string& folder,
                         const std::vector<std::string>& unsettled);
