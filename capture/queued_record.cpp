#include "capture/queued_record.hpp"

#include "capture/first_csv_row.hpp"
#include "settings/file_io.hpp"

#include <algorithm>
#include <cstdint>

namespace velmora {

namespace {

constexpr const char* QUEUED_MEMBER = "queued";

Json mark_json(const QueuedMark& mark) {
    Json json = Json::object();
    if (!mark.snapshot_id.empty()) {
        json["snapshotid"] = mark.snapshot_id;
    } else {
        json["digest"] = mark.digest;
    }
    return json;
}

// Entries of another shape (a newer version's) are no mark: they match nothing.
std::optional<QueuedMark> mark_of(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto id = entry.find("snapshotid");
    if (id != entry.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        return QueuedMark{id->get<std::string>(), {}};
    }
    const auto digest = entry.find("digest");
    if (digest != entry.end() && digest->is_string() &&
        !digest->get_ref<const std::string&>().empty()) {
        return QueuedMark{{}, digest->get<std::string>()};
    }
    return std::nullopt;
}

}  // namespace

QueuedMark queued_mark_of(std::string_view result_text) {
    QueuedMark mark;
    mark.snapshot_id = record_value(first_csv_row(result_text), "snapshotid");
    if (mark.snapshot_id.empty()) mark.digest = text_digest(result_text);
    return mark;
}

std::string text_digest(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char byte : text) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ULL;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string digest = "fnv1a64:";
    for (int shift = 60; shift >= 0; shift -= 4) digest += HEX[(hash >> shift) & 0xF];
    return digest + ":" + std::to_string(text.size());
}

QueuedRecord::QueuedRecord() : _json(Json::object()) {
    _json["version"] = 1;
    _json[QUEUED_MEMBER] = Json::object();
}

bool QueuedRecord::holds(const std::string& kind, const QueuedMark& mark) const {
    const auto queued = _json.find(QUEUED_MEMBER);
    if (queued == _json.end() || !queued->is_object()) return false;
    const auto marks = queued->find(kind);
    if (marks == queued->end() || !marks->is_array()) return false;
    return std::any_of(marks->begin(), marks->end(),
                       [&](const Json& entry) { return mark_of(entry) == mark; });
}

void QueuedRecord::add(const std::string& kind, const QueuedMark& mark) {
    if (mark.snapshot_id.empty() && mark.digest.empty()) return;
    Json& queued = _json[QUEUED_MEMBER];
    if (!queued.is_object()) queued = Json::object();
    Json& marks = queued[kind];
    if (!marks.is_array()) marks = Json::array();
    for (auto entry = marks.begin(); entry != marks.end();) {
        entry = mark_of(*entry) == mark ? marks.erase(entry) : entry + 1;
    }
    marks.push_back(mark_json(mark));
    while (marks.size() > QUEUED_MARKS_KEPT) marks.erase(marks.begin());
}

void QueuedRecord::merge(const QueuedRecord& other) {
    const auto theirs = other._json.find(QUEUED_MEMBER);
    if (theirs == other._json.end() || !theirs->is_object()) return;
    QueuedRecord merged = other;
    // Ours are the newer: added last, they are the ones the limit keeps.
    const auto ours = _json.find(QUEUED_MEMBER);
    if (ours != _json.end() && ours->is_object()) {
        for (const auto& [kind, marks] : ours->items()) {
            if (!marks.is_array()) continue;
            for (const Json& entry : marks) {
                if (const auto mark = mark_of(entry)) merged.add(kind, *mark);
            }
        }
    }
    // Members that only this one has (a newer version's, read at the start) stay.
    for (const auto& [name, value] : _json.items()) {
        if (name != QUEUED_MEMBER && !merged._json.contains(name)) merged._json[name] = value;
    }
    *this = std::move(merged);
}

std::filesystem::path queued_record_path(const std::filesystem::path& queue_path) {
    return queue_path.parent_path() / "queued.json";
}

QueuedRecordRead read_queued_record(const std::filesystem::path& path) {
    using State = QueuedRecordRead::State;
    QueuedRecordRead read;
    std::string bytes;
    if (auto error = read_file(path, bytes)) {
        read.state = error->absent ? State::absent : State::out_of_reach;
        read.error = error->description;
        return read;
    }
    std::optional<Json> parsed = parse_json(bytes);
    if (!parsed || !parsed->is_object()) {
        read.state = State::unreadable;
        return read;
    }
    read.state = State::loaded;
    read.record = QueuedRecord(std::move(*parsed));
    return read;
}

std::optional<std::string> write_queued_record(const std::filesystem::path& path,
                                               const QueuedRecord& record) {
    std::filesystem::path temp = path;
    temp.replace_extension(".tmp");
    if (auto error = write_file_replacing(path, temp, to_compact_text(record.json()))) {
        return error->description;
    }
    return std::nullopt;
}

}  // namespace velmora
