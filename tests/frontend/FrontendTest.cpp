#include "StripModel.h"
#include "Wording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

// English as the sources write it, numbers plain, and a count's form by
// English's rule: what a window shows with no translation installed.
class EnglishWording final : public Wording {
public:
    std::string Translate(const char*, const char* text) const override { return text; }
    std::string Translate(const char*, const char* text, std::uint64_t count) const override {
        std::string result = text;
        const std::size_t at = result.find("%Ln");
        if (at != std::string::npos) {
            result.replace(at, 3, std::to_string(count));
        }
        return result;
    }
    std::string Number(std::uint64_t number) const override { return std::to_string(number); }
    std::string DataSize(std::uint64_t bytes) const override {
        return std::to_string(bytes) + " bytes";
    }
};

TEST(Arg, FillsTheLowestMarkersFirstAndLeavesMarkersInValuesAlone) {
    struct Case {
        std::string Text;
        std::vector<std::string> Values;
        std::string Expected;
    };
    const Case cases[] = {
        {"%1 of %2", {"3", "10"}, "3 of 10"},
        // A translation may put the values in another order.
        {"%2 von %1", {"3", "10"}, "10 von 3"},
        {"%1 and %1", {"x"}, "x and x"},
        // The lowest marker present takes the first value, whatever its number.
        {"%3 then %5", {"a", "b"}, "a then b"},
        {"%10 after %9", {"nine", "ten"}, "ten after nine"},
        // A file named "%2" stays a file named "%2".
        {"%1 holds %2", {"/home/u/%2", "5 files"}, "/home/u/%2 holds 5 files"},
        {"100% of %1", {"it"}, "100% of it"},
        {"no markers", {"x"}, "no markers"},
        {"%1 %2", {"only one"}, "only one %2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ArgList(c.Text, c.Values), c.Expected) << c.Text;
    }
}

TEST(StripModel, MeasuresTheCommandByItsBytesAndGuessesTheTimeLeft) {
    const EnglishWording words;
    StripModel strip(words);
    strip.Counting("/home/u/folder");
    EXPECT_EQ(strip.View().Permille, -1) << "no bar while counting";
    strip.Expect(4, 4000);
    strip.WalkStarted();
    const auto began = StripModel::Clock::now();
    strip.FileStarted("/home/u/folder/a", 0);
    strip.FileAt(FileStep::Reading, 0, 1000);
    strip.FileStarted("/home/u/folder/b", 1);
    strip.FileAt(FileStep::Reading, 500, 1000);

    // Too soon to guess: no time left yet.
    StripView view = strip.View(began + 1s);
    EXPECT_EQ(view.Permille, 375);
    EXPECT_EQ(view.Line, "1 of 4 files done \u00b7 reading 0 of 1 KiB");
    EXPECT_EQ(view.BarText, "1500 bytes of 4000 bytes");
    EXPECT_TRUE(view.StopShown);
    EXPECT_TRUE(view.StopEnabled);

    // 1,500 of 4,000 bytes in 30 s leaves 2,500 for about 50 s more.
    view = strip.View(began + 30s);
    EXPECT_NE(view.Line.find("about 50 s left"), std::string::npos) << view.Line;

    strip.Stopping(false);
    view = strip.View(began + 31s);
    EXPECT_EQ(view.Line.rfind("Stopping after this file", 0), 0u) << view.Line;
    EXPECT_EQ(view.Line.find("left"), std::string::npos) << "a stopping command guesses nothing";
    EXPECT_FALSE(view.StopEnabled);

    // A nested command counted a folder of its own; back in this one, no
    // total is better than the other command's.
    strip.Expect(2, 20);
    strip.Resume();
    view = strip.View(began + 32s);
    EXPECT_EQ(view.Permille, -1);
    EXPECT_EQ(view.Line.rfind("1 files done", 0), 0u) << view.Line;

    strip.Finish();
    strip.ShowSummary("Encrypt is done: no file was left unencrypted.", "");
    view = strip.View();
    EXPECT_TRUE(view.Shown);
    EXPECT_TRUE(view.Summary);
    EXPECT_FALSE(view.StopShown);
    EXPECT_EQ(view.Permille, -1);
}

TEST(StripModel, StepsShowHowFarTheFileHasCome) {
    const EnglishWording words;
    constexpr std::int64_t MiB = 1 << 20;
    struct Case {
        FileStep Step;
        std::int64_t Done, Total;
        std::string Expected;
    };
    const Case cases[] = {
        {FileStep::Reading, 0, 3 * MiB, "reading 0 of 3 MiB"},
        {FileStep::Reading, 2 * MiB, 3 * MiB, "reading 2 of 3 MiB"},
        {FileStep::Enciphering, 0, 900 * MiB, "enciphering 900 MiB"},
        {FileStep::Enciphering, 357 * MiB, 900 * MiB, "enciphering 357 of 900 MiB"},
        {FileStep::Deciphering, 100 * MiB, 900 * MiB, "deciphering 100 of 900 MiB"},
        {FileStep::Checking, 900 * MiB, 900 * MiB, "checking 900 MiB"},
        // A small file in KiB, and never "0 KiB".
        {FileStep::Enciphering, 0, 100, "enciphering 1 KiB"},
        {FileStep::Writing, 0, 0, "writing to disk"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StepText(words, c.Step, c.Done, c.Total), c.Expected);
    }
    EXPECT_EQ(TimeLeftText(words, 3s), "about 5 s left");
    EXPECT_EQ(TimeLeftText(words, 61s), "about 2 min left");
    EXPECT_EQ(TimeLeftText(words, 3h), "about 3 h left");
}

} // namespace
