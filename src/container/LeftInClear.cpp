/*
 * Turns the outcome of each file that a command handled into counts of what was left unencrypted,
 * and those counts into one English sentence. An outcome passes through LeftInClearBy, which gives
 * it a reason or none; ClearTally counts by reason and keeps the first few paths, and folders that
 * could not be listed are counted apart from files. TestVerdict sorts a test's outcomes by
 * password first and hands the rest to a ClearTally. The describing functions only read these
 * counts, so they belong after the last Add.
 */
#include "LeftInClear.h"

#include "Translatable.h"

#include <numeric>


// QT_TRANSLATE_NOOP only marks a text for the translation tools and yields the literal itself, so
// the result is English and stays valid for the whole run.
const char* ClearReasonText(ClearReason reason) {
    switch (reason) {
    case ClearReason::NotAContainer:
        return QT_TRANSLATE_NOOP("ClearReason", "not a container");
    case ClearReason::ReadOnly:
        return QT_TRANSLATE_NOOP("ClearReason", "read-only");
    case ClearReason::Unreadable:
        return QT_TRANSLATE_NOOP("ClearReason", "not readable");
    case ClearReason::Held:
        return QT_TRANSLATE_NOOP("ClearReason", "held by another program");
    case ClearReason::NotRegular:
        return QT_TRANSLATE_NOOP("ClearReason", "never opened (links and special files)");
    case ClearReason::LinksOutside:
        return QT_TRANSLATE_NOOP("ClearReason", "with links outside the folder");
    case ClearReason::TooLarge:
        return QT_TRANSLATE_NOOP("ClearReason", "too large");
    case ClearReason::TooLargeForMemory:
        return QT_TRANSLATE_NOOP("ClearReason", "too large for the memory available");
    case ClearReason::NeedsRecovery:
        return QT_TRANSLATE_NOOP("ClearReason", "needing recovery");
    case ClearReason::ChangedMeanwhile:
        return QT_TRANSLATE_NOOP("ClearReason", "changed by another program meanwhile");
    case ClearReason::NoRecord:
        return QT_TRANSLATE_NOOP("ClearReason", "in a folder where no record could be made");
    case ClearReason::Unopened:
        return QT_TRANSLATE_NOOP("ClearReason", "not opened for another reason");
    // Leaves the switch for the return below it, which also gives a text for a value that matches
    // no case.
    case ClearReason::NotReached:
        break;
    }
    return QT_TRANSLATE_NOOP("ClearReason", "not reached: the command was stopped");
}

std::optional<ClearReason> LeftInClearBy(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::NotEncrypted:
        return ClearReason::NotAContainer;
    case FileOutcome::ReadOnly:
        return ClearReason::ReadOnly;
    case FileOutcome::Unreadable:
        return ClearReason::Unreadable;
    case FileOutcome::LinksOutside:
        return ClearReason::LinksOutside;
    case FileOutcome::TooLargeForMemory:
        return ClearReason::TooLargeForMemory;
    case FileOutcome::Held:
        return ClearReason::Held;
    case FileOutcome::NotRegular:
        return ClearReason::NotRegular;
    // Several outcomes may share one reason: the tally tells why a file stayed in clear, not every
    // detail of it.
    case FileOutcome::WrongSize:
    case FileOutcome::TooLargeForContainer:
        return ClearReason::TooLarge;
    case FileOutcome::NeedsRecovery:
    case FileOutcome::NeedsRecoveryOtherPassword:
    case FileOutcome::NeedsRecoveryChangedSince:
    case FileOutcome::NeedsRecoveryUnreachable:
    case FileOutcome::NeedsRecoveryNotYours:
        return ClearReason::NeedsRecovery;
    case FileOutcome::ChangedMeanwhile:
        return ClearReason::ChangedMeanwhile;
    case FileOutcome::NoRecord:
        return ClearReason::NoRecord;
    case FileOutcome::OpenError:
        return ClearReason::Unopened;
    // Outcomes such as TestSuccessful, WrongPassword and FolderNotListed end here, and so does any
    // outcome added later without a case of its own.
    default:
        return std::nullopt;
    }
}

// The reason's numeric value is the index into Files, so the enumerators must stay within its
// bounds. Counting goes on after FirstFew is full; only the paths stop.
void ClearTally::Add(ClearReason reason, const std::string& path) {
    ++Files[static_cast<std::size_t>(reason)];
    if (FirstFew.size() < FirstFewKept) {
        FirstFew.push_back(path);
    }
}

void ClearTally::Add(FileOutcome outcome, const std::string& path) {
    // Asked first, because LeftInClearBy has no reason for a folder and it would otherwise go
    // uncounted.
    if (outcome == FileOutcome::FolderNotListed) {
        ++FoldersNotListed;
    } else if (const auto reason = LeftInClearBy(outcome)) {
        Add(*reason, path);
    }
}

// Adds to the count without a path, so FirstFew may hold fewer paths than Total would suggest.
void ClearTally::AddUnnamed(ClearReason reason, std::uint64_t count) {
    Files[static_cast<std::size_t>(reason)] += count;
}

std::uint64_t ClearTally::Total() const {
    // The typed zero makes the sum run in 64 bits; a plain 0 would add up in int.
    return std::accumulate(Files.begin(), Files.end(), std::uint64_t{0});
}

namespace {

// "2 read-only, 1 held by another program"
std::string ReasonCounts(const ClearTally& tally) {
    std::string text;
    // Empty until the first reason is written, so no comma leads the list; reasons follow in the
    // order of their numeric values.
    const char* separator = "";
    for (std::size_t i = 0; i < ClearReasonCount; ++i) {
        if (tally.Files[i] != 0) {
            text += separator + std::to_string(tally.Files[i]) + ' ' +
                    ClearReasonText(static_cast<ClearReason>(i));
            separator = ", ";
        }
    }
    return text;
}

// "; 2 folders could not be entered", or nothing.
std::string FoldersNotListed(const ClearTally& tally) {
    const std::uint64_t folders = tally.FoldersNotListed;
    return folders == 0   ? ""
           : folders == 1 ? "; 1 folder could not be entered"
                          : "; " + std::to_string(folders) + " folders could not be entered";
}

} // namespace

std::string DescribeLeftUnencrypted(const ClearTally& tally) {
    const std::uint64_t total = tally.Total();
    // Folders are still told of here: with no file and two folders counted, the text is "No file
    // was left unencrypted; 2 folders could not be entered".
    if (total == 0) {
        return "No file was left unencrypted" + FoldersNotListed(tally);
    }
    return (total == 1 ? "1 file was left unencrypted: "
                       : std::to_string(total) + " files were left unencrypted: ") +
           ReasonCounts(tally) + FoldersNotListed(tally);
}

void TestVerdict::Add(FileOutcome outcome, const std::string& path) {
    if (outcome == FileOutcome::TestSuccessful) {
        ++UnderThisPassword;
    } else if (outcome == FileOutcome::WrongPassword) {
        ++UnderAnotherPassword;
    } else {
        NotEncrypted.Add(outcome, path);
    }
}

// A folder that could not be listed is enough for false, since nothing is known of its files.
// UnderThisPassword is not asked, so a verdict to which nothing was added gives true.
bool TestVerdict::WhollyEncrypted() const {
    return UnderAnotherPassword == 0 && NotEncrypted.Total() == 0 &&
           NotEncrypted.FoldersNotListed == 0;
}

std::string DescribeTestVerdict(const TestVerdict& verdict) {
    const auto files = [](std::uint64_t count) {
        return count == 1 ? std::string("1 file") : std::to_string(count) + " files";
    };
    const std::uint64_t notEncrypted = verdict.NotEncrypted.Total();
    std::string text = "Test found " + files(verdict.UnderThisPassword) +
                       " encrypted under this password, " +
                       std::to_string(verdict.UnderAnotherPassword) +
                       " under another password and " + std::to_string(notEncrypted) +
                       " not encrypted";
    // Without this check a count of zero would end in a colon with nothing after it. With 3, 1 and
    // 2 read-only files the text reads "Test found 3 files encrypted under this password, 1 under
    // another password and 2 not encrypted: 2 read-only".
    if (notEncrypted > 0) {
        text += ": " + ReasonCounts(verdict.NotEncrypted);
    }
    return text + FoldersNotListed(verdict.NotEncrypted);
}
