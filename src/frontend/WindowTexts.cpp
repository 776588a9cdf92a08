/*
 * Words the window's confirmations, summaries and recovery questions, returning text for the
 * caller to show. CommandTally::Add sorts each file's outcome into counters while a command runs;
 * CommandSummary later turns them, with the number of files not reached, into a headline and
 * details. Texts are marked for translation where they stand and looked up through Wording when
 * used. A count passed to the lookup fills %Ln and picks the plural form, and Arg then fills the
 * numbered places.
 */
#include "WindowTexts.h"

#include <algorithm>

namespace {

constexpr const char* Context = "Window";

std::string Tr(const Wording& words, const char* text) {
    return words.Translate(Context, text);
}

std::string Tr(const Wording& words, const char* text, std::uint64_t count) {
    return words.Translate(Context, text, count);
}

// "2 read-only, 1 held by another program", and the folders that could
// not be entered.
std::string ReasonCounts(const Wording& words, const ClearTally& tally) {
    // Reasons with no files are left out, so the result is empty when there is nothing to tell,
    // which CommandSummary tests for before adding punctuation.
    std::string text;
    const auto add = [&text](const std::string& part) {
        text += (text.empty() ? "" : ", ") + part;
    };
    for (std::size_t i = 0; i < ClearReasonCount; ++i) {
        if (tally.Files[i] != 0) {
            add(words.Number(tally.Files[i]) + ' ' +
                words.Translate("ClearReason", ClearReasonText(static_cast<ClearReason>(i))));
        }
    }
    if (tally.FoldersNotListed != 0) {
        add(Tr(words, QT_TRANSLATE_N_NOOP("Window", "%Ln folders could not be entered"),
               tally.FoldersNotListed));
    }
    return text;
}

// The first few of files, one indented line each, then how many more of
// total there are.
std::string FileList(const Wording& words, const std::vector<std::string>& files,
                     std::uint64_t total) {
    std::string list;
    // The list may hold fewer names than total counts, so the remainder is worked out from total:
    // 3 names shown of 10 end in "and 7 more". The subtraction runs only when total is larger, as
    // it is unsigned.
    const std::size_t shown = std::min(files.size(), ClearTally::FirstFewKept);
    for (std::size_t i = 0; i < shown; ++i) {
        list += "\n    " + ShownPath(files[i]);
    }
    if (total > shown) {
        list += "\n    " + Arg(Tr(words, QT_TRANSLATE_NOOP("Window", "and %1 more")),
                               words.Number(total - shown));
    }
    return list;
}

} // namespace

// Either branch of the #ifdef supplies a single line, which keeps the array at the four entries it
// declares.
const char* const BannerLines[4] = {
    "VEK Encrypt v1.3a",
    "Copyright (c) 2026 The VEK Encrypt developers",
    // Where the help is, on the system the window runs on.
#ifdef _WIN32
    "Help: README.md, beside vekencrypt.exe",
#else
    "Help: man vekencrypt, /usr/share/doc/vekencrypt",
#endif
    "",
};

// What an outcome means depends on the command, so one tally should be fed by one command and
// summed up with that same command.
void CommandTally::Add(FolderCommand command, FileOutcome outcome, const std::string& path) {
    if (command == FolderCommand::Test) {
        Found.Add(outcome, path);
        return;
    }
    // A recovered file counts as done for Encrypt and Decrypt alike.
    if (outcome == FileOutcome::Encrypted || outcome == FileOutcome::Decrypted ||
        outcome == FileOutcome::Recovered) {
        ++Done;
    } else if (command == FolderCommand::Encrypt) {
        // For Encrypt, every outcome not counted as done is a file left as it was, and its reason
        // is kept for the summary.
        LeftAsItWas.Add(outcome, path);
    } else if (outcome == FileOutcome::WrongPassword) {
        ++OtherPassword;
    } else if (outcome == FileOutcome::DecryptionFailed) {
        ++NotDecrypted;
    } else if (outcome != FileOutcome::NotEncrypted) {
        // For Decrypt, a file that was not encrypted is neither done nor left over, so it falls
        // through uncounted.
        LeftAsItWas.Add(outcome, path);
    }
}

Question Confirmation(const Wording& words, FolderCommand command, const std::string& folder,
                      const FolderSummary& summary) {
    // Built as a sentence of its own because a text takes one count for %Ln: here all files, in
    // the question around it only those to be rewritten. It goes into that question as %2. A
    // negative size is shown as 0, since the cast to unsigned would make it huge.
    const std::string holds =
        Arg(Tr(words, QT_TRANSLATE_N_NOOP("Window", "It holds %Ln files, %1 in all."), summary.Files),
            words.DataSize(static_cast<std::uint64_t>(std::max<std::int64_t>(0, summary.Bytes))));
    if (command == FolderCommand::Decrypt) {
        return {words.Translate("FolderCommands", "Decrypt folder"),
                Arg(Tr(words,
                       QT_TRANSLATE_N_NOOP("Window",
                                           "Decrypt the files in this folder and in all its "
                                           "sub-folders?\n\n%1\n\n%2 %Ln of them are encrypted "
                                           "and will be rewritten in place."),
                       summary.ToRewrite),
                    ShownPath(folder), holds),
                Tr(words, QT_TRANSLATE_NOOP("Window", "&Decrypt"))};
    }
    std::string text =
        Arg(Tr(words,
               QT_TRANSLATE_N_NOOP("Window",
                                   "Encrypt the files in this folder and in all its sub-folders?"
                                   "\n\n%1\n\n%2 %Ln of them will be rewritten in place, "
                                   "encrypted. Without the password they cannot be restored."),
               summary.ToRewrite),
            ShownPath(folder), holds);
    const ClearTally& left = summary.LeftInClear;
    // Only Encrypt gets this paragraph, naming the files that would stay readable, before the user
    // agrees. With none left in the clear, the question ends after the warning about the password.
    if (left.Total() > 0) {
        text += "\n\n" +
                Arg(Tr(words,
                       QT_TRANSLATE_N_NOOP("Window",
                                           "%Ln files will be left as they are, in the clear (%1):"),
                       left.Total()),
                    ReasonCounts(words, left)) +
                FileList(words, left.FirstFew, left.Total());
    }
    return {words.Translate("FolderCommands", "Encrypt folder"), text,
            Tr(words, QT_TRANSLATE_NOOP("Window", "&Encrypt"))};
}

// The flag whole changes only the headline, between done and ended early; the details are put
// together the same way in both cases.
Summary CommandSummary(const Wording& words, FolderCommand command, const CommandTally& tally,
                       bool whole, std::uint64_t notReached) {
    if (command == FolderCommand::Test) {
        const TestVerdict& found = tally.Found;
        // A copy, because the tally is const and the files not reached are known only as a number
        // after the command has ended. They join the total and the reasons of this summary alone.
        ClearTally notEncrypted = found.NotEncrypted;
        notEncrypted.AddUnnamed(ClearReason::NotReached, notReached);
        // Test gives both counts even at 0, where Decrypt drops them: "2 under another password; 3
        // not encrypted: 3 read-only".
        std::string details = Tr(words, QT_TRANSLATE_N_NOOP("Window", "%Ln under another password"),
                                 found.UnderAnotherPassword);
        const std::string reasons = ReasonCounts(words, notEncrypted);
        details += "; " + Tr(words, QT_TRANSLATE_N_NOOP("Window", "%Ln not encrypted"),
                             notEncrypted.Total());
        if (!reasons.empty()) {
            details += ": " + reasons;
        }
        // Both texts are written out whole inside their macros, so that the translation tools can
        // find each one and a language can order its words freely.
        return {Tr(words,
                   whole ? QT_TRANSLATE_N_NOOP("Window",
                                               "Test is done: %Ln files are encrypted under this "
                                               "password.")
                         : QT_TRANSLATE_N_NOOP("Window",
                                               "Test ended early: %Ln files are encrypted under "
                                               "this password."),
                   found.UnderThisPassword),
                details};
    }
    // Copied for the same reason as in the Test case, and used by both Decrypt and Encrypt below.
    ClearTally left = tally.LeftAsItWas;
    left.AddUnnamed(ClearReason::NotReached, notReached);
    if (command == FolderCommand::Decrypt) {
        // Collects just the parts that are not 0. With OtherPassword at 2 and NotDecrypted at 1
        // the line reads "Left as they were: 2 under another password, 1 could not be decrypted".
        std::string details;
        const auto add = [&details](const std::string& part) {
            details += (details.empty() ? "" : ", ") + part;
        };
        if (tally.OtherPassword != 0) {
            add(Tr(words, QT_TRANSLATE_N_NOOP("Window", "%Ln under another password"),
                   tally.OtherPassword));
        }
        if (tally.NotDecrypted != 0) {
            add(Tr(words, QT_TRANSLATE_N_NOOP("Window", "%Ln could not be decrypted"),
                   tally.NotDecrypted));
        }
        const std::string reasons = ReasonCounts(words, left);
        if (!reasons.empty()) {
            add(reasons);
        }
        // The lead-in is added last and only to a list that has something in it, so a Decrypt that
        // left nothing over has empty details.
        if (!details.empty()) {
            details = Arg(Tr(words, QT_TRANSLATE_NOOP("Window", "Left as they were: %1")), details);
        }
        return {Tr(words,
                   whole ? QT_TRANSLATE_N_NOOP("Window", "Decrypt is done: %Ln files were decrypted.")
                         : QT_TRANSLATE_N_NOOP("Window",
                                               "Decrypt ended early: %Ln files were decrypted."),
                   tally.Done),
                details};
    }
    // Encrypt's headline counts the files left unencrypted, not those encrypted: tally.Done is not
    // shown for it.
    const std::uint64_t total = left.Total();
    std::string headline;
    if (total == 0) {
        // Only a whole run may say that no file was left; one that ended early with a total of 0
        // says no more than that it ended.
        headline = whole ? Tr(words, QT_TRANSLATE_NOOP("Window",
                                                       "Encrypt is done: no file was left unencrypted."))
                         : Tr(words, QT_TRANSLATE_NOOP("Window", "Encrypt ended early."));
    } else {
        // Ends in a colon because the reasons follow as the details.
        headline = Tr(words,
                      whole ? QT_TRANSLATE_N_NOOP("Window",
                                                  "Encrypt is done: %Ln files were left unencrypted:")
                            : QT_TRANSLATE_N_NOOP("Window",
                                                  "Encrypt ended early: %Ln files were left "
                                                  "unencrypted:"),
                      total);
    }
    return {headline, ReasonCounts(words, left)};
}

std::string RefusedFolderText(const Wording& words, const std::string& folder) {
    return Arg(Tr(words, QT_TRANSLATE_NOOP("Window",
                                           "%1 is the root of the file system or one of the "
                                           "system's own folders. VEK Encrypt leaves it alone: "
                                           "choose a folder of your own.")),
               ShownPath(folder));
}

// The reason is appended after the lookup instead of going through Arg, so a percent sign in it is
// not taken for a numbered place.
std::string PasswordNotSetText(const Wording& words, const std::string& reason) {
    return Tr(words, QT_TRANSLATE_NOOP("Window", "The password could not be set; the previous "
                                                 "one stays in force.\n\nReason: ")) +
           reason;
}

namespace {

// The opening that both recovery questions share. The list of files is complete here, so its own
// size serves as the count and as the total for FileList. The text ends in a blank line, after
// which the caller puts its question.
std::string Unsettled(const Wording& words, const std::string& folder,
                      const std::vector<std::string>& unsettled) {
    return Arg(Tr(words,
                  QT_TRANSLATE_N_NOOP("Window",
                                      "%Ln files below %1 were left by a command that was cut "
                                      "short, and the log says why they cannot be finished "
                                      "safely:%2\n\n"),
                  unsettled.size()),
               ShownPath(folder), FileList(words, unsettled, unsettled.size()));
}

} // namespace

// WindowCommands asks this one first and DiscardQuestion only when it is declined; declining both
// leaves the records untouched.
Question PutBackQuestion(const Wording& words, const std::string& folder,
                         const std::vector<std::string>& unsettled) {
    return {Tr(words, QT_TRANSLATE_NOOP("Window", "Files need recovery")),
            Unsettled(words, folder, unsettled) +
                Tr(words, QT_TRANSLATE_NOOP("Window",
                                            "Put each one's container back in its place? An edit "
                                            "made since is lost; the next Decrypt, under the "
                                            "password the container was made with, restores the "
                                            "plaintext.")),
            Tr(words, QT_TRANSLATE_NOOP("Window", "&Put Back"))};
}

// Title and file list match PutBackQuestion, so the button and the last paragraph tell them apart.
// Agreeing here leads to RecordChoice::KeepFiles.
Question DiscardQuestion(const Wording& words, const std::string& folder,
                         const std::vector<std::string>& unsettled) {
    return {Tr(words, QT_TRANSLATE_NOOP("Window", "Files need recovery")),
            Unsettled(words, folder, unsettled) +
                Tr(words, QT_TRANSLATE_NOOP("Window",
                                            "Keep these files as they are now and discard their "
                                            "records? Nothing can finish them afterwards.")),
            Tr(words, QT_TRANSLATE_NOOP("Window", "&Discard Records"))};
}
