#include "capture/outbox.hpp"

#include "capture/first_csv_row.hpp"
#include "capture/outbox_lock.hpp"
#include "settings/file_io.hpp"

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

// Moves the outbox file that failed to load to "outbox.unreadable-{stamp}[-n].json" beside
// it, so that the save replacing it loses nothing; `moved_to` tells where, if it was moved. A
// rename needs no read access, so even a file that cannot be read is kept. Nothing to keep is
// no error.
std::optional<std::string> keep_unreadable_aside(const std::filesystem::path& queue_path,
                                                 std::optional<std::filesystem::path>& moved_to) {
    moved_to.reset();
    FileStat status;
    if (auto error = stat_path(queue_path, status)) return error->description;
    if (!status.exists || status.is_folder || status.size == 0) return std::nullopt;

    const std::filesystem::path folder = settings_folder_of(queue_path);
    const std::string base = queue_path.stem().string() + ".unreadable-" + time_stamp();
    const std::string extension = queue_path.extension().string();
    for (int number = 1; number < 10000; ++number) {
        // Appended rather than "-" + to_string(): GCC 12 warns falsely (-Wrestrict) on that.
        std::string suffix;
        if (number > 1) suffix.append("-").append(std::to_string(number));
        const std::filesystem::path aside = folder / (base + suffix + extension);
        if (path_taken(aside)) continue;
        std::error_code error;
        std::filesystem::rename(queue_path, aside, error);
        if (error) return error.message();
        moved_to = aside;
        return std::nullopt;
    }
    return "no free name to keep the unreadable outbox file";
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
        if (!error->absent) {
            read.state = State::unreadable;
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
    bytes = std::string();
    if (!parsed || !parsed->is_array()) {
        read.state = State::unreadable;
        return read;
    }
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
    _lock_error = acquire_outbox_lock(settings_folder_of(_path), &_lock_held_elsewhere);
    // Another copy owns the file: reading it now and writing it later would lose its changes.
    // A lock the OS refused (a folder nobody can write, say) keeps no other copy from it:
    // what waits in the file is still delivered, from memory.
    if (_lock_held_elsewhere) return;
    OutboxFileRead read = read_outbox_file(_path);
    _unreadable_on_load = read.state == OutboxFileRead::State::unreadable;
    // Without the lock another copy may change the file before this one can write it.
    _file_read = !_lock_error && read.state != OutboxFileRead::State::out_of_reach;
    _items.reserve(read.items.size());
    for (Json& item : read.items) {
        _items.push_back(_held(item));
        item = Json();  // each tree goes as soon as its text is made: never both whole
        const auto& [kind, snapshot_id] = _items.back().snapshot;
        if (!kind.empty() && !snapshot_id.empty()) _last_queued[kind] = snapshot_id;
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
    _append_locked(kind, payload, sink);
}

bool Outbox::enqueue_result(const std::string& kind, const std::string& snapshot_id,
                            const Json& payload, const EventSink& sink) {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    if (!snapshot_id.empty()) {
        std::string& last = _last_queued[kind];
        if (last == snapshot_id) return false;
        last = snapshot_id;
    }
    _append_locked(kind, payload, sink);
    return true;
}

std::string Outbox::last_queued_snapshot(const std::string& kind) const {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    const auto last = _last_queued.find(kind);
    return last == _last_queued.end() ? std::string() : last->second;
}

void Outbox::_append_locked(const std::string& kind, const Json& payload, const EventSink& sink) {
    Json item = Json::object();
    item["kind"] = kind;
    item["payload"] = payload;
    _items.push_back(_held(item));
    _items.back().queued_here = true;
    if (_items.size() > MAX_QUEUE) {
        _items.erase(_items.begin(),
                     _items.begin() + static_cast<std::ptrdiff_t>(_items.size() - MAX_QUEUE));
    }
    _save_locked(sink);
}

std::optional<Json> Outbox::front() const {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    if (_items.empty()) return std::nullopt;
    return parse_json(_items.front().text).value();
}

void Outbox::remove_front(const Json& item, const EventSink& sink) {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    // An append may have pushed the delivered item out past the limit meanwhile.
    if (_items.empty() || _items.front().text != to_compact_text(item)) return;
    // The file may still hold it; reading the file later must not bring it back.
    if (!_file_read) _delivered_unread.insert(_identity(_items.front()));
    _items.erase(_items.begin());
    _save_locked(sink);
}

void Outbox::save(const EventSink& sink) {
    const std::lock_guard<std::mutex> guard(_data_mutex);
    _save_locked(sink);
}

std::unique_lock<std::mutex> Outbox::flush_turn() {
    return std::unique_lock<std::mutex>(_flush_mutex);
}

void Outbox::_save_locked(const EventSink& sink) {
    std::optional<std::string> failure;
    try {
        failure = _write_locked();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure && sink) sink(SAVE_FAILED + *failure, "error");
}

std::optional<std::string> Outbox::_write_locked() {
    if (_lock_error && !_lock_held_elsewhere) {
        // The folder may have become writable since.
        _lock_error = acquire_outbox_lock(settings_folder_of(_path), &_lock_held_elsewhere);
    }
    if (_lock_error) return _lock_error;
    if (auto error = make_folders(settings_folder_of(_path))) return error->description;
    if (!_file_read) {
        if (auto error = _catch_up_locked()) return error;
    }
    std::filesystem::path temp = _path;
    temp.replace_extension(".tmp");
    std::vector<std::string_view> texts;
    texts.reserve(_items.size());
    for (const HeldItem& held : _items) texts.emplace_back(held.text);
    const std::vector<std::string_view> pieces = outbox_file_pieces(texts);
    if (!_kept_aside_checked && _unreadable_on_load) {
        if (auto error = _write_keeping_aside_locked(temp, pieces)) return error;
    } else if (auto error = write_file_replacing(_path, temp, pieces)) {
        return error->description;
    }
    _kept_aside_checked = true;
    return std::nullopt;
}

std::optional<std::string> Outbox::_catch_up_locked() {
    OutboxFileRead read = read_outbox_file(_path);
    // Replacing a file that may hold results this run never saw could lose them.
    if (read.state == OutboxFileRead::State::out_of_reach) return read.error;

    std::vector<HeldItem> merged;
    merged.reserve(read.items.size() + _items.size());
    std::set<std::string> in_file;
    std::map<std::string, std::string> last_in_file;
    for (Json& item : read.items) {
        HeldItem held = _held(item);
        item = Json();
        std::string identity = _identity(held);
        if (_delivered_unread.count(identity) != 0) continue;
        const auto& [kind, snapshot_id] = held.snapshot;
        if (!kind.empty() && !snapshot_id.empty()) last_in_file[kind] = snapshot_id;
        in_file.insert(std::move(identity));
        merged.push_back(std::move(held));
    }
    // Items read at the start but no longer in the file were dealt with by whoever wrote it.
    for (HeldItem& held : _items) {
        if (held.queued_here && in_file.count(_identity(held)) == 0) {
            merged.push_back(std::move(held));
        }
    }
    _items = std::move(merged);
    // What this run queued is newer than anything the file says for that kind.
    for (auto& [kind, snapshot_id] : last_in_file) _last_queued.try_emplace(kind, snapshot_id);
    _unreadable_on_load = read.state == OutboxFileRead::State::unreadable;
    _kept_aside_checked = false;
    _delivered_unread.clear();
    _file_read = true;
    return std::nullopt;
}

// The new file is written and on disk before the old one moves aside, so that a failed write
// (a full disk) leaves the old file where the next start looks for it.
std::optional<std::string> Outbox::_write_keeping_aside_locked(
    const std::filesystem::path& temp, std::span<const std::string_view> pieces) {
    if (auto error = write_file_synced(temp, pieces)) return error->description;
    std::optional<std::filesystem::path> aside;
    if (auto error = keep_unreadable_aside(_path, aside)) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return error;
    }
    if (auto error = move_replacing(temp, _path)) {
        std::error_code ignored;
        if (aside) std::filesystem::rename(*aside, _path, ignored);
        std::filesystem::remove(temp, ignored);
        return error->description;
    }
    return std::nullopt;
}

}  // namespace velmora
