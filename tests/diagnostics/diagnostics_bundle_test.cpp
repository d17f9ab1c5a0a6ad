#include <gtest/gtest.h>

#include "diagnostics/diagnostics_bundle.hpp"
#include "diagnostics/log_file.hpp"
#include "diagnostics/zip_archive.hpp"
#include "settings/constants.hpp"
#include "settings/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_reader.hpp"

#include <chrono>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ZipArchive, Crc32OfTheCheckString) {
    EXPECT_EQ(crc32("123456789"), 0xCBF43926U);
    EXPECT_EQ(crc32(""), 0U);
}

TEST(ZipArchive, EntriesReadBackWithTheirNamesAndBytes) {
    ZipArchive zip;
    const auto now = std::chrono::system_clock::now();
    zip.add("a.txt", "alpha\n", now);
    zip.add("folder/b\u00e9.bin", std::string("\0\x01\xff", 3), now);
    zip.add("empty", "", now);
    const auto entries = test::read_stored_zip(zip.bytes());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.at("a.txt"), "alpha\n");
    EXPECT_EQ(entries.at("folder/b\u00e9.bin"), std::string("\0\x01\xff", 3));
    EXPECT_EQ(entries.at("empty"), "");
}

constexpr const char* RESULT_ROW = "SnapshotID,Player\nsnap-77,results-row-never-in-bundle";
constexpr const char* TOKEN = "tok3nvalue99zz";

// A program's worth of files: logs, settings, an outbox with two results, overlay files and
// a crash report.
class DiagnosticsBundle : public ::testing::Test {
protected:
    void SetUp() override {
        sources = {tmp / "local" / "logs", tmp / "local" / "crashes", tmp / "app" / "config.json",
                   tmp / "app" / "outbox.json", tmp / "program"};
        {
            LogFile log(sources.log_folder);
            log.write("info", "Watching C:\\Saves");
            log.write("error", "Sign-in answer #access_token=" + std::string(TOKEN));
            ASSERT_TRUE(log.flush(5s));
        }
        config = "{\r\n  \"twitch_login\": \"ann\",\r\n  \"extra\": [1, 2]\r\n}";
        test::write_bytes(sources.config_path, config);
        Json race = {{"kind", "race"},
                     {"payload",
                      {{"streamer_username", "ann"},
                       {"csv_content", RESULT_ROW},
                       {"summary_csv_content", "SnapshotID,Status\nsnap-77,final"},
                       {"map_csv_content", ""}}}};
        Json royale = {{"kind", "royale"},
                       {"payload",
                        {{"streamer_username", "ann"},
                         {"csv_content", "SnapshotID\nroy-5"},
                         {"summary_csv_content", ""}}}};
        test::write_bytes(sources.queue_path, to_compact_text(Json::array({race, royale})));
        test::write_bytes(sources.program_folder / "Velmora_TotalPoints.txt", "1234");
        test::write_bytes(sources.program_folder / "Velmora_PointsToday.txt", "56");
        test::write_bytes(sources.crash_folder / "crash-000000000001-9.txt",
                          "Velmora Companion: fatal signal 11 (SIGSEGV)\n");
        report.server = "http://127.0.0.1:9";
        report.steps = {{"name resolution", true, false, "127.0.0.1", 0.001},
                        {"GET /config", false, false, "HTTP 500", 0.01}};
    }

    std::map<std::string, std::string> written() {
        const auto result = write_diagnostics_bundle(sources, tmp / "out.zip", report);
        EXPECT_FALSE(result.error) << *result.error;
        return test::read_stored_zip(test::read_bytes(tmp / "out.zip"));
    }

    test::TempDir tmp;
    BundleSources sources;
    std::string config;
    ConnectionReport report;
};

TEST_F(DiagnosticsBundle, HoldsEveryPartAndNoResultTextOrSecret) {
    const auto entries = written();
    for (const char* name : {"about.txt", "logs/velmora.log", "config.json", "outbox-summary.txt",
                             "overlay/Velmora_TotalPoints.txt", "overlay/Velmora_PointsToday.txt",
                             "crash/crash-000000000001-9.txt", "self-test.txt"}) {
        EXPECT_EQ(entries.count(name), 1u) << name;
    }
    EXPECT_EQ(entries.at("config.json"), config);
    EXPECT_EQ(entries.at("overlay/Velmora_TotalPoints.txt"), "1234");
    EXPECT_NE(entries.at("logs/velmora.log").find("Watching C:\\Saves"), std::string::npos);

    const std::string& about = entries.at("about.txt");
    EXPECT_NE(about.find("Velmora Companion " + std::string(VERSION)), std::string::npos);
    EXPECT_NE(about.find("Built-in server address: " + std::string(SERVER_URL)), std::string::npos);
    EXPECT_NE(about.find("System: "), std::string::npos);

    const std::string& outbox = entries.at("outbox-summary.txt");
    EXPECT_NE(outbox.find("Pending results: 2"), std::string::npos) << outbox;
    EXPECT_NE(outbox.find("1. kind race, snapshot snap-77, "), std::string::npos) << outbox;
    EXPECT_NE(outbox.find("2. kind royale, snapshot roy-5, "), std::string::npos) << outbox;

    EXPECT_NE(entries.at("self-test.txt").find("FAIL GET /config: HTTP 500"), std::string::npos);

    for (const auto& [name, bytes] : entries) {
        EXPECT_EQ(bytes.find("results-row-never-in-bundle"), std::string::npos) << name;
        EXPECT_EQ(bytes.find(TOKEN), std::string::npos) << name;
    }
}

// Credentials in the settings, in a log that an older version wrote and in the self-test never
// reach the zip; the rest of each stays as it was.
TEST_F(DiagnosticsBundle, CredentialsInTheSettingsLogsAndSelfTestAreHidden) {
    const std::string token = TOKEN;
    test::write_bytes(sources.config_path, "{\r\n  \"server_url\": \"https://ann:" + token +
                                               "@league.example.org\",\r\n  \"oauth_token\": \"" +
                                               token + "\"\r\n}");
    test::write_bytes(
        sources.log_folder / "velmora.1.log",
        "2026-01-01T00:00:00.000+00:00 [error] back=%23access_token%3D" + token + "%26scope%3D\n");
    report.server = "http://ann:" + token + "@127.0.0.1:9";
    report.steps.push_back({"GET /x", false, false, "refused X-Api-Key: " + token, 0.01});

    const auto entries = written();
    for (const auto& [name, bytes] : entries) {
        EXPECT_EQ(bytes.find(TOKEN), std::string::npos) << name << ": " << bytes;
    }
    EXPECT_EQ(entries.at("config.json"),
              "{\r\n  \"server_url\": \"https://ann:[hidden]@league.example.org\",\r\n"
              "  \"oauth_token\": \"[hidden]\"\r\n}");
    EXPECT_NE(entries.at("logs/velmora.1.log").find("back=%23access_token%3D[hidden]%26scope%3D"),
              std::string::npos);
    const std::string& self_test = entries.at("self-test.txt");
    EXPECT_NE(self_test.find("Server: http://ann:[hidden]@127.0.0.1:9\n"), std::string::npos);
    EXPECT_NE(self_test.find("FAIL GET /x: refused X-Api-Key: [hidden] ("), std::string::npos);
}

TEST_F(DiagnosticsBundle, MissingPartsAreNotedAndTheRestIsWritten) {
    fs::remove(sources.config_path);
    fs::remove_all(sources.crash_folder);
    const auto entries = written();
    EXPECT_EQ(entries.count("config.json"), 0u);
    EXPECT_NE(entries.at("missing.txt").find("config.json: not there"), std::string::npos);
    EXPECT_EQ(entries.count("logs/velmora.log"), 1u);
}

TEST_F(DiagnosticsBundle, AZipThatCannotBeWrittenGivesTheReason) {
    const auto result =
        write_diagnostics_bundle(sources, tmp / "no such folder" / "out.zip", report);
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.error->empty());
}

}  // namespace
}  // namespace velmora
