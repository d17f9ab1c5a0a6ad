// Windows' own environment: the app-data variables unset, or naming folders with letters outside
// the ANSI code page, read through the wide-character calls.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/config.hpp"
#include "settings/locations.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Sets (or removes) a variable of the process environment for the life of the object.
class WideEnv {
public:
    WideEnv(const wchar_t* name, const std::optional<std::wstring>& value) : _name(name) {
        wchar_t buffer[32768];
        const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
        if (n > 0 && n < 32768) _old = std::wstring(buffer, n);
        SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ~WideEnv() { SetEnvironmentVariableW(_name.c_str(), _old ? _old->c_str() : nullptr); }
    WideEnv(const WideEnv&) = delete;
    WideEnv& operator=(const WideEnv&) = delete;

private:
    std::wstring _name;
    std::optional<std::wstring> _old;
};

TEST(LocationsOnWindows, FoldersWithLettersOutsideTheCodePageAreUsedAsNamed) {
    test::TempDir tmp;
    // Latin, Greek, Cyrillic and Japanese letters: no single ANSI code page holds them all.
    const fs::path roaming = tmp.path() / L"Zo\u00eb \u03a9 \u0416 \u65e5\u672c";
    const fs::path local = tmp.path() / L"\u00c5sa \u4e2d";
    fs::create_directories(roaming);
    const WideEnv app_data(L"APPDATA", roaming.native());
    const WideEnv local_app_data(L"LOCALAPPDATA", local.native());

    const Locations loc = locations_from(current_environment());
    EXPECT_EQ(loc.config_path.native(), (roaming / "Velmora" / "config.json").native());
    EXPECT_EQ(loc.default_save_path.native(),
              (local / "MarblesOnStream" / "Saved" / "SaveGames").native());

    // The settings file is written into and read back from that folder.
    Json record = Json::object();
    record["twitch_login"] = "zo\u00eb";
    ASSERT_FALSE(save_cfg(record, loc.config_path).has_value());
    EXPECT_TRUE(fs::exists(roaming / "Velmora" / "config.json"));
    EXPECT_EQ(load_cfg(loc.config_path), record);
}

TEST(LocationsOnWindows, UnsetOrEmptyVariablesGiveFoldersInTheCurrentFolder) {
    for (const std::optional<std::wstring>& value :
         {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        const WideEnv app_data(L"APPDATA", value);
        const WideEnv local_app_data(L"LOCALAPPDATA", value);
        const Locations loc = locations_from(current_environment());
        EXPECT_EQ(loc.config_path.native(), (fs::path("Velmora") / "config.json").native());
        EXPECT_EQ(loc.default_save_path.native(),
                  (fs::path("MarblesOnStream") / "Saved" / "SaveGames").native());
    }
}

// A settings file edited by hand in Notepad of an older Windows is in the ANSI code page.
TEST(ConfigOnWindows, SettingsFileInTheAnsiCodePageIsRead) {
    if (GetACP() != 1252)
        GTEST_SKIP() << "needs the Western code page 1252, this system has " << GetACP();
    test::TempDir tmp;
    test::write_bytes(tmp / "config.json",
                      "{\"twitch_display\": \"M\xFCller \x80\", \"save_folder\": "
                      "\"C:\\\\Spiele\\\\M\xE4rbles\"}");
    const Json record = load_cfg(tmp / "config.json");
    EXPECT_EQ(record.value("twitch_display", ""), "M\u00fcller \u20ac");
    EXPECT_EQ(record.value("save_folder", ""), "C:\\Spiele\\M\u00e4rbles");
}

}  // namespace
}  // namespace velmora
