// velmora-dev-server: a local stand-in for the league server, for demos and tests.
#include "devleague/league_server.hpp"
#include "devleague/league_store.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The type that a signal handler may write; volatile makes the polling loop read it afresh.
volatile std::sig_atomic_t stop_asked = 0;

// Only sets the flag, because little else is allowed in a signal handler; the stopper thread in
// main does the actual stopping.
extern "C" void on_stop_signal(int) {
    stop_asked = 1;
}

constexpr const char* USAGE =
    "usage: velmora-dev-server [--port N] [--db FILE] [--client-id TEXT]\n"
    "                          [--offer-version TEXT] [--season NAME] [--offline-409]\n"
    "                          [--ingest-log FILE]\n"
    "                          [--offer-download FILE] [--download-fault KIND]\n"
    "  --port N             port on 127.0.0.1; 0 picks a free one (default 8787)\n"
    "  --db FILE            SQLite file, or :memory: (default velmora-dev.db here)\n"
    "  --client-id TEXT     Twitch client id that /config hands out\n"
    "  --offer-version TEXT version that /companion/version offers (default " VELMORA_VERSION
    ")\n"
    "  --season NAME        active season's name; empty for none\n"
    "  --offline-409        answer every ingest with 409 (streamer not live)\n"
    "  --ingest-log FILE    append \"MS KIND ID STATUS DUPLICATE\" for each ingest call answered\n"
    "  --offer-download FILE\n"
    "                       serve FILE at /companion/download/exe, whatever the mode\n"
    "  --download-fault KIND\n"
    "                       how that download fails: html (a page instead), drop (the\n"
    "                       connection closes half-way), missing (404); none by default\n"
    "Prints \"listening: http://127.0.0.1:PORT\" once it accepts calls.\n";

// The defaults for port and database are also spelled out in USAGE, so change both together.
struct Arguments {
    int port = 8787;
    std::string db = "velmora-dev.db";
    std::string ingest_log;
    velmora::devleague::LeagueOptions options;
};

// Succeeds only if the whole text is a number from 0 to 65535: "80x", "" and "70000" fail. `port`
// may already be overwritten on failure, which is harmless since parse() then gives up.
bool parse_port(std::string_view text, int& port) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

// False (after a message) when the command line cannot be used.
bool parse(int argc, char** argv, Arguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument and moves `i` past it, so the loop does not read the value as an
        // option. Fails when the option comes last.
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string text;
        // Each option that is accepted ends in `continue`. One with a missing or bad value falls
        // through to the error at the bottom, which still names the option because `arg` was taken
        // before `i` moved.
        if (arg == "--port" && value(text) && parse_port(text, out.port)) continue;
        if (arg == "--db" && value(out.db)) continue;
        if (arg == "--ingest-log" && value(out.ingest_log)) continue;
        if (arg == "--client-id" && value(out.options.client_id)) continue;
        if (arg == "--offer-version" && value(out.options.offer_version)) continue;
        if (arg == "--season" && value(out.options.season)) continue;
        // An empty file name is refused here, while --season takes an empty text to mean no
        // season.
        if (arg == "--offer-download" && value(text) && !text.empty()) {
            out.options.offer_download = text;
            continue;
        }
        if (arg == "--download-fault" && value(text)) {
            if (const auto fault = velmora::devleague::download_fault_from_text(text)) {
                out.options.download_fault = *fault;
                continue;
            }
        }
        if (arg == "--offline-409") {
            out.options.offline_409 = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        }
        std::cerr << "velmora-dev-server: cannot use argument '" << arg << "'\n" << USAGE;
        return false;
    }
    return true;
}

}  // namespace

// Exit codes: 2 for an unusable command line, 1 for a failure to start or serve, 0 after a normal
// end or a stop signal.
int main(int argc, char** argv) {
    Arguments args;
    if (!parse(argc, argv, args)) return 2;
    try {
        // The log and its mutex are declared before the server because the callback holds
        // references to them and must not outlive them.
        std::ofstream ingest_log;
        std::mutex ingest_log_mutex;
        if (!args.ingest_log.empty()) {
            ingest_log.open(args.ingest_log, std::ios::binary | std::ios::app);
            if (!ingest_log) {
                std::cerr << "velmora-dev-server: cannot open " << args.ingest_log << "\n";
                return 1;
            }
            // Milliseconds since the epoch first, so a run's lines can be set beside its samples.
            args.options.on_ingest = [&](std::string_view kind, const std::string& id, int status,
                                         bool duplicate) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
                // Keeps lines whole when several calls end at once. An empty id is written as "-",
                // so a line keeps its five fields, as in "1700000000000 race - 200 0"; std::endl
                // flushes each line for a reader that follows the file.
                const std::lock_guard lock(ingest_log_mutex);
                ingest_log << ms << ' ' << kind << ' ' << (id.empty() ? "-" : id) << ' ' << status
                           << ' ' << (duplicate ? 1 : 0) << std::endl;
            };
        }
        // Declared before the server that uses it, so it is destroyed after it.
        velmora::devleague::LeagueStore store(args.db);
        velmora::devleague::LeagueServer server(store, args.options);
        // The returned port can differ from the one asked for: with 0 it is the port that was
        // picked, and that is the one printed below.
        const int port = server.bind(args.port);
        if (port <= 0) {
            std::cerr << "velmora-dev-server: cannot listen on 127.0.0.1:" << args.port << "\n";
            return 1;
        }
        std::signal(SIGINT, on_stop_signal);
        std::signal(SIGTERM, on_stop_signal);
        // Lets the stopper thread end when listen() returns without a signal; otherwise the join
        // below would wait forever.
        std::atomic<bool> served{false};
        // Polls every 100 ms, so a signal takes about that long to reach server.stop(). The call
        // has to come from another thread because this one is busy in listen().
        std::thread stopper([&] {
            while (!stop_asked && !served)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server.stop();
        });
        // Flushed at once, so a script reading through a pipe can pick up the port before any call
        // is made.
        std::cout << "listening: http://127.0.0.1:" << port << std::endl;
        const bool ok = server.listen();
        served = true;
        stopper.join();
        // A stop that was asked for counts as success, whatever listen() returned.
        return ok || stop_asked ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "velmora-dev-server: " << error.what() << "\n";
        return 1;
    }
}
