#include "capture/watcher.hpp"

#include "capture/first_csv_row.hpp"
#include "capture/matching_summary.hpp"
#include "capture/obs_stats.hpp"
#include "capture/queued_record.hpp"
#include "capture/result_file.hpp"
#include "capture/watched_files.hpp"
#include "service/http_client.hpp"
#include "settings/file_io.hpp"
#include "settings/locations.hpp"
#include "settings/thread_guard.hpp"

#include <exception>
#include <thread>
#include <utility>

namespace velmora {

namespace {

EventSink usable_sink(EventSink sink) {
    if (sink) return sink;
    return [](const std::string&, const std::string&) {};
}

WatcherOptions with_default_places(WatcherOptions options) {
    if (options.queue_path.empty()) options.queue_path = locations().queue_path;
    if (options.program_folder.empty()) options.program_folder = locations().exe_dir;
    if (options.retry_cycles < 1) options.retry_cycles = 1;
    if (options.heartbeat_passes < 1) options.heartbeat_passes = 1;
    return options;
}

const ResultFilePair* result_files_of(std::string_view kind) {
    for (const auto& files : RESULT_FILES) {
        if (files.kind == kind) return &files;
    }
    return nullptr;
}

std::string read_error_line(std::string_view file_name, const FileError& error) {
    return "Read error " + std::string(file_name) + ": " + error.description;
}

}  // namespace

std::shared_ptr<Watcher> Watcher::create(std::filesystem::path folder, std::string server_url,
                                         std::string username, EventSink on_event,
                                         WatcherOptions options, WaitingSink on_waiting) {
    return std::shared_ptr<Watcher>(new Watcher(std::move(folder), std::move(server_url),
                                                std::move(username), std::move(on_event),
                                                std::move(options), std::move(on_waiting)));
}

Watcher::Watcher(std::filesystem::path folder_, std::string server_url_, std::string username_,
                 EventSink on_event_, WatcherOptions options, WaitingSink on_waiting)
    : folder(std::move(folder_)),
      server_url(strip_trailing_slashes(server_url_)),
      username(std::move(username_)),
      on_event(usable_sink(std::move(on_event_))),
      _options(with_default_places(std::move(options))),
      _on_waiting(std::move(on_waiting)) {
    // Only the outbox's short data lock: a replaced watcher may be mid-flush, and the UI
    // thread that constructs us must not wait for that.
    _outbox = _load_outbox();

    // A result whose item still waits in the outbox must not be queued a second time.
    for (auto& [kind, snapshot_id] : _outbox->queued_snapshots()) {
        if (!kind.empty() && !snapshot_id.empty()) {
            _last_queued_snapshot[kind] = std::move(snapshot_id);
        }
    }
    _report_waiting();
}

void Watcher::start() {
    if (_started.exchange(true)) return;
    {
        const std::lock_guard lock(_stop_mutex);
        _scan_thread = ScanThread::running;
    }
    if (!_start_thread(&Watcher::run, "Could not start watching: ")) {
        {
            const std::lock_guard lock(_stop_mutex);
            _scan_thread = ScanThread::finished;
        }
        _stop_changed.notify_all();
    }
}

bool Watcher::wait_until_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(_stop_mutex);
    return _stop_changed.wait_for(lock, limit, [&] { return _scan_thread != ScanThread::running; });
}

bool Watcher::_start_thread(void (Watcher::*body)(), const char* failure) {
    try {
        // The thread owns a reference, so the watcher lives as long as its thread needs it.
        std::thread([self = shared_from_this(), body] {
            guard_this_thread();
            try {
                ((*self).*body)();
            } catch (...) {
                // Only the wait itself can get here; an exception must not end the program.
            }
        }).detach();
        return true;
    } catch (const std::exception& error) {
        _report(std::string(failure) + error.what(), "error");
        return false;
    }
}

void Watcher::stop() {
    {
        const std::lock_guard lock(_stop_mutex);
        _stop = true;
    }
    _stop_changed.notify_all();
}

void Watcher::flush_now() {
    {
        const std::lock_guard lock(_stop_mutex);
        if (_flushing || _stop) return;
        _flush_asked = true;
    }
    _stop_changed.notify_all();
}

// A pass that queued a result asks always: a flush that is running may end on `retry` before
// reaching the new item, and every queued result gets an attempt of its own at once. The
// periodic ask, like a click, is covered by a flush that is running.
void Watcher::_ask_flush(Ask ask) {
    {
        const std::lock_guard lock(_stop_mutex);
        if (_flushing && ask == Ask::unless_flushing) return;
        _flush_asked = true;
    }
    _stop_changed.notify_all();
}

void Watcher::_snapshot() {
    for (const std::string_view name : WATCHED) {
        FileStat status;
        if (stat_path(folder / name, status) || !status.exists) continue;
        _seen[std::string(name)] = Fingerprint{status.mtime_ms, status.size};
    }
}

void Watcher::_pick_up_unqueued() {
    const std::optional<QueuedRecord> record = _outbox->queued_record();
    std::vector<std::pair<std::string, QueuedMark>> present;
    for (const auto& files : RESULT_FILES) {
        std::string text;
        if (read_result_file(folder / files.result, text)) continue;
        const QueuedMark mark = queued_mark_of(text);
        if (!record) {
            present.emplace_back(files.kind, mark);
        } else if (!record->holds(std::string(files.kind), mark)) {
            _pending_results.emplace(files.kind);
        }
    }
    if (!record) _outbox->record_as_seen(present);
}

FileStatus Watcher::_file_status() const {
    return file_status(folder);
}

void Watcher::_heartbeat() const {
    send_heartbeat(server_url, username, folder);
}

// Off the scan thread, one at a time: a heartbeat asked for while the last one still waits
// for a slow server goes right after it.
void Watcher::_send_heartbeat() {
    const auto failure =
        _heartbeats.run([server = server_url, login = username, save_folder = folder] {
            send_heartbeat(server, login, save_folder);
        });
    if (failure) _heartbeat();
}

void Watcher::_check_files() const {
    check_files(folder, on_event);
}

PairingOutcome Watcher::_try_queue_result(std::string_view kind) {
    const ResultFilePair* files = result_files_of(kind);
    if (files == nullptr) return PairingOutcome::wait;
    const std::string kind_key(kind);

    std::string result_text;
    if (const auto error = read_result_file(folder / files->result, result_text)) {
        if (!error->absent) _report(read_error_line(files->result, *error), "error");
        return PairingOutcome::wait;
    }

    const std::string result_id = record_value(first_csv_row(result_text), "snapshotid");
    if (!result_id.empty()) {
        const auto last = _last_queued_snapshot.find(kind_key);
        if (last != _last_queued_snapshot.end() && last->second == result_id) {
            return PairingOutcome::done;
        }
        // A watcher this one replaced may have queued it after we were built.
        if (_outbox->last_queued_snapshot(kind_key) == result_id) {
            _last_queued_snapshot[kind_key] = result_id;
            _waiting_summary.erase(kind_key);
            return PairingOutcome::done;
        }
    }

    const std::string summary_text = _read_or_empty(files->summary);
    std::optional<std::string> summary = matching_summary(result_text, summary_text);
    if (!summary) {
        const auto waiting = _waiting_summary.find(kind_key);
        if (waiting == _waiting_summary.end() || waiting->second != result_id) {
            _report(
                std::string(files->label) + " captured — waiting for its matching final summary…",
                "info");
            _waiting_summary[kind_key] = result_id;
        }
        return PairingOutcome::wait;
    }

    Json payload = Json::object();
    payload["streamer_username"] = username;
    payload["csv_content"] = std::move(result_text);
    payload["summary_csv_content"] = std::move(*summary);
    // A missing or unreadable map file never holds a race back.
    if (kind == "race") payload["map_csv_content"] = _read_or_empty(MAP_FILE);

    const bool appended = _enqueue(kind, payload, result_id);
    if (!result_id.empty()) _last_queued_snapshot[kind_key] = result_id;
    _waiting_summary.erase(kind_key);
    return appended ? PairingOutcome::queued : PairingOutcome::done;
}

// Every step handles its own failures; this is the last resort that keeps the thread alive.
template <typename Step>
void Watcher::_guarded(Step&& step) {
    try {
        step();
    } catch (const std::exception& error) {
        _report(std::string("Watcher error: ") + error.what(), "error");
    } catch (...) {
        _report("Watcher error: unknown failure", "error");
    }
}

void Watcher::run() {
    _guarded([&] { _snapshot(); });
    _guarded([&] {
        _pick_up_unqueued();
        // Queued before the delivery starts: its first flush sends it.
        (void)_pair_pending();
    });
    _guarded([&] { _check_files(); });
    _guarded([&] { _ensure_obs_files(); });
    // The start's heartbeat, overlay refresh and first flush follow on the delivery thread,
    // in that order, while this thread already scans.
    if (!_start_delivery()) {
        _deliver_here = true;
        _guarded([&] { _heartbeat(); });
        _guarded([&] { _fetch_obs_stats(); });
        _guarded([&] { _flush_outbox(); });
    }

    _ping_counter = 0;
    _retry_counter = 0;
    (void)_flushed_since_last_look();  // the count starts here
    // The poll interval is counted from the end of the previous pass.
    for (;;) {
        const auto next_pass = std::chrono::steady_clock::now() + _options.poll_interval;
        if (!_wait_for_next_pass(next_pass)) break;
        _guarded([&] { _run_pass(); });
    }
    _guarded([&] { _last_pass(); });
    _guarded([&] { _outbox->retry_unsaved(on_event); });
    {
        const std::lock_guard lock(_stop_mutex);
        _scan_thread = ScanThread::finished;
    }
    _stop_changed.notify_all();
}

// A result finished since the last pass goes into the outbox before the program ends; it is
// delivered by the next run.
void Watcher::_last_pass() {
    _mark_pending(_scan());
    (void)_pair_pending();
}

// False when the stop signal is set, before the wait or during it.
bool Watcher::_wait_for_next_pass(std::chrono::steady_clock::time_point next_pass) {
    std::unique_lock lock(_stop_mutex);
    return !_stop_changed.wait_until(lock, next_pass, [&] { return _stop; });
}

bool Watcher::_start_delivery() {
    return _start_thread(&Watcher::_deliver, "Could not start delivering: ");
}

// The delivery thread's body: the start's network steps, then a flush at every ask.
void Watcher::_deliver() {
    _guarded([&] { _heartbeat(); });
    _guarded([&] { _fetch_obs_stats(); });
    // Items left from earlier runs stand first in the outbox, so they go before anything new.
    _guarded([&] { _flush_outbox(); });
    while (_wait_for_flush_ask()) _guarded([&] { _flush_outbox(); });
}

// False once stopped with no flush asked for; a flush asked for before the stop still runs.
bool Watcher::_wait_for_flush_ask() {
    std::unique_lock lock(_stop_mutex);
    _stop_changed.wait(lock, [&] { return _stop || _flush_asked; });
    return _flush_asked;
}

// Whether a flush ran, or began, since the scan thread last looked.
bool Watcher::_flushed_since_last_look() {
    const std::lock_guard lock(_stop_mutex);
    const bool flushed = _flushing || _flushes_begun != _flushes_looked_at;
    _flushes_looked_at = _flushes_begun;
    return flushed;
}

void Watcher::_run_pass() {
    _outbox->retry_unsaved(on_event);
    // Heartbeats are sent as the pass begins, before it looks at any file.
    if (++_ping_counter >= _options.heartbeat_passes) {
        _ping_counter = 0;
        _send_heartbeat();
    }

    _mark_pending(_scan());
    const bool queued = _pair_pending();

    // A newly queued result goes at once; otherwise waiting items are retried periodically.
    // Any flush restarts the count and passes during one do not count, as when the pass
    // itself waited for the flush: a server that is down still gets one attempt per period.
    if (_flushed_since_last_look()) _retry_counter = 0;
    if (++_retry_counter >= _options.retry_cycles || queued) {
        _retry_counter = 0;
        _ask_flush(queued ? Ask::always : Ask::unless_flushing);
    }
    if (_deliver_here) {
        bool asked = false;
        {
            const std::lock_guard lock(_stop_mutex);
            asked = _flush_asked;
        }
        if (asked) _flush_outbox();
    }
}

// The watched names whose fingerprint changed since last recorded and that can be read.
std::vector<std::string> Watcher::_scan() {
    std::vector<std::string> changed;
    for (const std::string_view name_view : WATCHED) {
        const std::string name(name_view);
        const std::filesystem::path path = folder / name_view;

        FileStat status;
        if (const auto error = stat_path(path, status)) {
            // Once per state: a link loop or a broken share must not fill the log every pass.
            const auto said = _stat_errors.find(name);
            if (said == _stat_errors.end() || said->second != error->description) {
                _report(read_error_line(name, *error), "error");
                _stat_errors[name] = error->description;
            }
            continue;
        }
        _stat_errors.erase(name);
        if (!status.exists) continue;  // a recorded fingerprint stays

        const Fingerprint fingerprint{status.mtime_ms, status.size};
        const auto seen = _seen.find(name);
        if (seen != _seen.end() && seen->second == fingerprint) continue;

        // Recorded before reading: a change that cannot be read is not retried until the
        // file changes again, so a locked file yields one error line, not one per pass.
        _seen[name] = fingerprint;

        std::string text;
        if (const auto error = read_result_file(path, text)) {
            if (!error->absent) _report(read_error_line(name, *error), "error");
            continue;
        }
        changed.push_back(name);
    }
    return changed;
}

void Watcher::_mark_pending(const std::vector<std::string>& changed) {
    const auto was_changed = [&](std::string_view name) {
        for (const auto& entry : changed) {
            if (entry == name) return true;
        }
        return false;
    };

    for (const auto& files : RESULT_FILES) {
        if (was_changed(files.result)) {
            _pending_results.emplace(files.kind);
        } else if (was_changed(files.summary)) {
            // A new summary may complete a result that changed earlier; a legacy result
            // (no snapshot id) is only ever sent when its own file changes.
            std::string result_text;
            if (read_result_file(folder / files.result, result_text)) result_text.clear();
            if (!record_value(first_csv_row(result_text), "snapshotid").empty()) {
                _pending_results.emplace(files.kind);
            }
        }
    }
}

// Tries every pending kind once; true when one of them was queued.
bool Watcher::_pair_pending() {
    bool queued = false;
    const std::set<std::string> pending = _pending_results;
    for (const std::string& kind : pending) {
        const PairingOutcome outcome = _try_queue_result(kind);
        if (outcome == PairingOutcome::wait) continue;
        _pending_results.erase(kind);
        if (outcome == PairingOutcome::queued) queued = true;
    }
    return queued;
}

void Watcher::_ensure_obs_files() const {
    ensure_obs_files(_options.program_folder);
}

void Watcher::_write_obs_stats(const Json& answer) const {
    write_obs_stats(_options.program_folder, answer);
}

void Watcher::_fetch_obs_stats() const {
    fetch_obs_stats(server_url, username, _options.program_folder, on_event);
}

std::shared_ptr<Outbox> Watcher::_load_outbox() const {
    return Outbox::open(_options.queue_path);
}

void Watcher::_save_outbox() {
    _outbox->save(on_event);
}

bool Watcher::_enqueue(std::string_view kind, const Json& payload, const std::string& snapshot_id) {
    const bool appended =
        _outbox->enqueue_result(std::string(kind), snapshot_id, payload, on_event);
    _report_waiting();
    return appended;
}

void Watcher::_flush_outbox() {
    // A flush asked for before this one started is this one; one asked for while it runs is
    // dropped (flush_now).
    const auto flushing = [this](bool on) {
        const std::lock_guard lock(_stop_mutex);
        _flushing = on;
        if (on) {
            _flush_asked = false;
            ++_flushes_begun;
        }
    };
    flushing(true);
    try {
        flush_outbox(
            *_outbox, [this](const Json& item) { return _send_item(item); }, on_event);
    } catch (...) {
        flushing(false);
        throw;
    }
    flushing(false);
    _report_waiting();
}

Delivery Watcher::_send_item(const Json& item) {
    const Delivery outcome = deliver_item(server_url, item, on_event);
    if (outcome == Delivery::ok) {
        start_obs_refresh(server_url, username, _options.program_folder, on_event);
    }
    return outcome;
}

// A summary or map file's text; absence is the empty text, any other failure is reported.
std::string Watcher::_read_or_empty(std::string_view file_name) {
    std::string text;
    if (const auto error = read_result_file(folder / file_name, text)) {
        if (!error->absent) _report(read_error_line(file_name, *error), "error");
        return {};
    }
    return text;
}

void Watcher::_report_waiting() const {
    if (!_on_waiting) return;
    try {
        _on_waiting(_outbox->waiting_count());
    } catch (...) {
        // Like the event sink: a failing listener does not stop the watcher.
    }
}

void Watcher::_report(const std::string& message, const std::string& level) const {
    try {
        on_event(message, level);
    } catch (...) {
        // A sink that fails cannot be told about it; the watcher goes on.
    }
}

}  // namespace velmora
