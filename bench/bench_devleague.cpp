// The dev league server under load, as a process of its own (Linux: fork, /proc): ingests per
// second from 4 parallel clients through the program's own HTTP client (a new connection per
// request, as the program sends them), then the server's memory once 10,000 results are
// stored. Before that, the time one ingest of a wide result takes at 100 KB, 400 KB and 4 MB:
// a header of many columns (half the body) over many short rows, where reading a column per
// row would cost columns times rows. Arguments: the results per client (default 2500).

#include "service/endpoints.hpp"
#include "service/http_client.hpp"
#include "settings/json_text.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;
constexpr int CLIENTS = 4;

std::string race_text(const std::string& id) {
    std::string text = "SnapshotId,Position,Player,Points,FinishTime,WorldRecord\r\n";
    for (int place = 1; place <= 10; ++place) {
        text += id + "," + std::to_string(place) + ",Player " + std::to_string(place) + "," +
                std::to_string(33 - 3 * place) + ",4" + std::to_string(place) + ".120,0\r\n";
    }
    return text;
}

// A race body of about `bytes`: half a header, its read columns first and then unused ones
// (a name is looked for from the last column), then short rows.
std::string wide_race_text(std::size_t bytes) {
    std::string text = "SnapshotId,Points,WorldRecord,Player";
    for (int column = 0; text.size() < bytes / 2; ++column)
        text += ",Unused" + std::to_string(column);
    text += "\r\n";
    const std::string row = "wide,1,0,P\r\n";
    while (text.size() + row.size() <= bytes) text += row;
    return text;
}

// Kilobytes of a /proc status line ("VmRSS:", "VmHWM:"), or -1.
long status_kb(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int per_client = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2500;
    const fs::path folder =
        fs::temp_directory_path() / ("velmora-bench-league-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string db = (folder / "league.db").string();
    const std::string log = (folder / "server.log").string();

    const pid_t server = fork();
    if (server == 0) {
        if (!std::freopen(log.c_str(), "w", stdout)) _exit(126);
        execl(VELMORA_DEV_SERVER_EXE, VELMORA_DEV_SERVER_EXE, "--port", "0", "--db", db.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string url;
    for (int i = 0; i < 100 && url.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(log);
        std::string line;
        if (std::getline(in, line) && line.rfind("listening: ", 0) == 0) url = line.substr(11);
    }
    if (url.empty()) {
        std::fprintf(stderr, "the dev server did not start\n");
        kill(server, SIGKILL);
        return 1;
    }

    std::printf("dev_server_rss_empty: %ld kB\n", status_kb(server, "VmRSS:"));
    for (const auto& [label, bytes] :
         {std::pair{"100kB", std::size_t{100'000}}, std::pair{"400kB", std::size_t{400'000}},
          std::pair{"4MB", std::size_t{4'000'000}}}) {
        Json payload = Json::object();
        payload["streamer_username"] = "wide_streamer";
        payload["csv_content"] = wide_race_text(bytes);
        payload["summary_csv_content"] = "";
        payload["map_csv_content"] = "";
        const auto sent = Clock::now();
        const int status = http_post_json(url + "/ingest/race", payload.dump(), 600).status;
        const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        std::printf("dev_server_ingest_wide_%s: %.3f s (status %d)\n", label, seconds, status);
    }
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            const std::string login = "streamer_" + std::to_string(c);
            for (int i = 0; i < per_client; ++i) {
                Json payload = Json::object();
                payload["streamer_username"] = login;
                payload["csv_content"] =
                    race_text("s" + std::to_string(c) + "-" + std::to_string(i));
                payload["summary_csv_content"] = "SnapshotId,Status\r\nx,Final\r\n";
                payload["map_csv_content"] = "";
                if (post_ingest(url, "race", payload).status != 200) ++failures;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int total = CLIENTS * per_client;

    std::printf("dev_server_ingests_%d_clients: %.0f ingests/s\n", CLIENTS, total / seconds);
    std::printf("dev_server_results_stored: %d results\n", total - failures.load());
    std::printf("dev_server_rss_after_results: %ld kB\n", status_kb(server, "VmRSS:"));
    std::printf("dev_server_rss_peak: %ld kB\n", status_kb(server, "VmHWM:"));
    std::error_code error;
    std::printf(
        "dev_server_db_size: %ld kB\n",
        static_cast<long>((fs::file_size(db, error) + fs::file_size(db + "-wal", error)) / 1024));

    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    fs::remove_all(folder, error);
    return failures == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
