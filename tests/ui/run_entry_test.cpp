/*
 * Checks how a startup command line is matched against the path of an executable: a table of
 * commands runs through one parameterized test, and empty paths are tested apart.
 */
#include "ui/run_entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::test {
namespace {

// The blank in the folder name matters: an unquoted command cannot simply be cut at its first
// blank.
const std::string EXE = "C:\\Program Files\\Velmora\\velmora-companion.exe";

struct NamesCase {
    const char* name;
    std::string command;
    bool names_this;
};

class RunEntryNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(RunEntryNames, ComparesThePathTheWayWindowsReadsIt) {
    EXPECT_EQ(run_entry_names(GetParam().command, EXE), GetParam().names_this);
}

// The true cases vary quotes, letter case, slashes and blanks; the false ones include a path that
// merely begins with this one, or has it only as an argument. The names become test names, so they
// must be unique and hold no blanks.
INSTANTIATE_TEST_SUITE_P(
    Commands, RunEntryNames,
    ::testing::Values(
        NamesCase{"AsWritten", run_entry_command(EXE), true},
        NamesCase{"QuotedWithoutArguments", "\"" + EXE + "\"", true},
        NamesCase{"OtherCase", "\"C:\\PROGRAM FILES\\velmora\\Velmora-Companion.EXE\" --minimized",
                  true},
        NamesCase{"UnquotedWithArguments", EXE + " --minimized", true},
        NamesCase{"UnquotedAlone", EXE, true},
        NamesCase{"LeadingBlanks", "  \"" + EXE + "\"\t--minimized", true},
        NamesCase{"ForwardSlashes", "\"C:/Program Files/Velmora/velmora-companion.exe\"", true},
        NamesCase{"AnotherFolder", "\"D:\\Old\\Velmora\\velmora-companion.exe\" --minimized",
                  false},
        NamesCase{"LongerName", "\"" + EXE + ".old\" --minimized", false},
        NamesCase{"UnquotedLongerName", EXE + ".old --minimized", false},
        NamesCase{"PathInTheArguments", "\"C:\\Other\\launcher.exe\" \"" + EXE + "\"", false},
        NamesCase{"UnclosedQuote", "\"" + EXE, false}, NamesCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The two texts are equal here, yet that must not count as a match.
TEST(RunEntryNamesEdge, AnEmptyExecutableNamesNothing) {
    EXPECT_FALSE(run_entry_names("", ""));
    EXPECT_FALSE(run_entry_names("\"\" --minimized", ""));
}

}  // namespace
}  // namespace velmora::test
