#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "scoped_env.hpp"
#include "settings/save_folder_search.hpp"
#include "support/file_times.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_bytes;

void set_time(const fs::path& file, double seconds) {
    test::set_modified_time(
        file, test::FileTime(std::chrono::microseconds(static_cast<long long>(seconds * 1e6))));
}

void result_file(const fs::path& file, double seconds) {
    write_bytes(file, "x");
    set_time(file, seconds);
}

bool make_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    return !ec;
}

// A home folder and two app-data folders in a fresh temporary folder. Root "A" is the
// game folder under LOCALAPPDATA, root "B" the one under home/Documents.
struct Tree {
    TempDir tmp;
    fs::path home = tmp / "home";
    fs::path local = tmp / "local";
    fs::path roaming = tmp / "roaming";

    Tree() { fs::create_directories(home); }

    Environment env() const {
        Environment e;
        e.local_app_data = local;
        e.app_data = roaming;
        e.home.folder = home;
        return e;
    }

    fs::path root(char which) const {
        return (which == 'A' ? local : home / "Documents") / "MarblesOnStream";
    }

    // "A/x/y" is x/y in root A; "A" is the root itself.
    fs::path at(const std::string& place) const {
        const fs::path base = root(place.at(0));
        return place.size() <= 2 ? base : base / place.substr(2);
    }

    // A place ending in "/" is a folder, anything else a file.
    void make(const std::string& place) const {
        if (place.back() == '/') {
            fs::create_directories(at(place.substr(0, place.size() - 1)));
        } else {
            write_bytes(at(place), "x");
        }
    }
};

void expect_folder(const SearchResult& result, const fs::path& expected) {
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.folder);
    EXPECT_EQ(result.folder->native(), fs::path(expected).make_preferred().native());
}

TEST(SaveFolderSearch, CandidateParentsInOrder) {
    Tree tree;
    const std::vector<fs::path> parents = {
        tree.local,
        tree.roaming,
        tree.home / "AppData" / "Local",
        tree.home / "AppData" / "LocalLow",
        tree.home / "AppData" / "Roaming",
        tree.home / "Documents",
        tree.home / "OneDrive" / "Documents",
        tree.home / "Saved Games",
        tree.home,
    };
    // Equal times everywhere: the earliest candidate wins; take it away and the next does.
    for (const auto& parent : parents)
        result_file(parent / "MarblesOnStream" / "LastSeasonRace.csv", 1000);
    for (const auto& parent : parents) {
        SCOPED_TRACE(parent.string());
        expect_folder(search_save_folder_in(tree.env()), parent / "MarblesOnStream");
        fs::remove_all(parent / "MarblesOnStream");
    }
    const SearchResult none = search_save_folder_in(tree.env());
    EXPECT_FALSE(none.folder);
    EXPECT_FALSE(none.error);
}

TEST(SaveFolderSearch, UnsetAppDataFoldersAreNotTheCurrentFolder) {
    Tree tree;
    // A game folder in the current folder must not pass for LOCALAPPDATA or APPDATA.
    result_file(tree.tmp / "MarblesOnStream" / "LastSeasonRace.csv", 5000);
    result_file(tree.home / "Documents" / "MarblesOnStream" / "LastSeasonRace.csv", 1000);
    const test::CurrentFolder here(tree.tmp.path());
    Environment env = tree.env();
    env.local_app_data.clear();
    env.app_data.clear();
    expect_folder(search_save_folder_in(env), tree.home / "Documents" / "MarblesOnStream");
}

TEST(SaveFolderSearch, NewestResultFileWins) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> files;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"newer in the later root",
         {{"A/x/LastSeasonRace.csv", 1000}, {"B/y/LastSeasonRace.csv", 2000}},
         "B/y"},
        {"equal times: earlier root",
         {{"A/x/LastSeasonRace.csv", 1000}, {"B/y/LastSeasonRace.csv", 1000}},
         "A/x"},
        {"equal times: folder before its sub-folder",
         {{"B/s/LastSeasonRace.csv", 1000}, {"B/s/deep/LastSeasonRace.csv", 1000}},
         "B/s"},
        {"sub-folder newer",
         {{"B/s/LastSeasonRace.csv", 1000}, {"B/s/deep/LastSeasonRace.csv", 1001}},
         "B/s/deep"},
        {"royale counts as well",
         {{"A/x/LastSeasonRace.csv", 1000}, {"B/y/LastSeasonRoyale.csv", 2000}},
         "B/y"},
        {"both files: the newer decides",
         {{"A/x/LastSeasonRace.csv", 1000},
          {"A/x/LastSeasonRoyale.csv", 3000},
          {"B/y/LastSeasonRace.csv", 2000}},
         "A/x"},
        {"both files: other way round",
         {{"A/x/LastSeasonRace.csv", 3000},
          {"A/x/LastSeasonRoyale.csv", 1000},
          {"B/y/LastSeasonRoyale.csv", 2000}},
         "A/x"},
        {"fractions count",
         {{"A/x/LastSeasonRace.csv", 1000.25}, {"B/y/LastSeasonRace.csv", 1000.5}},
         "B/y"},
        {"time zero still wins over nothing", {{"B/y/LastSeasonRace.csv", 0}}, "B/y"},
        {"results in the root itself", {{"A/LastSeasonRoyale.csv", 1000}}, "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.make("B/Saved/SaveGames/");  // the fallback, which must not be reached
        for (const auto& [place, time] : c.files) result_file(tree.at(place), time);
        expect_folder(search_save_folder_in(tree.env()), tree.at(c.expected));
    }
}

TEST(SaveFolderSearch, EqualTimesKeepTheFolderListedFirst) {
    Tree tree;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        result_file(tree.root('A') / name / "LastSeasonRace.csv", 1000);
    }
    const fs::path first = fs::directory_iterator(tree.root('A'))->path();
    expect_folder(search_save_folder_in(tree.env()), first);
}

TEST(SaveFolderSearch, OnlyExactResultFileNamesCount) {
    struct Case {
        const char* name;
        std::string entry;  // made in A/x; "/" at the end for a folder
        bool counts;
    };
    const std::vector<Case> cases = {
        {"race result", "LastSeasonRace.csv", true},
        {"royale result", "LastSeasonRoyale.csv", true},
        {"race summary", "LastSeasonRaceSummary.csv", false},
        {"custom map", "LastCustomRaceMapPlayed.csv", false},
        {"other letter case", "lastseasonrace.csv", false},
        {"other letter case, royale", "LASTSEASONROYALE.CSV", false},
        {"folder of that name", "LastSeasonRace.csv/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.make("A/Saved/SaveGames/");
        tree.make("A/x/" + c.entry);
        expect_folder(search_save_folder_in(tree.env()),
                      tree.at(c.counts ? "A/x" : "A/Saved/SaveGames"));
    }
}

TEST(SaveFolderSearch, LinksAsResultFiles) {
    Tree tree;
    tree.make("A/Saved/SaveGames/");
    tree.make("B/");
    fs::create_directories(tree.tmp / "elsewhere");
    fs::create_directories(tree.at("A/x"));
    // A link to a folder is a folder, not a result file.
    if (!make_link(tree.tmp / "elsewhere", tree.at("A/x") / "LastSeasonRace.csv")) {
        GTEST_SKIP() << "this system does not let the test create links";
    }
    expect_folder(search_save_folder_in(tree.env()), tree.at("A/Saved/SaveGames"));

    // A dangling link is a file whose time cannot be read: it counts with time 0.0.
    fs::create_directories(tree.at("B/y"));
    fs::create_symlink(tree.tmp / "nowhere.csv", tree.at("B/y/LastSeasonRoyale.csv"));
    expect_folder(search_save_folder_in(tree.env()), tree.at("B/y"));
    // Any readable time beats it.
    result_file(tree.at("B/z/LastSeasonRace.csv"), 1);
    expect_folder(search_save_folder_in(tree.env()), tree.at("B/z"));
}

TEST(SaveFolderSearch, LinkedFoldersAreNotEntered) {
    Tree tree;
    tree.make("A/");
    result_file(tree.tmp / "elsewhere" / "LastSeasonRace.csv", 1000);
    fs::create_directories(tree.tmp / "elsewhere" / "SaveGames");
    if (!make_link(tree.tmp / "elsewhere", tree.at("A/linked")) ||
        !make_link(tree.root('A'), tree.at("A/loop")) ||
        !make_link(tree.tmp / "elsewhere" / "SaveGames", tree.at("A/savegames"))) {
        GTEST_SKIP() << "this system does not let the test create links";
    }
    SearchStats stats;
    const SearchResult result = search_save_folder_in(tree.env(), &stats);
    EXPECT_FALSE(result.folder);
    EXPECT_FALSE(result.error);
    // The root alone, once by the result walk and once by the fallback walk.
    EXPECT_EQ(stats.folders_listed, 2u);
}

TEST(SaveFolderSearch, FallbackAcrossRootsInTurn) {
    struct Case {
        const char* name;
        std::vector<std::string> made;
        const char* expected;  // nullptr: nothing found
    };
    const std::vector<Case> cases = {
        {"usual folder", {"A/Saved/SaveGames/"}, "A/Saved/SaveGames"},
        {"usual folder before a savegames met earlier",
         {"A/Aaa/savegames/", "A/Saved/SaveGames/"},
         "A/Saved/SaveGames"},
        {"savegames in any case under the first root before the next root's usual folder",
         {"A/deep/er/SAVEgames/", "B/Saved/SaveGames/"},
         "A/deep/er/SAVEgames"},
        {"next root's usual folder", {"A/", "B/Saved/SaveGames/"}, "B/Saved/SaveGames"},
        {"next root's savegames", {"A/Saved/", "B/x/SaveGames/"}, "B/x/SaveGames"},
        {"a file named SaveGames is no folder",
         {"A/Saved/SaveGames", "B/Saved/SaveGames/"},
         "B/Saved/SaveGames"},
        {"summaries alone", {"A/x/LastSeasonRaceSummary.csv"}, nullptr},
        {"game folders without saves", {"A/Saved/", "B/"}, nullptr},
        {"no game folder at all", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        for (const auto& place : c.made) tree.make(place);
        const SearchResult result = search_save_folder_in(tree.env());
        EXPECT_FALSE(result.error);
        if (c.expected == nullptr) {
            EXPECT_FALSE(result.folder);
        } else {
            expect_folder(result, tree.at(c.expected));
        }
    }
}

TEST(SaveFolderSearch, SameRootSpelledDifferentlyIsSearchedOnce) {
    Tree tree;
    const fs::path root = tree.home / "AppData" / "Local" / "MarblesOnStream";
    result_file(root / "x" / "LastSeasonRace.csv", 1000);
    fs::create_directories(root / "y");
    Environment env = tree.env();
    // Doubled and trailing separators, as environment variables sometimes have them.
    env.local_app_data = fs::path(tree.home.string() + "//AppData/Local/");
    SearchStats stats;
    expect_folder(search_save_folder_in(env, &stats), root / "x");
    EXPECT_EQ(stats.folders_listed, 3u);  // root, x and y, each once
}

TEST(SaveFolderSearch, RootsEqualButForLetterCaseCountOnce) {
    Tree tree;
    fs::create_directories(tree.home / "AppData" / "Local");
    if (fs::exists(tree.home / "APPDATA")) {
        GTEST_SKIP() << "file names ignore letter case here: the two roots are one folder";
    }
    // Two real folders whose paths differ only in letter case: the later candidate
    // (home/AppData/Local) is dropped although its result is newer.
    Environment env = tree.env();
    env.local_app_data = tree.home / "APPDATA" / "LOCAL";
    result_file(env.local_app_data / "MarblesOnStream" / "b" / "LastSeasonRace.csv", 500);
    result_file(tree.home / "AppData" / "Local" / "MarblesOnStream" / "a" / "LastSeasonRace.csv",
                1000);
    expect_folder(search_save_folder_in(env), env.local_app_data / "MarblesOnStream" / "b");
}

TEST(SaveFolderSearch, UnlistableFolderIsSkipped) {
    Tree tree;
    result_file(tree.at("A/closed/LastSeasonRace.csv"), 2000);
    result_file(tree.at("A/open/LastSeasonRace.csv"), 1000);
    fs::permissions(tree.at("A/closed"), fs::perms::none);
    std::error_code ec;
    fs::directory_iterator probe(tree.at("A/closed"), ec);
    if (!ec) {
#if defined(_WIN32)
        fs::permissions(tree.at("A/closed"), fs::perms::owner_all);
        GTEST_SKIP() << "permissions do not stop this user from listing folders";
#else
        // Root lists anything: search as an unprivileged user in a child process instead.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const SearchResult result = search_save_folder_in(tree.env());
            ::_exit(result.folder && *result.folder == tree.at("A/open") ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        fs::permissions(tree.at("A/closed"), fs::perms::owner_all);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become an unprivileged user";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the unlistable folder was not skipped";
        return;
#endif
    }
    expect_folder(search_save_folder_in(tree.env()), tree.at("A/open"));
    fs::permissions(tree.at("A/closed"), fs::perms::owner_all);
}

TEST(SaveFolderSearch, UnknownHomeIsAnError) {
    Tree tree;
    result_file(tree.at("A/x/LastSeasonRace.csv"), 1000);
    Environment env = tree.env();
    env.home = HomeFolder{std::nullopt, "the home folder is unknown: HOME is not set"};
    const SearchResult result = search_save_folder_in(env);
    EXPECT_FALSE(result.folder);
    EXPECT_EQ(result.error, "the home folder is unknown: HOME is not set");
}

TEST(SaveFolderSearch, ReadsTheProcessEnvironment) {
    Tree tree;
    tree.make("B/Saved/SaveGames/");
    const test::ScopedEnv home("HOME", tree.home.string());
    const test::ScopedEnv profile("USERPROFILE", tree.home.string());
    const test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
    const test::ScopedEnv roaming("APPDATA", std::nullopt);
    expect_folder(search_save_folder(), tree.at("B/Saved/SaveGames"));
}

TEST(SaveFolderSearch, MissingOrEmptyHomeVariableIsAnError) {
    if (fs::path::preferred_separator == '\\') {
        GTEST_SKIP() << "Windows finds the profile folder without HOME";
    }
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        const test::ScopedEnv home("HOME", value);
        const SearchResult result = search_save_folder();
        EXPECT_FALSE(result.folder);
        ASSERT_TRUE(result.error);
        EXPECT_NE(result.error->find("HOME"), std::string::npos);
        EXPECT_EQ(result.error->find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora
