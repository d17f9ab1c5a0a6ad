#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "settings/locations.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(Locations, BuiltOnTheAppDataFolders) {
    Environment env;
    env.app_data = fs::path("roaming");
    env.local_app_data = fs::path("local");
    env.exe_dir = fs::path("program");
    const Locations loc = locations_from(env);
    EXPECT_EQ(loc.settings_folder, fs::path("roaming") / "Velmora");
    EXPECT_EQ(loc.config_path, fs::path("roaming") / "Velmora" / "config.json");
    EXPECT_EQ(loc.queue_path, fs::path("roaming") / "Velmora" / "outbox.json");
    EXPECT_EQ(loc.default_save_path, fs::path("local") / "MarblesOnStream" / "Saved" / "SaveGames");
    EXPECT_EQ(loc.log_folder, fs::path("local") / "Velmora" / "logs");
    EXPECT_EQ(loc.crash_folder, fs::path("local") / "Velmora" / "crashes");
    EXPECT_EQ(loc.updates_folder, fs::path("local") / "Velmora" / "updates");
    EXPECT_EQ(loc.exe_dir, fs::path("program"));
    EXPECT_EQ(loc.base_dir, fs::path("program"));
}

TEST(Locations, UnsetFoldersGiveRelativeLocations) {
    const Locations loc = locations_from(Environment{});
    // Relative, so resolved against the current folder at each use.
    EXPECT_EQ(loc.settings_folder.native(), fs::path("Velmora").native());
    EXPECT_EQ(loc.config_path, fs::path("Velmora") / "config.json");
    EXPECT_EQ(loc.queue_path, fs::path("Velmora") / "outbox.json");
    EXPECT_EQ(loc.default_save_path, fs::path("MarblesOnStream") / "Saved" / "SaveGames");
    EXPECT_TRUE(loc.config_path.is_relative());
}

TEST(Locations, ReadFromTheProcessEnvironment) {
    test::TempDir tmp;
    const test::ScopedEnv app_data("APPDATA", tmp.path().string());
    const test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
    const Environment env = current_environment();
    EXPECT_EQ(env.app_data, tmp.path());
    EXPECT_TRUE(env.local_app_data.empty());
    EXPECT_EQ(locations_from(env).config_path, tmp.path() / "Velmora" / "config.json");
}

TEST(Locations, EmptyVariableCountsAsUnset) {
    const test::ScopedEnv local("LOCALAPPDATA", std::string());
    EXPECT_TRUE(current_environment().local_app_data.empty());
}

TEST(Locations, FixedAtTheFirstCall) {
    const Locations first = locations();
    test::TempDir tmp;
    const test::ScopedEnv app_data("APPDATA", tmp.path().string());
    EXPECT_EQ(locations().config_path, first.config_path);
    EXPECT_EQ(&locations(), &locations());
}

TEST(Locations, ProgramFolderHoldsTheRunningExecutable) {
    const fs::path exe_dir = current_environment().exe_dir;
    ASSERT_FALSE(exe_dir.empty());
    EXPECT_TRUE(exe_dir.is_absolute());
    const char* suffix = fs::path::preferred_separator == '\\' ? ".exe" : "";
    EXPECT_TRUE(fs::is_regular_file(exe_dir / (std::string("velmora_settings_tests") + suffix)));
}

}  // namespace
}  // namespace velmora
