#pragma once

#include "capture/event_sink.hpp"
#include "capture/queued_record.hpp"
#include "settings/json_text.hpp"

#include <atomic>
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
// (outbox_lock.hpp). While it is not held (another copy owns it, or the OS refuses it) the
// file is not written, and every save tries the lock again first. While another copy holds it
// the file is not loaded either: the outbox starts empty. When the OS refuses the lock instead
// (a folder that cannot be written), the file is loaded all the same.
//
// A save never replaces content this run has not read. Until the file has been read while
// the lock was held (or found missing from a folder that exists), each save first reads it
// again under the lock; while it cannot be read now (folder out of reach, drive not ready,
// sharing violation, I/O error) the save fails and is tried again. Once read, its items come
// first, in order, then those queued here since; a result both hold (same kind and snapshot
// id) stays once, as the file has it, and one that this run delivered or dropped meanwhile is
// not brought back. Only a file whose bytes were read whole and do not parse as an outbox is
// unreadable: it is copied aside before the save that replaces it, and nothing is lost.
//
// A failed save leaves memory ahead of the file; retry_unsaved saves again until it succeeds.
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

    // Appends {kind, payload}, drops the oldest beyond MAX_QUEUE (naming each in `sink`),
    // saves. A failed save reports "Could not save pending results to disk: …" through `sink`.
    void enqueue(const std::string& kind, const Json& payload, const EventSink& sink);

    // Appends like enqueue unless a result of this kind with this non-empty snapshot id was
    // already queued here, by this watcher or one it replaced; then appends nothing and
    // returns false. Check and append are one step, so two watchers never queue one result.
    bool enqueue_result(const std::string& kind, const std::string& snapshot_id,
                        const Json& payload, const EventSink& sink);

    // The snapshot id last queued here for a kind ("" when none).
    std::string last_queued_snapshot(const std::string& kind) const;

    // What was queued before, by any run, together with what waits here; nothing while no
    // record exists yet (a first start, or one that could not be read).
    std::optional<QueuedRecord> queued_record() const;
    // A first start: the results found in the save folder count as queued, and the record
    // exists from now on.
    void record_as_seen(const std::vector<std::pair<std::string, QueuedMark>>& marks);

    // The oldest item, if any.
    std::optional<Json> front() const;

    // Removes a delivered item wherever it stands (an append or a merge may have moved it),
    // then saves (reporting a failure). While the file is unread it is remembered, so that
    // reading the file later does not bring it back.
    void remove_delivered(const Json& item, const EventSink& sink);
    // The former name, kept for callers not yet moved over.
    void remove_front(const Json& item, const EventSink& sink) { remove_delivered(item, sink); }

    // Writes the items to the file again, reporting a failure.
    void save(const EventSink& sink);

    // Saves again when the last save failed; does nothing, and takes no lock, otherwise. A
    // failure that was already reported is not reported again; once the items are on disk
    // after a reported failure, says "Pending results saved to disk again.".
    void retry_unsaved(const EventSink& sink);
    // Whether memory holds changes that the file does not.
    bool unsaved() const { return _unsaved.load(); }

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

    // `retrying`: a save of no new change, whose failure was already reported.
    void _save_locked(const EventSink& sink, bool retrying = false);
    void _append_locked(const std::string& kind, const std::string& snapshot_id,
                        const Json& payload, const EventSink& sink);
    // Drops the oldest items beyond MAX_QUEUE, naming each.
    void _apply_limit_locked(const EventSink& sink);
    // The failure's description, if any.
    std::optional<std::string> _write_locked(const EventSink& sink);
    // Reads and merges the file, under the lock; the failure's description, if any.
    std::optional<std::string> _catch_up_locked(const EventSink& sink);
    std::optional<std::string> _keep_unreadable_aside_locked();
    // Adds the marks of waiting items that the record lacks; true when there were any.
    bool _note_waiting_items_locked();
    // Writes the record of queued results, merged with what the file holds now.
    std::optional<std::string> _write_record_locked();

    std::filesystem::path _path;
    mutable std::mutex _data_mutex;
    std::mutex _flush_mutex;
    std::vector<HeldItem> _items;
    std::map<std::string, std::string> _last_queued;  // kind -> snapshot id, kept after delivery
    bool _unreadable_in_file = false;  // the file's bytes did not parse: copy them aside first
    bool _copied_aside = false;        // ... and that copy is made
    bool _file_read = false;  // the file's content is known: read, or written, under the lock
    std::multiset<std::string> _gone_unread;  // identities delivered or dropped while !_file_read
    std::optional<std::string> _lock_error;   // set while the cross-process lock is not held
    std::atomic<bool> _unsaved{false};        // the last save failed
    bool _failure_said = false;               // ... and that was reported
    QueuedRecord _record;                     // what was queued, as read and added since
    bool _record_known = false;               // read at the start, or written since
    bool _record_dirty = false;               // holds marks the file does not
};

// The kind of an outbox item and the snapshot id of its result; empty texts for any other
// shape.
std::pair<std::string, std::string> queued_snapshot(const Json& item);

// The one-line file text of a list of items.
std::string outbox_file_text(const std::vector<Json>& items);

// The same file text as pieces to be written one after another: the items' own texts
// between the brackets and separators, not copied.
std::vector<std::string_view> outbox_file_pieces(const std::vector<std::string_view>& item_texts);

// A seam for crash and fault tests: when set, called with the name of each step of a save as
// it is reached ("temp written", "aside written", "moved") and once per item while the file
// is merged ("merging"). The program never sets it.
using OutboxStepHook = void (*)(std::string_view step);
void set_outbox_step_hook(OutboxStepHook hook);

// One reading of an outbox file.
struct OutboxFileRead {
    enum class State {
        loaded,        // a JSON array, every element an object
        absent,        // no such file in a folder that exists
        unreadable,    // read whole, but not an outbox: to be kept aside before it is replaced
        out_of_reach,  // cannot be read now (folder out of reach, sharing violation, I/O error)
    };
    State state = State::absent;
    std::vector<Json> items;  // the elements that are objects, in file order
    std::string error;        // the system's description, for out_of_reach
};
OutboxFileRead read_outbox_file(const std::filesystem::path& queue_path);

// Reads an outbox file: the items, or empty for no file / unreadable / not a JSON array.
// Elements that are not objects are left out. `unreadable` is set when a file was read but
// does not load whole (so it can be kept aside).
std::vector<Json> load_outbox_file(const std::filesystem::path& queue_path,
                                   bool* unreadable = nullptr);

}  // namespace velmora
