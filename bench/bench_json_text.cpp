// Writing and reading speed of the JSON text forms on a 10 MB outbox.

#include "settings/json_text.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// An outbox of race items whose CSV text looks like the game's: mostly ASCII, CR LF
// line ends, now and then a name with accents or an emoji.
velmora::Json make_outbox(std::size_t target_bytes) {
    std::string csv;
    for (int row = 0; csv.size() < 200000; ++row) {
        csv += std::to_string(row) + ",player_" + std::to_string(row * 7919 % 10007) +
               ",Marble Racer " + (row % 25 == 0 ? "Zo\xC3\xAB \xF0\x9F\x8E\xAE" : "Bob") + "," +
               std::to_string(row * 13 % 1000) + ",1," + std::to_string(row * 31 % 600) + ".25\r\n";
    }
    velmora::Json outbox = velmora::Json::array();
    std::size_t total = 0;
    while (total < target_bytes) {
        velmora::Json payload = {{"streamer_username", "zed"},
                                 {"csv_content", csv},
                                 {"summary_csv_content", csv.substr(0, 2000)},
                                 {"map_csv_content", "Map,Author\r\nSky Loop,Ann\r\n"}};
        outbox.push_back({{"kind", "race"}, {"payload", std::move(payload)}});
        total += csv.size() + 2100;
    }
    return outbox;
}

// Processor time rather than wall time: the build machines are shared, and the figure
// should not depend on how many other jobs run beside it.
template <typename Work>
double best_seconds(int rounds, Work&& work) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const std::clock_t start = std::clock();
        work();
        const double took = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        if (took < best) best = took;
    }
    return best;
}

}  // namespace

int main() {
    const velmora::Json outbox = make_outbox(10u << 20);
    std::string compact;
    std::string settings;
    const double compact_s = best_seconds(5, [&] { compact = velmora::to_compact_text(outbox); });
    const double settings_s =
        best_seconds(5, [&] { settings = velmora::to_settings_text(outbox); });
    bool parsed = false;
    const double parse_s =
        best_seconds(3, [&] { parsed = velmora::parse_json(compact).has_value(); });
    const double mb = static_cast<double>(compact.size()) / 1e6;
    std::printf("compact_text_size: %.1f MB\n", mb);
    std::printf("compact_text_write: %.0f MB/s\n", mb / compact_s);
    std::printf("settings_text_write: %.0f MB/s\n",
                static_cast<double>(settings.size()) / 1e6 / settings_s);
    std::printf("parse_json: %.0f MB/s\n", parsed ? mb / parse_s : 0.0);
    return 0;
}
