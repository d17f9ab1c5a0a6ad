#include "capture/outbox.hpp"

#include "capture/first_csv_row.hpp"
#include "capture/outbox_lock.hpp"
#include "settings/file_io.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace velmora {

namespace {

constexpr const char* SAVE_FAILED = "Could not save pending results to disk: ";

std::filesystem::path settings_folder_of(const std::filesystem::path& queue_path) {
    const std::filesystem::path folder = queue_path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// "YYYYMMDD-HHMMSS" in UTC, for the names of kept-aside files.
std::string time_stamp() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

bool path_taken(const std::filesystem::path& path) {
    FileStat status;
    // When it cannot be told, the name counts as taken: never risk writing over something.
    return stat_path(path, status).has_value() || status.exists;
}

// A free name "outbox.unreadable-{stamp}[-n].json" beside the outbox file.
std::optional<std::filesystem::path> free_aside_name(const std::filesystem::path& queue_path) {
    const std::filesystem::path folder = settings_folder_of(queue_path);
    const std::string base = queue_path.stem().string() + ".unreadable-" + time_stamp();
    const std::string extension = queue_path.extension().string();
    for (int number = 1; number < 10000; ++number) {
        // Appended rather than "-" + to_string(): GCC 12 warns falsely (-Wrestrict) on that.
        std::string suffix;
        if (number > 1) suffix.append("-").append(std::to_string(number));
        std::filesystem::path aside = folder / (base + suffix + extension);
        if (!path_taken(aside)) return aside;
    }
    return std::nullopt;
}

std::atomic<OutboxStepHook> step_hook{nullptr};

void step(std::string_view name) {
    if (const OutboxStepHook hook = step_hook.load()) hook(name);
}

// A sink that fails must not undo what was just done.
void say(const EventSink& sink, const std::string& message, const char* level) {
    if (!sink) return;
    try {
        sink(message, level);
    } catch (...) {
    }
}

// Every Outbox opened in this process, by file, kept until the process ends. The process
// holds the file's lock for its whole life, so memory is never behind the file; a watcher
// that starts after its predecessor has already ended must get that memory too, or a change
// whose save failed would be lost (an append) or come back (a removal) when it read the
// file again. Never destroyed: watcher threads may still use it while the process ends.
struct OpenOutboxes {
    std::mutex mutex;
    std::map<std::filesystem::path, std::shared_ptr<Outbox>> by_path;
};

OpenOutboxes& open_outboxes() {
    static OpenOutboxes* const outboxes = new OpenOutboxes;
    return *outboxes;
}

std::filesystem::path path_key(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

}  // namespace

void set_outbox_step_hook(OutboxStepHook hook) {
    step_hook.store(hook);
}

std::vector<std::string_view> outbox_file_pieces(const std::vector<std::string_view>& item_texts) {
    std::vector<std::string_view> pieces;
    pieces.reserve(2 * item_texts.size() + 2);
    pieces.emplace_back("[");
    for (std::size_t i = 0; i < item_texts.size(); ++i) {
        if (i != 0) pieces.emplace_back(", ");
        pieces.push_back(item_texts[i]);
    }
    pieces.emplace_back("]");
    return pieces;
}

std::string outbox_file_text(const std::vector<Json>& items) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const Json& item : items) texts.push_back(to_compact_text(item));
    std::string text;
    for (const std::string_view piece :
         outbox_file_pieces(std::vector<std::string_view>(texts.begin(), texts.end()))) {
        text += piece;
    }
    return text;
}

std::pair<std::string, std::string> queued_snapshot(const Json& item) {
    if (!item.is_object()) return {};
    const auto kind = item.find("kind");
    const auto payload = item.find("payload");
    if (kind == item.end() || !kind->is_string()) return {};
    if (payload == item.end() || !payload->is_object()) return {};
    const auto csv = payload->find("csv_content");
    if (csv == payload->end() || !csv->is_string()) return {};
    return {kind->get<std::string>(),
            record_value(first_csv_row(csv->get_ref<const std::string&>()), "snapshotid")};
}

OutboxFileRead read_outbox_file(const std::filesystem::path& queue_path) {
    using State = OutboxFileRead::State;
    OutboxFileRead read;
    std::string bytes;
    if (auto error = read_file(queue_path, bytes)) {
        // Too many open files, an I/O error, a sharing violation: the bytes may be fine.
        if (!error->absent) {
            read.state = State::out_of_reach;
            read.error = error->description;
            return read;
        }
        // Only a plain "no such file" is absence. Missing through a path that is not a folder,
        // a drive that is not ready or a share out of reach, the file may well be there.
        FileStat folder;
        const bool folder_there = !stat_path(settings_folder_of(queue_path), folder).has_value() &&
                                  folder.exists && folder.is_folder;
        FileStat file;
        const bool still_absent = !stat_path(queue_path, file).has_value() && !file.exists;
        if (!folder_there || !still_absent) {
            read.state = State::out_of_reach;
            read.error = error->description;
        }
        return read;
    }
    std::optional<Json> parsed = parse_json(bytes);
    if (!parsed || !parsed->is_array()) {
        read.state = State::unreadable;
        return read;
    }
    bytes = std::string();
    read.state = State::loaded;
    read.items.reserve(parsed->size());
    for (Json& element : *parsed) {
        // Only objects can be items; anything else is kept aside with the file.
        if (element.is_object()) {
            read.items.push_back(std::move(element));
        } else {
            read.state = State::unreadable;
        }
    }
    return read;
}

std::vector<Json> load_outbox_file(const std::filesystem::path& queue_path, bool* unreadable) {
    OutboxFileRead read = read_outbox_file(queue_path);
    if (unreadable != nullptr) *unreadable = read.state == OutboxFileRead::State::unreadable;
    return std::move(read.items);
}

std::shared_ptr<Outbox> Outbox::open(const std::filesystem::path& queue_path) {
    OpenOutboxes& outboxes = open_outboxes();
    const std::filesystem::path key = path_key(queue_path);
    const std::lock_guard<std::mutex> guard(outboxes.mutex);
    std::shared_ptr<Outbox>& slot = outboxes.by_path[key];
    if (!slot) slot = std::make_shared<Outbox>(queue_path);
    return slot;
}

Outbox::Outbox(std::filesystem::path queue_path) : _path(std::move(queue_path)) {
    bool held_elsewhere = false;
    _lock_error = acquire_outbox_lock(settings_folder_of(_path), &held_elsewhere);
    // Another copy owns the file: reading it now and writing it later would lose its changes.
    // A lock the OS refused (a folder nobody can write, say) keeps no other copy from it:
    // what waits in the file is still delivered, from memory.
    QueuedRecordRead record = read_queued_record(queued_record_path(_path));
    _record_known = record.state == QueuedRecordRead::State::loaded;
    _record = std::move(record.record);
    if (held_elsewhere) return;
    OutboxFileRead read = read_outbox_file(_path);
    _unreadable_in_file = read.state == OutboxFileRead::State::unreadable;
    // Without the lock another copy may change the file before this one can write it.
    _file_read = !_lock_error && read.state != OutboxFileRead::State::out_of_reach;
    _items.reserve(read.items.size());
    for (Json& item : read.items) {
        _items.push_back(_held(item));
        item = Json();  // each tree goes as soon as its text is made: never both whole
        const auto& [kind, snapshot_id] = _items.back().snapshot;
        if (!kind.empty() && !snapshot_id.empty()) _last_queued[kind] = snapshot_id;
    }
    // An item saved just before a kill kept its mark from the record: the record must name it
    // before a delivery takes it out of the outbox.
    if (_record_known && !_lock_error && _note_waiting_items_locked()) {
        if (!_write_record_locked()) _record_dirty = false;
    }
}

Outbox::HeldItem Outbox::_held(const Json& item) {
    HeldItem held{to_compact_text(item), queued_snapshot(item)};
    // The writer's room for escapes may be left over; 500 items keep what they use only.
    held.text.shrink_to_fit();
    return held;
}

std::string Outbox::_identity(const HeldItem& held) {
    const auto& [kind, snapshot_id] = held.snapshot;
    if (!kind.empty() && !snapshot_id.empty()) return "result\n" + kind + "\n" + snapshot_id;
    return "text\n" + held.text;
}

std::vector<Json> Outbox::items() const {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    std::vector<Json> items;
    items.reserve(_items.size());
    // Held texts are the writer's own output, so they always parse.
    for (const HeldItem& held : _items) items.push_back(parse_json(held.text).value());
    return items;
}

std::vector<std::pair<std::string, std::string>> Outbox::queued_snapshots() const {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    std::vector<std::pair<std::string, std::string>> snapshots;
    snapshots.reserve(_items.size());
    for (const HeldItem& held : _items) snapshots.push_back(held.snapshot);
    return snapshots;
}

std::size_t Outbox::size() const {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    return _items.size();
}

WaitingCount Outbox::waiting_count() const {
    // Drawn under the data lock, so the orders of one outbox's counts follow its changes.
    static std::atomic<std::uint64_t> last_order{0};
    const std::lock_guard<std::mutex> guard(_data_mutex);
    return WaitingCount{_items.size(), ++last_order};
}

void Outbox::enqueue(const std::string& kind, const Json& payload, const EventSink& sink) {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    _append_locked(kind, "", payload, sink);
}

bool Outbox::enqueue_result(const std::string& kind, const std::string& snapshot_id,
                            const Json& payload, const EventSink& sink) {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    if (!snapshot_id.empty()) {
        const auto last = _last_queued.find(kind);
        if (last != _last_queued.end() && last->second == snapshot_id) return false;
    }
    _append_locked(kind, snapshot_id, payload, sink);
    return true;
}

std::string Outbox::last_queued_snapshot(const std::string& kind) const {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    const auto last = _last_queued.find(kind);
    return last == _last_queued.end() ? std::string() : last->second;
}

// The snapshot id is recorded only together with the item: an exception before the item is
// in memory leaves neither, so the result is queued at its next try.
void Outbox::_append_locked(const std::string& kind, const std::string& snapshot_id,
                            const Json& payload, const EventSink& sink) {
    Json item = Json::object();
    item["kind"] = kind;
    item["payload"] = payload;
    HeldItem held = _held(item);
    held.queued_here = true;
    std::string recorded = snapshot_id;
    std::string* last = snapshot_id.empty() ? nullptr : &_last_queued[kind];
    QueuedMark mark{snapshot_id, {}};
    if (snapshot_id.empty()) {
        const auto csv = payload.is_object() ? payload.find("csv_content") : payload.end();
        const bool text = csv != payload.end() && csv->is_string();
        mark = queued_mark_of(text ? csv->get_ref<const std::string&>() : std::string());
    }
    QueuedRecord record = _record;
    record.add(kind, mark);
    _items.push_back(std::move(held));
    if (last != nullptr) last->swap(recorded);  // cannot throw
    _record = std::move(record);
    _record_known = true;
    _record_dirty = true;
    _apply_limit_locked(sink);
    _save_locked(sink);
}

void Outbox::_apply_limit_locked(const EventSink& sink) {
    if (_items.size() <= MAX_QUEUE) return;
    const auto over = static_cast<std::ptrdiff_t>(_items.size() - MAX_QUEUE);
    std::vector<std::string> lines;
    for (auto held = _items.begin(); held != _items.begin() + over; ++held) {
        const auto& [kind, snapshot_id] = held->snapshot;
        // Losing a result without a word would pass for success.
        lines.push_back("Pending results over " + std::to_string(MAX_QUEUE) +
                        " — dropped the oldest " + (kind.empty() ? "" : kind + " ") + "result (" +
                        (snapshot_id.empty() ? "no snapshot id" : "snapshot " + snapshot_id) +
                        ").");
        // The unread file may still hold it; reading it later must not bring it back.
        if (!_file_read) _gone_unread.insert(_identity(*held));
    }
    _items.erase(_items.begin(), _items.begin() + over);
    for (const std::string& line : lines) say(sink, line, "error");
}

std::optional<QueuedRecord> Outbox::queued_record() const {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    if (!_record_known) return std::nullopt;
    return _record;
}

bool Outbox::_note_waiting_items_locked() {
    bool added = false;
    for (const HeldItem& held : _items) {
        const auto& [kind, snapshot_id] = held.snapshot;
        if (kind.empty()) continue;
        QueuedMark mark{snapshot_id, {}};
        if (snapshot_id.empty()) {
            const std::optional<Json> item = parse_json(held.text);
            if (!item) continue;
            const Json& payload = item->value("payload", Json::object());
            const Json& csv = payload.is_object() ? payload.value("csv_content", Json()) : Json();
            if (!csv.is_string()) continue;
            mark = queued_mark_of(csv.get_ref<const std::string&>());
        }
        if (_record.holds(kind, mark)) continue;
        _record.add(kind, mark);
        added = true;
    }
    _record_dirty = _record_dirty || added;
    return added;
}

void Outbox::record_as_seen(const std::vector<std::pair<std::string, QueuedMark>>& marks) {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    for (const auto& [kind, mark] : marks) _record.add(kind, mark);
    (void)_note_waiting_items_locked();
    _record_known = true;
    _record_dirty = true;
    // Failing now, it is written with the next save of the outbox.
    if (!_write_record_locked()) _record_dirty = false;
}

std::optional<Json> Outbox::front() const {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    if (_items.empty()) return std::nullopt;
    return parse_json(_items.front().text).value();
}

void Outbox::remove_delivered(const Json& item, const EventSink& sink) {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    const std::string text = to_compact_text(item);
    // The file may still hold it; reading the file later must not send it again. Remembered
    // even when memory no longer holds it (dropped by the limit meanwhile, say).
    if (!_file_read) _gone_unread.insert(_identity(_held(item)));
    const auto found = std::find_if(_items.begin(), _items.end(),
                                    [&](const HeldItem& held) { return held.text == text; });
    if (found == _items.end()) return;
    _items.erase(found);
    _save_locked(sink);
}

void Outbox::save(const EventSink& sink) {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    _save_locked(sink);
}

void Outbox::retry_unsaved(const EventSink& sink) {
    if (!_unsaved.load()) return;
    const std::lock_guard<std::mutex> guard(_data_mutex);
    if (_unsaved.load()) _save_locked(sink, true);
}

std::unique_lock<std::mutex> Outbox::flush_turn() {
    return std::unique_lock<std::mutex>(_flush_mutex);
}

void Outbox::_save_locked(const EventSink& sink, bool retrying) {
    std::optional<std::string> failure;
    try {
        failure = _write_locked(sink);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    _unsaved.store(failure.has_value());
    if (failure) {
        // Each change says so; trying the same state again while it fails says nothing.
        if (retrying && _failure_said) return;
        say(sink, SAVE_FAILED + *failure, "error");
        _failure_said = _failure_said || static_cast<bool>(sink);
    } else if (_failure_said) {
        _failure_said = false;
        say(sink, "Pending results saved to disk again.", "success");
    }
}

std::optional<std::string> Outbox::_write_locked(const EventSink& sink) {
    if (_lock_error) {
        // The other copy may have ended, or the folder become writable, since.
        _lock_error = acquire_outbox_lock(settings_folder_of(_path));
    }
    if (_lock_error) return _lock_error;
    if (auto error = make_folders(settings_folder_of(_path))) return error->description;
    if (!_file_read) {
        if (auto error = _catch_up_locked(sink)) return error;
    }
    std::filesystem::path temp = _path;
    temp.replace_extension(".tmp");
    std::vector<std::string_view> texts;
    texts.reserve(_items.size());
    for (const HeldItem& held : _items) texts.emplace_back(held.text);
    const std::vector<std::string_view> pieces = outbox_file_pieces(texts);
    if (auto error = write_file_synced(temp, pieces)) return error->description;
    step("temp written");
    // The unreadable file is copied, not moved, aside: the one move below replaces it, so a
    // crash at any point leaves an outbox file where the next start looks for it.
    if (_unreadable_in_file && !_copied_aside) {
        if (auto error = _keep_unreadable_aside_locked()) {
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            return error;
        }
    }
    if (auto error = move_replacing(temp, _path)) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return error->description;
    }
    step("moved");
    _unreadable_in_file = false;
    _copied_aside = false;
    // After the outbox: a kill in between leaves the item in the outbox, which counts as queued.
    if (_record_dirty) {
        if (auto error = _write_record_locked()) return error;
        _record_dirty = false;
    }
    return std::nullopt;
}

std::optional<std::string> Outbox::_write_record_locked() {
    if (_lock_error) {
        _lock_error = acquire_outbox_lock(settings_folder_of(_path));
        if (_lock_error) return _lock_error;
    }
    const std::filesystem::path path = queued_record_path(_path);
    QueuedRecordRead on_disk = read_queued_record(path);
    // Another copy may have queued results since; replacing what cannot be read could lose them.
    if (on_disk.state == QueuedRecordRead::State::out_of_reach) return on_disk.error;
    if (on_disk.state == QueuedRecordRead::State::loaded) _record.merge(on_disk.record);
    if (auto error = write_queued_record(path, _record)) return error;
    step("record written");
    return std::nullopt;
}

// Copies the file's bytes to a free "outbox.unreadable-…" name, written and synced whole.
// Nothing to keep (no file, no bytes) is no error; bytes that cannot be read now are.
std::optional<std::string> Outbox::_keep_unreadable_aside_locked() {
    std::string bytes;
    if (auto error = read_file(_path, bytes)) {
        if (error->absent) return std::nullopt;
        return error->description;
    }
    if (bytes.empty()) return std::nullopt;
    const std::optional<std::filesystem::path> aside = free_aside_name(_path);
    if (!aside) return "no free name to keep the unreadable outbox file";
    const std::string_view piece = bytes;
    if (auto error = write_file_synced(*aside, std::span(&piece, 1))) return error->description;
    step("aside written");
    _copied_aside = true;
    return std::nullopt;
}

std::optional<std::string> Outbox::_catch_up_locked(const EventSink& sink) {
    OutboxFileRead read = read_outbox_file(_path);
    // Replacing a file that may hold results this run never saw could lose them.
    if (read.state == OutboxFileRead::State::out_of_reach) return read.error;
    const bool unreadable = read.state == OutboxFileRead::State::unreadable;

    // Everything that can throw comes first; memory changes only in the moves at the end, which
    // cannot, so a failure here leaves every item whole.
    std::vector<HeldItem> from_file;
    from_file.reserve(read.items.size());
    std::multiset<std::string> gone = _gone_unread;
    std::set<std::string> in_file;
    std::map<std::string, std::string> last_in_file;
    for (Json& item : read.items) {
        HeldItem held = _held(item);
        item = Json();
        std::string identity = _identity(held);
        const auto delivered = gone.find(identity);
        if (delivered != gone.end()) {
            gone.erase(delivered);
            continue;
        }
        const auto& [kind, snapshot_id] = held.snapshot;
        if (!kind.empty() && !snapshot_id.empty()) last_in_file[kind] = snapshot_id;
        in_file.insert(std::move(identity));
        from_file.push_back(std::move(held));
    }
    // Items read at the start but no longer in the file were dealt with by whoever wrote it;
    // a file that does not parse tells nothing of the kind, so they stay.
    std::vector<bool> keep(_items.size(), false);
    for (std::size_t i = 0; i < _items.size(); ++i) {
        step("merging");
        keep[i] = (_items[i].queued_here || unreadable) && in_file.count(_identity(_items[i])) == 0;
    }
    std::vector<HeldItem> merged;
    merged.reserve(from_file.size() + _items.size());
    // What this run queued is newer than anything the file says for that kind.
    for (auto& [kind, snapshot_id] : last_in_file) _last_queued.try_emplace(kind, snapshot_id);

    for (HeldItem& held : from_file) merged.push_back(std::move(held));
    for (std::size_t i = 0; i < _items.size(); ++i) {
        if (keep[i]) merged.push_back(std::move(_items[i]));
    }
    _items.swap(merged);
    _unreadable_in_file = unreadable;
    _copied_aside = false;
    _gone_unread.clear();
    _file_read = true;
    if (_record_known) (void)_note_waiting_items_locked();
    _apply_limit_locked(sink);
    return std::nullopt;
}

}  // namespace velmora
