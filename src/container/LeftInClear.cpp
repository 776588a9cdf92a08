#include "LeftInClear.h"

#include "Translatable.h"

#include <numeric>


const char* ClearReasonText(ClearReason reason) {
    switch (reason) {
    case ClearReason::ReadOnly:
        return QT_TRANSLATE_NOOP("ClearReason", "read-only");
    case ClearReason::Held:
        return QT_TRANSLATE_NOOP("ClearReason", "held by another program");
    case ClearReason::NotRegular:
        return QT_TRANSLATE_NOOP("ClearReason", "never opened (links and special files)");
    case ClearReason::TooLarge:
        return QT_TRANSLATE_NOOP("ClearReason", "too large");
    case ClearReason::NeedsRecovery:
        return QT_TRANSLATE_NOOP("ClearReason", "needing recovery");
    case ClearReason::ChangedMeanwhile:
        return QT_TRANSLATE_NOOP("ClearReason", "changed by another program meanwhile");
    case ClearReason::NoRecord:
        return QT_TRANSLATE_NOOP("ClearReason", "in a folder where no record could be made");
    case ClearReason::Unopened:
        break;
    }
    return QT_TRANSLATE_NOOP("ClearReason", "not opened for another reason");
}

std::optional<ClearReason> LeftInClearBy(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::ReadOnly:
        return ClearReason::ReadOnly;
    case FileOutcome::Held:
        return ClearReason::Held;
    case FileOutcome::NotRegular:
        return ClearReason::NotRegular;
    case FileOutcome::WrongSize:
        return ClearReason::TooLarge;
    case FileOutcome::NeedsRecovery:
    case FileOutcome::NeedsRecoveryOtherPassword:
    case FileOutcome::NeedsRecoveryChangedSince:
    case FileOutcome::NeedsRecoveryUnreachable:
        return ClearReason::NeedsRecovery;
    case FileOutcome::ChangedMeanwhile:
        return ClearReason::ChangedMeanwhile;
    case FileOutcome::NoRecord:
        return ClearReason::NoRecord;
    case FileOutcome::OpenError:
        return ClearReason::Unopened;
    default:
        return std::nullopt;
    }
}

void ClearTally::Add(ClearReason reason, const std::string& path) {
    ++Files[static_cast<std::size_t>(reason)];
    if (FirstFew.size() < FirstFewKept) {
        FirstFew.push_back(path);
    }
}

void ClearTally::Add(FileOutcome outcome, const std::string& path) {
    if (const auto reason = LeftInClearBy(outcome)) {
        Add(*reason, path);
    }
}

std::uint64_t ClearTally::Total() const {
    return std::accumulate(Files.begin(), Files.end(), std::uint64_t{0});
}

std::string DescribeLeftUnencrypted(const ClearTally& tally) {
    const std::uint64_t total = tally.Total();
    if (total == 0) {
        return "No file was left unencrypted";
    }
    std::string text = total == 1 ? "1 file was left unencrypted: "
                                  : std::to_string(total) + " files were left unencrypted: ";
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
