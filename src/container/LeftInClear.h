#pragma once

// What Encrypt leaves in the clear, and why: counted before it runs, for the
// confirmation, and while it runs, for the summary at its end.

#include "LogLines.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class ClearReason {
    ReadOnly,
    Held,
    NotRegular,
    TooLarge,
    NeedsRecovery,
    ChangedMeanwhile,
    NoRecord,
    Unopened,
};
constexpr std::size_t ClearReasonCount = 8;

// The reason in words, to follow a count ("2 read-only"): in English, as
// vekcrypt prints it; the window shows it translated.
const char* ClearReasonText(ClearReason reason);
// Why an outcome of Encrypt leaves the file as it was; nothing when it
// does not, or when the file is a container already.
std::optional<ClearReason> LeftInClearBy(FileOutcome outcome);

struct ClearTally {
    // How many files, by reason.
    std::array<std::uint64_t, ClearReasonCount> Files{};
    // The first few of them, in the order met, for a box to name.
    std::vector<std::string> FirstFew;
    static constexpr std::size_t FirstFewKept = 5;

    void Add(ClearReason reason, const std::string& path);
    // Adds the file when the outcome leaves it in the clear.
    void Add(FileOutcome outcome, const std::string& path);
    std::uint64_t Total() const;
};

// "3 files were left unencrypted: 2 read-only, 1 held by another program";
// "No file was left unencrypted" when there is none.
std::string DescribeLeftUnencrypted(const ClearTally& tally);
