#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::test {

// One result as the game wrote it.
struct GameResult {
    std::string kind;  // "race" or "royale"
    std::string snapshot_id;
    std::string result_text;
    std::string summary_text;
};

// Writes race and royale results into a save folder the way the game does: the result file,
// then its final summary, each with the same unique snapshot id. Every file is moved into
// place whole, so the program never reads half a file and the ids seen are exactly these.
class FakeGame {
public:
    // `id_prefix` keeps the ids of one run apart from any other run's.
    FakeGame(std::filesystem::path saves, std::string id_prefix);

    GameResult write_result(std::string_view kind);
    void write_final_summary(const GameResult& result);
    GameResult play(std::string_view kind);  // result, then its final summary at once

    int written() const { return _count; }  // results begun, from any thread

private:
    void _put(std::string_view file_name, const std::string& text) const;

    std::filesystem::path _saves;
    std::string _prefix;
    std::atomic<int> _count{0};
};

// The snapshot id of a result text written by FakeGame ("" for any other text).
std::string snapshot_of(std::string_view result_text);

}  // namespace velmora::test
