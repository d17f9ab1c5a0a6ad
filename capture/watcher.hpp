#pragma once

#include "capture/coalescing_worker.hpp"
#include "capture/delivery.hpp"
#include "capture/event_sink.hpp"
#include "capture/folder_check.hpp"
#include "capture/outbox.hpp"
#include "settings/json_text.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::chrono::milliseconds POLL_INTERVAL{2000};
inline constexpr std::chrono::milliseconds RETRY_INTERVAL{20000};
inline constexpr int HEARTBEAT_PASSES = 15;
// How long a close waits for the watcher's last look at the save folder.
inline constexpr std::chrono::milliseconds LAST_PASS_LIMIT{1000};

// Passes between periodic flushes: whole polls per retry interval, at least 1.
constexpr int retry_cycles_for(std::chrono::milliseconds poll, std::chrono::milliseconds retry) {
    const auto cycles = poll.count() > 0 ? retry.count() / poll.count() : 1;
    return cycles < 1 ? 1 : static_cast<int>(cycles);
}

// Timings and places a test may change; the defaults are the program's.
struct WatcherOptions {
    std::filesystem::path queue_path;      // empty: the settings folder's outbox.json
    std::filesystem::path program_folder;  // empty: the folder of the executable
    std::chrono::milliseconds poll_interval = POLL_INTERVAL;
    int retry_cycles = retry_cycles_for(POLL_INTERVAL, RETRY_INTERVAL);  // 10
    int heartbeat_passes = HEARTBEAT_PASSES;
};

// What pairing did with one result kind.
enum class PairingOutcome {
    queued,  // a payload was appended to the outbox (and saved)
    done,    // this snapshot was queued before; nothing to do
    wait,    // absent, unreadable, or its final summary is not there yet
};

// The background worker of the program. One result's road through it:
//   run() -> _run_pass() -> _scan() notices the result file's fingerprint change
//         -> _mark_pending() makes its kind pending
//         -> _pair_pending() -> _try_queue_result() waits for the final summary, then
//            _enqueue() puts the payload into the outbox, on disk before going on
//         -> _ask_flush() wakes the delivery thread: _deliver() -> _flush_outbox()
//            -> _send_item() posts it; the outbox drops it on ok/drop.
//
// Scanning never waits for the network: the scan thread (run) makes no request. Delivery, with the
// start's heartbeat and overlay refresh, runs on a delivery thread of its own, and each later
// heartbeat on a worker that runs one at a time, so a slow server or a long backlog never keeps the
// scan from seeing the game's next result.
//
// Lifetime: both threads hold a shared_ptr to their watcher, so a stopped watcher may
// outlive whoever created it, and both are detached, so they never hold up the end of the
// program. The stop signal and the flush asks are the only state the creator shares with
// them.
//
// Handing over: every watcher of the process on the same queue file holds the same
// Outbox (see outbox.hpp), so a replaced watcher still finishing its last flush and the
// new one take turns on it instead of each working on its own copy.
class Watcher : public std::enable_shared_from_this<Watcher> {
public:
    // `on_waiting` hears the outbox's length after the load, each append and each flush, with
    // its order (WaitingCount): a replaced watcher's last count may arrive after its successor's.
    static std::shared_ptr<Watcher> create(std::filesystem::path folder, std::string server_url,
                                           std::string username, EventSink on_event,
                                           WatcherOptions options = {},
                                           WaitingSink on_waiting = {});

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Starts the scan thread once, which starts the delivery thread; later calls do nothing.
    void start();

    // Signals both threads to end at their next wait; never waits for them. A flush already
    // asked for by a pass still runs. Any thread, any time.
    void stop();

    // After stop(): waits, at most `limit`, until the scan thread has made its last pass (a
    // result finished just before a close is in the outbox then). True when it has, or when it
    // never ran.
    bool wait_until_finished(std::chrono::milliseconds limit);

    // Wakes the delivery thread to flush the outbox at once. Ignored while a flush runs, so a
    // click never doubles one, and after stop(); never waits. Any thread, any time.
    void flush_now();

    // The steps below belong to the watcher's own threads. A test may call them directly on
    // a watcher that was never started.

    void _snapshot();
    // Results finished while no copy watched: each kind whose result file was never queued is
    // pending. At the first start ever, what is there counts as queued instead.
    void _pick_up_unqueued();

    FileStatus _file_status() const;
    void _heartbeat() const;
    void _check_files() const;

    PairingOutcome _try_queue_result(std::string_view kind);

    void run();

    void _ensure_obs_files() const;
    void _write_obs_stats(const Json& answer) const;
    void _fetch_obs_stats() const;

    std::shared_ptr<Outbox> _load_outbox() const;
    void _save_outbox();
    // False when another watcher on this outbox already queued that snapshot id.
    bool _enqueue(std::string_view kind, const Json& payload, const std::string& snapshot_id = {});
    void _flush_outbox();
    Delivery _send_item(const Json& item);

    const std::filesystem::path folder;
    const std::string server_url;  // every trailing "/" removed
    const std::string username;
    const EventSink on_event;

private:
    // Modification time to the millisecond and size: unchanged means both equal.
    struct Fingerprint {
        std::int64_t mtime_ms = 0;
        std::uint64_t size = 0;
        bool operator==(const Fingerprint&) const = default;
    };

    Watcher(std::filesystem::path folder, std::string server_url, std::string username,
            EventSink on_event, WatcherOptions options, WaitingSink on_waiting);

    bool _wait_for_next_pass(std::chrono::steady_clock::time_point next_pass);
    // A detached thread running `body`; false, after an error line, when none could start.
    bool _start_thread(void (Watcher::*body)(), const char* failure);
    bool _start_delivery();
    void _deliver();
    bool _wait_for_flush_ask();
    enum class Ask { always, unless_flushing };
    void _ask_flush(Ask ask);
    bool _flushed_since_last_look();
    void _send_heartbeat();
    void _report_waiting() const;
    void _run_pass();
    void _last_pass();
    std::vector<std::string> _scan();
    void _mark_pending(const std::vector<std::string>& changed);
    bool _pair_pending();
    std::string _read_or_empty(std::string_view file_name);
    void _report(const std::string& message, const std::string& level) const;
    template <typename Step>
    void _guarded(Step&& step);

    const WatcherOptions _options;
    const WaitingSink _on_waiting;

    // The scan thread's wait ends on a stop; the delivery thread's on a stop or a flush ask.
    std::mutex _stop_mutex;
    std::condition_variable _stop_changed;
    bool _stop = false;
    bool _flush_asked = false;
    bool _flushing = false;
    std::uint64_t _flushes_begun = 0;
    enum class ScanThread { not_started, running, finished };
    ScanThread _scan_thread = ScanThread::not_started;

    // Scan thread only.
    std::uint64_t _flushes_looked_at = 0;
    bool _deliver_here = false;  // no delivery thread could be started: flush on this one
    CoalescingWorker _heartbeats;

    std::map<std::string, Fingerprint> _seen;
    std::map<std::string, std::string> _stat_errors;  // reported once per state
    std::shared_ptr<Outbox> _outbox;
    std::set<std::string> _pending_results;
    std::map<std::string, std::string> _waiting_summary;
    std::map<std::string, std::string> _last_queued_snapshot;

    int _ping_counter = 0;
    int _retry_counter = 0;
    std::atomic<bool> _started{false};
};

}  // namespace velmora
