#pragma once

#include "capture/event_sink.hpp"
#include "settings/json_text.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

inline constexpr std::size_t MAX_QUEUE = 500;

// The persistent queue of results waiting for delivery, shared by every watcher of this
// process that uses the same outbox file.
//
// Why shared: when the window replaces a watcher, the old one may still be in its last
// pass (delivering, saving) while the new one starts. Both hold the same Outbox, so an
// item appended or removed by either is seen by the other at once; every change and its
// save happen under one lock, and a whole flush holds the flush lock, so no item is sent
// by both. Constructing a watcher takes only the short registry and data locks (the data
// lock at most waits for one save), never the flush lock, so the UI thread never waits for
// a delivery.
//
// Between processes: every Outbox first takes the cross-process lock of its folder
// (outbox_lock.hpp). While another copy holds it the file is neither loaded nor saved: the
// outbox starts empty and every save fails with the lock's description. When the OS refuses
// the lock instead (a folder that cannot be written), the file is loaded all the same and
// every save tries the lock again first. An existing file that does not load whole is moved
// aside when the first save replaces it.
//
// A save never replaces content this run has not read. Until the file has been read while
// the lock was held (or found missing from a folder that exists), each save first reads it
// again under the lock; while it cannot be read (folder out of reach, drive not ready) the
// save fails. Once read, its items come first, in order, then those queued here since; a
// result both hold (same kind and snapshot id) stays once, as the file has it, and one that
// this run delivered meanwhile is not brought back.
class Outbox {
public:
    // The outbox for this file: the one already open in this process, else loaded now and
    // kept open until the process ends.
    static std::shared_ptr<Outbox> open(const std::filesystem::path& queue_path);

    // Loads without sharing (tests and tools).
    explicit Outbox(std::filesystem::path queue_path);

    const std::filesystem::path& path() const { return _path; }

    std::vector<Json> items() const;  // a copy, oldest first
    std::size_t size() const;
    // The size, ordered among every count taken in this process (see WaitingCount).
    WaitingCount waiting_count() const;

    // The kind and snapshot id of every item (see queued_snapshot), oldest first.
    std::vector<std::pair<std::string, std::string>> queued_snapshots() const;

    // Appends {kind, payload}, drops the oldest beyond MAX_QUEUE, saves.
    // A failed save reports "Could not save pending results to disk: …" through `sink`.
    void enqueue(const std::string& kind, const Json& payload, const EventSink& sink);

    // Appends like enqueue unless a result of this kind with this non-empty snapshot id was
    // already queued here, by this watcher or one it replaced; then appends nothing and
    // returns false. Check and append are one step, so two watchers never queue one result.
    bool enqueue_result(const std::string& kind, const std::string& snapshot_id,
                        const Json& payload, const EventSink& sink);

    // The snapshot id last queued here for a kind ("" when none).
    std::string last_queued_snapshot(const std::string& kind) const;

    // The oldest item, if any.
    std::optional<Json> front() const;

    // Removes the oldest item if it still equals `item`, then saves (reporting a failure).
    void remove_front(const Json& item, const EventSink& sink);

    // Writes the items to the file again (after a failed save, say), reporting a failure.
    void save(const EventSink& sink);

    // Held across one whole flush so that two watchers never deliver the same item.
    std::unique_lock<std::mutex> flush_turn();

private:
    // An item as its file text, which is all that saving and sending need: far smaller
    // than a Json tree, and written to the file as it is.
    struct HeldItem {
        std::string text;
        std::pair<std::string, std::string> snapshot;  // queued_snapshot of the item
        bool queued_here = false;                      // appended by this run
    };
    static HeldItem _held(const Json& item);
    // What makes two items one result: kind and snapshot id, else the whole text.
    static std::string _identity(const HeldItem& held);

    void _save_locked(const EventSink& sink);
    void _append_locked(const std::string& kind, const Json& payload, const EventSink& sink);
    std::optional<std::string> _write_locked();     // the failure's description, if any
    std::optional<std::string> _catch_up_locked();  // reads and merges the file, under the lock
    std::optional<std::string> _write_keeping_aside_locked(
        const std::filesystem::path& temp, std::span<const std::string_view> pieces);

    std::filesystem::path _path;
    mutable std::mutex _data_mutex;
    std::mutex _flush_mutex;
    std::vector<HeldItem> _items;
    std::map<std::string, std::string> _last_queued;  // kind -> snapshot id, kept after delivery
    bool _kept_aside_checked = false;  // an unreadable file is moved aside by the first save
    bool _unreadable_on_load = false;
    bool _file_read = false;  // the file's content is known: read, or written, under the lock
    std::set<std::string> _delivered_unread;  // identities removed while !_file_read
    std::optional<std::string> _lock_error;   // set while the cross-process lock is not held
    bool _lock_held_elsewhere = false;        // another copy owns the file
};

// The kind of an outbox item and the snapshot id of its result; empty texts for any other
// shape.
std::pair<std::string, std::string> queued_snapshot(const Json& item);

// The one-line file text of a list of items.
std::string outbox_file_text(const std::vector<Json>& items);

// The same file text as pieces to be written one after another: the items' own texts
// between the brackets and separators, not copied.
std::vector<std::string_view> outbox_file_pieces(const std::vector<std::string_view>& item_texts);

// One reading of an outbox file.
struct OutboxFileRead {
    enum class State {
        loaded,        // a JSON array, every element an object
        absent,        // no such file in a folder that exists
        unreadable,    // there, but not loaded whole: to be kept aside before it is replaced
        out_of_reach,  // cannot be told now (folder missing or unreachable, drive not ready)
    };
    State state = State::absent;
    std::vector<Json> items;  // the elements that are objects, in file order
    std::string error;        // the system's description, for out_of_reach
};
OutboxFileRead read_outbox_file(const std::filesystem::path& queue_path);

// Reads an outbox file: the items, or empty for no file / unreadable / not a JSON array.
// Elements that are not objects are left out. `unreadable` is set when a file exists but
// does not load whole (so it can be kept aside).
std::vector<Json> load_outbox_file(const std::filesystem::path& queue_path,
                                   bool* unreadable = nullptr);

}  // namespace velmora
