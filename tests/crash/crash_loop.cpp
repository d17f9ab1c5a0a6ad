// The crash loop: the real program is killed (SIGKILL, or TerminateProcess on Windows) at
// random moments (during appends, flushes and saves too) and started again, while a fake
// game writes race and royale results and a test server answers 200, 503 or nothing at
// random. At the end the server answers 200 and the program runs until everything is
// delivered; then every result that the program had queued must have reached the server.
//
//   velmora_crash_loop [--kills N] [--seed S] [--figures FILE] [--logs DIR]   (N: 300)
//
// Prints "name: value" lines (and writes them to FILE as well, where a test run that hides
// the output of passing tests can still show them). Every result the game wrote is judged:
// arrived, overwritten unseen (the game replaced it before any copy could see it whole), or
// lost. Exits 0 only when none was lost, every duplicate is explained by a kill between the
// request and the save, every kill mode landed where it aims at least once, every outbox.json
// read parsed, and every delivered payload is exactly what the game wrote.
// With --logs, the program's own log files are left in DIR.

#include "settings/json_text.hpp"
#include "support/fake_game.hpp"
#include "support/league_replies.hpp"
#include "support/real_program.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr auto FINAL_LIMIT = 60s;
constexpr auto WATCHING_LIMIT = 60s;  // from a start to the watcher's first heartbeat
// A watcher that ran this long after a final summary, with no newer result of its kind in
// between, has made a pass that saw it (the program's poll is 2 s).
constexpr auto CERTAIN_PASS = 6s;
// Every save of the program holds this long between writing its new file and the move, so that
// a kill just after the server's answer lands before the save that records it.
constexpr auto SAVE_PAUSE = 300ms;
// The next result of a kind comes at least this long after the last (the game's pace).
constexpr auto SAME_KIND_GAP = 2500ms;

struct Written {
    GameResult result;
    Clock::time_point result_at;
    Clock::time_point summary_at;
};

// The moment each life is killed, picked one of four ways.
enum class KillMode { anywhere_from_start, anywhere_in_run, after_answer, around_queue };
constexpr const char* KILL_MODE_NAMES[] = {"anywhere from the start", "anywhere in a run",
                                           "between answer and save", "around a queuing pass"};

struct Kill {
    KillMode mode = KillMode::anywhere_from_start;
    bool landed = false;                  // it came where its mode aims
    std::optional<std::string> answered;  // after_answer: the id whose 200 it followed
    Clock::time_point sent;
    Clock::time_point reaped;
    bool read = false;             // outbox.json was there and readable right after the kill
    std::set<std::string> queued;  // ids in it
};

struct Life {
    Clock::time_point started;
    std::optional<Clock::time_point> watching;  // the watcher's first heartbeat arrived
    Clock::time_point ended;
};

// Random numbers for several threads.
class Dice {
public:
    explicit Dice(unsigned seed) : _engine(seed) {}
    double uniform(double low, double high) {
        const std::lock_guard lock(_mutex);
        return std::uniform_real_distribution<double>(low, high)(_engine);
    }
    Ms between(Ms low, Ms high) {
        return Ms(static_cast<Ms::rep>(
            uniform(static_cast<double>(low.count()), static_cast<double>(high.count()))));
    }

private:
    std::mutex _mutex;
    std::mt19937 _engine;
};

std::optional<std::string> read_if_there(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CrashLoop {
public:
    CrashLoop(int kills, unsigned seed, std::string figures, std::string logs)
        : _kills_wanted(kills),
          _figures(std::move(figures)),
          _logs(std::move(logs)),
          _seed(seed),
          _dice(seed),
          _server([this](const Request& request) { return _decide(request); }),
          _program(_root.path(), VELMORA_COMPANION_EXE, VELMORA_COMPANION_ICON),
          _game(_program.saves(), "s" + std::to_string(seed)) {
        _program.write_settings(_server.url());
        _program.add_environment("VELMORA_TEST_SAVE_PAUSE", std::to_string(SAVE_PAUSE.count()));
    }

    int run();

private:
    Reply _decide(const Request& request);
    void _play();
    void _watch_outbox();
    std::size_t _start_life();
    bool _wait_watching(std::size_t before);
    void _one_life();
    void _kill(KillMode mode, std::optional<std::string> answered = std::nullopt);
    bool _final_delivery();
    Clock::time_point _sender_started(const Exchange& exchange) const;
    std::string _timeline(const std::string& id, const std::vector<Exchange>& exchanges) const;
    void _keep_logs();
    int _report();

    const int _kills_wanted;
    const std::string _figures;  // a file for the figures too, when not empty
    const std::string _logs;     // a folder for the program's logs, when not empty
    const unsigned _seed;
    Dice _dice;
    TempDir _root;
    ScriptedServer _server;
    RealProgram _program;
    FakeGame _game;

    std::atomic<bool> _all_ok{false};  // the final phase: every ingest gets 200
    std::atomic<bool> _game_over{false};
    std::atomic<bool> _game_may_start{false};
    std::atomic<bool> _done{false};

    std::mutex _mutex;  // guards everything below
    std::vector<Written> _written;
    std::set<std::string> _seen_queued;
    std::vector<Kill> _kills;
    std::vector<Life> _lives;
    std::chrono::system_clock::time_point _first_start;  // to match the program's log
    std::vector<Clock::time_point> _heartbeats;
    int _parse_failures = 0;
    std::vector<std::string> _problems;
};

Reply CrashLoop::_decide(const Request& request) {
    if (request.method == "POST" && request.target == "/ingest/ping" &&
        request.body.find("folder_exists") != std::string::npos) {
        const std::lock_guard lock(_mutex);
        _heartbeats.push_back(request.arrived);
    }
    if (!is_ingest(request)) return usual_answer(request);
    if (_all_ok) return accepted();
    const double roll = _dice.uniform(0, 1);
    if (roll < 0.6) return accepted();
    if (roll < 0.8) return Reply::json(503, R"({"detail": "busy"})");
    return Reply::none();
}

// The game: a result at random moments, its final summary at once or a little later.
void CrashLoop::_play() {
    // The very first start takes what the save folder holds as seen: the game begins after it.
    wait_until([&] { return _game_may_start.load() || _game_over.load(); }, WATCHING_LIMIT);
    std::map<std::string, Clock::time_point> last;
    while (!_game_over) {
        std::this_thread::sleep_for(_dice.between(300ms, 2000ms));
        std::string kind = _dice.uniform(0, 1) < 0.5 ? "race" : "royale";
        const auto now = Clock::now();
        if (last.count(kind) && now - last[kind] < SAME_KIND_GAP) {
            kind = kind == "race" ? "royale" : "race";
            if (last.count(kind) && now - last[kind] < SAME_KIND_GAP) continue;
        }
        Written written;
        written.result = _game.write_result(kind);
        written.result_at = Clock::now();
        last[kind] = written.result_at;
        if (_dice.uniform(0, 1) < 0.5) std::this_thread::sleep_for(_dice.between(50ms, 1500ms));
        _game.write_final_summary(written.result);
        written.summary_at = Clock::now();
        const std::lock_guard lock(_mutex);
        _written.push_back(std::move(written));
    }
}

// Reads outbox.json all the time: every id ever seen there was queued.
void CrashLoop::_watch_outbox() {
    while (!_done) {
        if (const auto text = read_if_there(_program.outbox_file())) {
            const auto ids = outbox_snapshots(*text);
            const std::lock_guard lock(_mutex);
            if (ids) {
                _seen_queued.insert(ids->begin(), ids->end());
            } else {
                ++_parse_failures;
                _problems.push_back("outbox.json did not parse while the program ran: " +
                                    text->substr(0, 200));
            }
        }
        std::this_thread::sleep_for(10ms);
    }
}

void CrashLoop::_kill(KillMode mode, std::optional<std::string> answered) {
    Kill kill;
    kill.mode = mode;
    kill.answered = std::move(answered);
    kill.sent = Clock::now();
    _program.kill_hard();
    kill.reaped = Clock::now();
    const auto text = read_if_there(_program.outbox_file());
    const std::lock_guard lock(_mutex);
    _lives.back().ended = kill.reaped;
    if (text) {
        kill.read = true;
        const auto ids = outbox_snapshots(*text);
        if (ids) {
            kill.queued = *ids;
            // Accepted by the server, still in the file: the kill came before the save.
            if (kill.answered) kill.landed = ids->count(*kill.answered) != 0;
            _seen_queued.insert(ids->begin(), ids->end());
        } else {
            ++_parse_failures;
            _problems.push_back("outbox.json did not parse after kill " +
                                std::to_string(_kills.size() + 1) + ": " + text->substr(0, 200));
        }
    }
    _kills.push_back(std::move(kill));
}

// Starts the program in a new life; the heartbeats so far.
std::size_t CrashLoop::_start_life() {
    std::size_t heartbeats = 0;
    {
        const std::lock_guard lock(_mutex);
        if (_lives.empty()) _first_start = std::chrono::system_clock::now();
        _lives.push_back(Life{Clock::now(), std::nullopt, {}});
        heartbeats = _heartbeats.size();
    }
    _program.start();
    return heartbeats;
}

// Until a heartbeat newer than `before`: the watcher of this life has taken its start snapshot.
bool CrashLoop::_wait_watching(std::size_t before) {
    return wait_until(
        [&] {
            const std::lock_guard lock(_mutex);
            return _heartbeats.size() > before;
        },
        WATCHING_LIMIT);
}

// One start of the program and its kill, at a moment picked one of four ways.
void CrashLoop::_one_life() {
    const std::size_t heartbeats = _start_life();
    if (!_game_may_start) {
        _wait_watching(heartbeats);
        _game_may_start = true;
    }
    const double roll = _dice.uniform(0, 1);
    KillMode mode = KillMode::anywhere_from_start;
    std::optional<std::string> answered;
    bool landed = false;
    if (roll < 0.2) {
        // Anywhere from the start: start-up, the start snapshot, the first flush, a pass.
        std::this_thread::sleep_for(_dice.between(200ms, 6000ms));
        landed = true;
    } else {
        // The other moments are counted from when the watcher runs: under Wine a start alone
        // takes seconds, and a life killed before it watches tests nothing of the saves.
        const bool watching = _wait_watching(heartbeats);
        if (roll < 0.4) {
            mode = KillMode::anywhere_in_run;
            // Anywhere in a run: a pass, a flush, a wait.
            std::this_thread::sleep_for(_dice.between(0ms, 6000ms));
            landed = watching;
        } else if (roll < 0.7) {
            mode = KillMode::after_answer;
            // Just after the server accepted a result: inside the save's pause.
            const std::size_t before = _server.exchange_count();
            wait_until(
                [&] {
                    for (const Exchange& exchange : _server.exchanges(before)) {
                        if (is_ingest(exchange.request) && exchange.status == 200 &&
                            exchange.whole) {
                            answered = posted_snapshot(exchange.request);
                            return true;
                        }
                    }
                    return false;
                },
                8s);
            std::this_thread::sleep_for(_dice.between(0ms, SAVE_PAUSE / 3));
        } else {
            mode = KillMode::around_queue;
            // Around the pass that queues a result the game just finished.
            const int before = _game.written();
            landed = wait_until([&] { return _game.written() > before; }, 8s);
            std::this_thread::sleep_for(_dice.between(1500ms, 3000ms));
        }
    }
    if (!_program.running()) {
        const std::lock_guard lock(_mutex);
        _problems.push_back("the program ended by itself in life " + std::to_string(_lives.size()));
    }
    _kill(mode, std::move(answered));
    if (mode != KillMode::after_answer) {
        const std::lock_guard lock(_mutex);
        _kills.back().landed = landed;
    }
}

bool CrashLoop::_final_delivery() {
    _all_ok = true;
    const std::size_t heartbeats = _start_life();
    // An outbox left empty by the last kill proves nothing: this life must be running (and
    // able to take the close) first. A slow start on a busy machine would otherwise get the
    // close before it could answer it.
    const bool watching = _wait_watching(heartbeats);
    // No outbox.json at all: nothing was ever queued.
    const auto outbox_empty = [&] {
        const auto text = read_if_there(_program.outbox_file());
        return !text || *text == "[]";
    };
    const bool emptied = watching && wait_until(outbox_empty, FINAL_LIMIT);
    // The last removals may still be on their way to the file.
    std::this_thread::sleep_for(1s);
    const int code = _program.close(30s);
    {
        const std::lock_guard lock(_mutex);
        _lives.back().ended = Clock::now();
        if (!watching) _problems.push_back("the last run never began watching");
        if (code != 0) _problems.push_back("the last run ended with " + std::to_string(code));
    }
    return emptied;
}

int CrashLoop::run() {
    std::cout << "seed: " << _seed << std::endl;
    std::thread game([this] { _play(); });
    std::thread watcher([this] { _watch_outbox(); });
    for (int kill = 1; kill <= _kills_wanted; ++kill) {
        _one_life();
        if (kill % 25 == 0) std::cerr << "... " << kill << " kills" << std::endl;
    }
    _game_over = true;
    game.join();
    const bool emptied = _final_delivery();
    _done = true;
    watcher.join();
    if (!emptied) _problems.push_back("outbox.json was not empty a minute after the last start");
    _server.stop();
    const int code = _report();
    _keep_logs();
    return code;
}

// When the life that sent this request started. A life sends no result before its first
// heartbeat, so the sender is the last life watching when the request arrived; a request that
// a killed life had sent can arrive after the kill. Caller holds _mutex, lives' watching set.
Clock::time_point CrashLoop::_sender_started(const Exchange& exchange) const {
    for (auto life = _lives.rbegin(); life != _lives.rend(); ++life) {
        if (life->watching && *life->watching <= exchange.request.arrived) return life->started;
    }
    return exchange.answer_started.value_or(exchange.request.arrived);
}

// What happened to one id, in seconds from the first start: every request that carried it,
// and every start, first heartbeat and kill from the start of the life that sent it first
// until a little after its last request. Caller holds _mutex.
std::string CrashLoop::_timeline(const std::string& id,
                                 const std::vector<Exchange>& exchanges) const {
    const auto origin = _lives.front().started;
    const auto at = [&](Clock::time_point t) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.3f",
                      std::chrono::duration<double>(t - origin).count());
        return std::string(text);
    };
    std::multimap<Clock::time_point, std::string> events;
    std::optional<Clock::time_point> from;
    Clock::time_point until;
    for (const Exchange& exchange : exchanges) {
        if (!is_ingest(exchange.request) || posted_snapshot(exchange.request) != id) continue;
        if (!from) from = _sender_started(exchange);
        until = exchange.request.arrived + 5s;
        std::string line = "request, answer " + std::to_string(exchange.status);
        if (exchange.answer_started) line += " begun at " + at(*exchange.answer_started);
        line += exchange.whole ? ", whole" : ", not whole";
        if (exchange.client_left) line += ", client left";
        events.emplace(exchange.request.arrived, line);
    }
    if (!from) return "";
    const auto inside = [&](Clock::time_point t) { return t >= *from && t <= until; };
    for (std::size_t i = 0; i < _lives.size(); ++i) {
        const std::string life = "life " + std::to_string(i + 1);
        if (inside(_lives[i].started)) events.emplace(_lives[i].started, "start of " + life);
        if (_lives[i].watching && inside(*_lives[i].watching)) {
            events.emplace(*_lives[i].watching, "first heartbeat of " + life);
        }
    }
    for (const Kill& kill : _kills) {
        if (!inside(kill.sent)) continue;
        std::string line = "kill";
        if (!kill.read) {
            line += ", outbox.json not read";
        } else {
            line += kill.queued.count(id) ? ", outbox.json held it" : ", outbox.json without it";
        }
        events.emplace(kill.sent, line);
    }
    std::string text;
    for (const auto& [when, what] : events) text += "\n    " + at(when) + " s: " + what;
    return text;
}

void CrashLoop::_keep_logs() {
    if (_logs.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(_logs, error);
    std::filesystem::copy(_program.local_app_data(), _logs,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          error);
    const std::time_t start = std::chrono::system_clock::to_time_t(_first_start);
    char utc[32] = {};
    std::strftime(utc, sizeof(utc), "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&start));
    std::cout << (error ? "cannot keep the program's logs in " + _logs + ": " + error.message()
                        : "the program's logs are in " + _logs +
                              "; its first start, 0 s above, was at " + utc)
              << std::endl;
}

int CrashLoop::_report() {
    const std::lock_guard lock(_mutex);
    // Life of each heartbeat: the watcher of that life had taken its start snapshot.
    for (const auto at : _heartbeats) {
        for (Life& life : _lives) {
            if (at >= life.started && (life.ended == Clock::time_point{} || at <= life.ended)) {
                if (!life.watching || at < *life.watching) life.watching = at;
            }
        }
    }

    std::map<std::string, const Written*> by_id;
    for (const Written& written : _written) by_id[written.result.snapshot_id] = &written;

    // Deliveries: whole 200 answers; every ingest request proves its id was queued.
    std::map<std::string, std::vector<const Exchange*>> delivered;
    std::set<std::string> at_server;
    int corrupted = 0;
    const std::vector<Exchange> exchanges = _server.exchanges();
    for (const Exchange& exchange : exchanges) {
        if (!is_ingest(exchange.request)) continue;
        const std::string id = posted_snapshot(exchange.request);
        const auto found = by_id.find(id);
        if (found == by_id.end() || !carries(exchange.request, found->second->result)) {
            ++corrupted;
            _problems.push_back("a payload that the game did not write: " +
                                exchange.request.body.substr(0, 200));
            continue;
        }
        at_server.insert(id);
        if (exchange.status == 200 && exchange.whole) delivered[id].push_back(&exchange);
    }
    for (auto& [id, list] : delivered) {
        std::sort(list.begin(), list.end(), [](const Exchange* a, const Exchange* b) {
            return a->request.arrived < b->request.arrived;
        });
    }

    // Every result is judged. Queued for sure: seen in outbox.json or sent to the server. Could
    // not be missed: a start ran after its final summary and before the next result of its
    // kind (the start picks up what no copy saw), or a watcher ran a whole pass in that time.
    // Neither, and not delivered: the game replaced it before any copy could see it whole.
    std::set<std::string> queued = _seen_queued;
    queued.insert(at_server.begin(), at_server.end());
    const auto next_of_kind = [&](const Written& written) -> std::optional<Clock::time_point> {
        std::optional<Clock::time_point> next;
        for (const Written& other : _written) {
            if (other.result.kind == written.result.kind && other.result_at > written.result_at &&
                (!next || other.result_at < *next)) {
                next = other.result_at;
            }
        }
        return next;
    };
    const auto could_not_be_missed = [&](const Written& written) {
        const auto next = next_of_kind(written);
        const auto before_next = [&](Clock::time_point t) { return !next || t < *next; };
        for (const Life& life : _lives) {
            if (!life.watching) continue;
            if (life.started > written.summary_at && before_next(*life.watching)) return true;
            const auto pass_by = written.summary_at + CERTAIN_PASS;
            if (*life.watching <= written.summary_at && life.ended >= pass_by &&
                before_next(pass_by)) {
                return true;
            }
        }
        return false;
    };
    int arrived = 0;
    int overwritten_unseen = 0;
    int lost = 0;
    for (const Written& written : _written) {
        const std::string& id = written.result.snapshot_id;
        if (delivered.count(id) != 0) {
            ++arrived;
        } else if (queued.count(id) != 0 || could_not_be_missed(written)) {
            ++lost;
            _problems.push_back("lost: " + id);
        } else {
            ++overwritten_unseen;
        }
    }

    // Where each kill mode aimed, and how often it got there.
    std::map<KillMode, std::pair<int, int>> aims;  // mode -> (kills, landed)
    for (const Kill& kill : _kills) {
        auto& [kills, landed] = aims[kill.mode];
        ++kills;
        landed += kill.landed;
    }
    if (!_kills.empty() && aims[KillMode::after_answer].second == 0) {
        _problems.push_back("no kill landed between the server's answer and the save");
    }

    // A second delivery is explained by a kill that ended the life which sent the earlier
    // request (at any moment after it began, since the request itself may arrive after the
    // kill) before the later request, while outbox.json still held the id.
    int duplicates = 0;
    int unexplained = 0;
    for (const auto& [id, list] : delivered) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            ++duplicates;
            const bool explained = std::any_of(_kills.begin(), _kills.end(), [&](const Kill& k) {
                return k.reaped > _sender_started(*list[i - 1]) &&
                       k.sent < list[i]->request.arrived && k.queued.count(id) != 0;
            });
            if (!explained) {
                ++unexplained;
                _problems.push_back("duplicate without a kill between answer and save: " + id +
                                    _timeline(id, exchanges));
            }
        }
    }

    const auto started = _lives.empty() ? Clock::now() : _lives.front().started;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    std::ostringstream figures;
    figures << "kills: " << _kills.size() << "\n";
    for (const auto mode : {KillMode::anywhere_from_start, KillMode::anywhere_in_run,
                            KillMode::after_answer, KillMode::around_queue}) {
        const auto& [kills, landed] = aims[mode];
        figures << "kills " << KILL_MODE_NAMES[static_cast<int>(mode)] << ": " << kills
                << ", landed " << landed << "\n";
    }
    figures << "results written: " << _written.size() << "\n"
            << "arrived: " << arrived << "\n"
            << "overwritten unseen: " << overwritten_unseen << "\n"
            << "lost: " << lost << "\n"
            << "duplicates: " << duplicates << "\n"
            << "unexplained duplicates: " << unexplained << "\n"
            << "corrupted: " << corrupted << "\n"
            << "outbox parse failures: " << _parse_failures << "\n"
            << "seconds: " << seconds << "\n";
    for (const std::string& problem : _problems) figures << "problem: " << problem << "\n";
    const bool passed = lost == 0 && unexplained == 0 && corrupted == 0 && _parse_failures == 0 &&
                        _problems.empty() && static_cast<int>(_kills.size()) == _kills_wanted;
    figures << (passed ? "crash loop passed" : "crash loop FAILED") << "\n";
    std::cout << figures.str() << std::flush;
    if (!_figures.empty()) {
        std::ofstream out(_figures, std::ios::binary | std::ios::trunc);
        out << "seed: " << _seed << "\n" << figures.str();
        if (!out.flush()) {
            std::cout << "cannot write the figures to " << _figures << std::endl;
            return 1;
        }
    }
    return passed ? 0 : 1;
}

}  // namespace
}  // namespace velmora::test

int main(int argc, char* argv[]) {
    int kills = 300;
    unsigned seed = std::random_device{}();
    std::string figures;
    std::string logs;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--kills") {
            kills = std::atoi(argv[i + 1]);
        } else if (name == "--seed") {
            seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (name == "--figures") {
            figures = argv[i + 1];
        } else if (name == "--logs") {
            logs = argv[i + 1];
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--kills N] [--seed S] [--figures FILE] [--logs DIR]\n";
            return 2;
        }
    }
    if (kills < 1 || argc % 2 == 0) {
        std::cerr << "usage: " << argv[0]
                  << " [--kills N] [--seed S] [--figures FILE] [--logs DIR]\n";
        return 2;
    }
    velmora::test::CrashLoop loop(kills, seed, figures, logs);
    return loop.run();
}
