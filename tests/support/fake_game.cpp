#include "support/fake_game.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velmora::test {

namespace {

constexpr std::string_view HEADER = "snapshotid,player,points\r\n";

}  // namespace

FakeGame::FakeGame(std::filesystem::path saves, std::string id_prefix)
    : _saves(std::move(saves)), _prefix(std::move(id_prefix)) {
    std::filesystem::create_directories(_saves);
}

GameResult FakeGame::write_result(std::string_view kind) {
    const int number = ++_count;
    GameResult result;
    result.kind = std::string(kind);
    result.snapshot_id = _prefix + "-" + std::to_string(number);
    result.result_text = std::string(HEADER);
    // A varying number of rows, so that consecutive files differ in size as well.
    const int players = 2 + number % 7;
    for (int player = 0; player < players; ++player) {
        result.result_text += result.snapshot_id + ",Zo\xC3\xAB " + std::to_string(player) + "," +
                              std::to_string(100 - player) + "\r\n";
    }
    result.summary_text = "snapshotid,status,players\r\n" + result.snapshot_id + ",final," +
                          std::to_string(players) + "\r\n";
    _put(kind == "race" ? "LastSeasonRace.csv" : "LastSeasonRoyale.csv", result.result_text);
    return result;
}

void FakeGame::write_final_summary(const GameResult& result) {
    _put(result.kind == "race" ? "LastSeasonRaceSummary.csv" : "LastSeasonRoyaleSummary.csv",
         result.summary_text);
}

GameResult FakeGame::play(std::string_view kind) {
    GameResult result = write_result(kind);
    write_final_summary(result);
    return result;
}

void FakeGame::_put(std::string_view file_name, const std::string& text) const {
    const std::filesystem::path target = _saves / file_name;
    std::filesystem::path part = target;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) throw std::runtime_error("cannot write " + part.string());
    }
    // Windows refuses to replace a file that the watcher has open for reading at that moment;
    // the game's own writes meet the same, and a moment later the move goes through.
    for (int attempt = 1;; ++attempt) {
        std::error_code error;
        std::filesystem::rename(part, target, error);
        if (!error) return;
        if (attempt == 100) throw std::filesystem::filesystem_error("rename", part, target, error);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string snapshot_of(std::string_view result_text) {
    if (!result_text.starts_with(HEADER)) return {};
    const std::string_view row = result_text.substr(HEADER.size());
    const std::size_t comma = row.find(',');
    return comma == std::string_view::npos ? std::string() : std::string(row.substr(0, comma));
}

}  // namespace velmora::test
