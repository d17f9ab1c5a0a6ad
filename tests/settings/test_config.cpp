#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_env.hpp"
#include "settings/config.hpp"
#include "settings/constants.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CurrentFolder;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

TEST(LoadCfg, AnythingButAnObjectGivesAnEmptyRecord) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"array", "[\"save_folder\", \"x\"]"},
        {"text", "\"hello\""},
        {"number", "42"},
        {"true", "true"},
        {"null", "null"},
        {"truncated object", "{\r\n  \"twitch_login\": \"bob\",\r\n  \"twitch_disp"},
        {"not JSON", "save_folder=C:\\Games"},
        {"byte-order mark", "\xEF\xBB\xBF{\"twitch_login\": \"bob\"}"},
        {"trailing garbage", "{\"twitch_login\": \"bob\"} x"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp / "config.json";
        write_bytes(file, c.bytes);
        const Json record = load_cfg(file);
        EXPECT_TRUE(record.is_object());
        EXPECT_TRUE(record.empty());
    }
}

TEST(LoadCfg, MissingOrUnreadableFileGivesAnEmptyRecord) {
    TempDir tmp;
    EXPECT_EQ(load_cfg(tmp / "absent" / "config.json"), Json::object());
    // A folder where the file should be cannot be read as one.
    fs::create_directories(tmp / "config.json");
    EXPECT_EQ(load_cfg(tmp / "config.json"), Json::object());
}

TEST(LoadCfg, KeepsEveryKeyInFileOrderEmptyValuesIncluded) {
    TempDir tmp;
    write_bytes(tmp / "config.json",
                "{\"twitch_login\": \"\", \"zeta\": 1, \"server_url\": \"\", \"alpha\": [true]}");
    const Json record = load_cfg(tmp / "config.json");
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"twitch_login", "zeta", "server_url", "alpha"}));
    EXPECT_TRUE(cfg_has(record, "twitch_login"));
    EXPECT_EQ(cfg_text(record, "twitch_login"), "");
}

TEST(SaveCfg, EmptyRecordWritesBracesAndCreatesTheFolders) {
    TempDir tmp;
    const fs::path file = tmp / "Roaming" / "Velmora" / "config.json";
    EXPECT_FALSE(save_cfg(Json::object(), file));
    EXPECT_EQ(read_bytes(file), "{}");
    EXPECT_FALSE(fs::exists(tmp / "Roaming" / "Velmora" / "config.tmp"));
}

TEST(SaveCfg, WritesTheFiveLineLayoutExactly) {
    TempDir tmp;
    Json record = Json::object();
    cfg_set(record, "save_folder",
            "C:\\Users\\Bob\\AppData\\Local\\MarblesOnStream\\Saved\\SaveGames");
    cfg_set(record, "twitch_login", "bobthebuilder");
    cfg_set(record, "twitch_display", "BobTheBuilder");
    ASSERT_FALSE(save_cfg(record, tmp / "config.json"));
    EXPECT_EQ(read_bytes(tmp / "config.json"),
              "{\r\n"
              "  \"save_folder\": "
              "\"C:\\\\Users\\\\Bob\\\\AppData\\\\Local\\\\MarblesOnStream\\\\Saved\\\\SaveGames\""
              ",\r\n"
              "  \"twitch_login\": \"bobthebuilder\",\r\n"
              "  \"twitch_display\": \"BobTheBuilder\"\r\n"
              "}");
}

TEST(SaveCfg, NonAsciiIsEscapedAndReadsBackUnchanged) {
    TempDir tmp;
    const std::string display = "Zo\xC3\xAB \xC3\x89lodie \xF0\x9F\x8E\x89";  // Zoë Élodie 🎉
    Json record = Json::object();
    cfg_set(record, "twitch_display", display);
    ASSERT_FALSE(save_cfg(record, tmp / "config.json"));
    const std::string bytes = read_bytes(tmp / "config.json");
    EXPECT_EQ(bytes, "{\r\n  \"twitch_display\": \"Zo\\u00eb \\u00c9lodie \\ud83c\\udf89\"\r\n}");
    EXPECT_EQ(cfg_text(load_cfg(tmp / "config.json"), "twitch_display"), display);
}

TEST(SaveCfg, HandAddedKeysKeepTheirValuesAndPlaces) {
    TempDir tmp;
    const fs::path file = tmp / "config.json";
    write_bytes(file,
                "{\"save_folder\": \"D:/saves\", \"overlay\": {\"theme\": \"dark\", \"sizes\": "
                "[1, 2.5, null], \"empty\": {}}, \"twitch_login\": \"old\"}");
    Json record = load_cfg(file);
    cfg_set(record, "twitch_login", "new");
    cfg_set(record, "twitch_display", "New");
    ASSERT_FALSE(save_cfg(record, file));
    EXPECT_EQ(read_bytes(file),
              "{\r\n"
              "  \"save_folder\": \"D:/saves\",\r\n"
              "  \"overlay\": {\r\n"
              "    \"theme\": \"dark\",\r\n"
              "    \"sizes\": [\r\n"
              "      1,\r\n"
              "      2.5,\r\n"
              "      null\r\n"
              "    ],\r\n"
              "    \"empty\": {}\r\n"
              "  },\r\n"
              "  \"twitch_login\": \"new\",\r\n"
              "  \"twitch_display\": \"New\"\r\n"
              "}");
    // And it survives the next round as well.
    ASSERT_FALSE(save_cfg(load_cfg(file), file));
    EXPECT_EQ(load_cfg(file), record);
}

TEST(SaveCfg, InvalidFileIsReplacedByTheNextWrite) {
    TempDir tmp;
    const fs::path file = tmp / "config.json";
    write_bytes(file, "[1, 2");
    Json record = load_cfg(file);
    cfg_set(record, "twitch_login", "bob");
    ASSERT_FALSE(save_cfg(record, file));
    EXPECT_EQ(read_bytes(file), "{\r\n  \"twitch_login\": \"bob\"\r\n}");
}

TEST(SaveCfg, FailedWriteLeavesTheOldFileWhole) {
    TempDir tmp;
    const fs::path file = tmp / "config.json";
    write_bytes(file, "{\"twitch_login\": \"bob\"}");
    // The temporary file cannot be created: a folder has its name.
    fs::create_directories(tmp / "config.tmp" / "inside");
    Json record = Json::object();
    cfg_set(record, "twitch_login", "eve");
    EXPECT_TRUE(save_cfg(record, file));
    EXPECT_EQ(read_bytes(file), "{\"twitch_login\": \"bob\"}");
}

TEST(SaveCfg, FailedMoveIsReported) {
    TempDir tmp;
    // A folder (not empty) stands where the settings file goes: the move cannot replace it.
    const fs::path file = tmp / "config.json";
    fs::create_directories(file / "keep");
    EXPECT_TRUE(save_cfg(Json::object(), file));
    EXPECT_TRUE(fs::is_directory(file / "keep"));
}

TEST(SaveCfg, UnwritableFolderIsReported) {
    TempDir tmp;
    write_bytes(tmp / "Roaming", "a file, not a folder");
    EXPECT_TRUE(save_cfg(Json::object(), tmp / "Roaming" / "Velmora" / "config.json"));
}

TEST(SaveCfg, RelativeSettingsFolderLandsInTheCurrentFolder) {
    TempDir tmp;
    const CurrentFolder here(tmp.path());
    const Locations loc = locations_from(Environment{});  // APPDATA unset
    Json record = Json::object();
    cfg_set(record, "twitch_login", "bob");
    ASSERT_FALSE(save_cfg(record, loc.config_path));
    EXPECT_EQ(read_bytes(tmp / "Velmora" / "config.json"), "{\r\n  \"twitch_login\": \"bob\"\r\n}");
    EXPECT_EQ(cfg_text(load_cfg(loc.config_path), "twitch_login"), "bob");
}

TEST(ConfigValues, ServerAddressAndTextOfKnownKeys) {
    struct Case {
        const char* name;
        const char* file;
        std::string address;
        bool has;
    };
    const std::vector<Case> cases = {
        {"absent", "{}", std::string(SERVER_URL), false},
        {"empty text is used as is", "{\"server_url\": \"\"}", "", true},
        {"set", "{\"server_url\": \"http://127.0.0.1:8000/\"}", "http://127.0.0.1:8000/", true},
        // Only a hand edit puts a value of another kind there; it counts as absent.
        {"number", "{\"server_url\": 5}", std::string(SERVER_URL), false},
        {"null", "{\"server_url\": null}", std::string(SERVER_URL), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json record = *parse_json(c.file);
        EXPECT_EQ(server_address(record), c.address);
        EXPECT_EQ(cfg_has(record, "server_url"), c.has);
        EXPECT_EQ(cfg_text(record, "server_url"), c.has ? c.address : "");
    }
}

TEST(ConfigValues, SetKeepsThePlaceOfAPresentKey) {
    Json record = *parse_json("{\"twitch_login\": \"a\", \"x\": 1}");
    cfg_set(record, "twitch_login", "b");
    cfg_set(record, "twitch_display", "B");
    EXPECT_EQ(record.dump(), "{\"twitch_login\":\"b\",\"x\":1,\"twitch_display\":\"B\"}");
}

}  // namespace
}  // namespace velmora
