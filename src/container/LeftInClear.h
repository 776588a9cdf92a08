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
    NotAContainer, // met by Test only: Encrypt rewrites such a file
    ReadOnly,
    Unreadable,
    Held,
    NotRegular,
    LinksOutside,
    TooLarge,
    TooLargeForMemory,
    NeedsRecovery,
    ChangedMeanwhile,
    NoRecord,
    Unopened,
    NotReached,
};
constexpr std::size_t ClearReasonCount = 13;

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

    // Folders the walk could not enter or list, whose files it never saw.
    std::uint64_t FoldersNotListed = 0;

    void Add(ClearReason reason, const std::string& path);
    // Adds the file when the outcome leaves it in the clear, or the folder
    // when it could not be listed.
    void Add(FileOutcome outcome, const std::string& path);
    // Files counted but not met one by one: those a stopped command never
    // reached.
    void AddUnnamed(ClearReason reason, std::uint64_t count);
    std::uint64_t Total() const;
};

// "3 files were left unencrypted: 2 read-only, 1 held by another program";
// "No file was left unencrypted" when there is none; and how many folders
// could not be entered.
std::string DescribeLeftUnencrypted(const ClearTally& tally);

// What Test found of each file: a container under this password, under
// another one, or no container (and why), for a script or a user to know
// whether a folder is wholly encrypted.
struct TestVerdict {
    std::uint64_t UnderThisPassword = 0;
    std::uint64_t UnderAnotherPassword = 0;
    ClearTally NotEncrypted;

    void Add(FileOutcome outcome, const std::string& path);
    // Every file a container under this password, none left unseen.
    bool WhollyEncrypted() const;
};

// "Test found 5 files encrypted under this password, 1 under another
// password and 2 not encrypted: 1 not a container, 1 read-only"
std::string DescribeTestVerdict(const TestVerdict& verdict);
