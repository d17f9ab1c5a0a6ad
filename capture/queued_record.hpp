#pragma once

#include "settings/json_text.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Marks kept per result kind: enough to tell the last results apart after a change of save
// folder and back, small enough to rewrite at every queued result.
inline constexpr std::size_t QUEUED_MARKS_KEPT = 32;

// What tells one result apart: its snapshot id, or for a result without one a digest of its
// decoded text.
struct QueuedMark {
    std::string snapshot_id;
    std::string digest;
    bool operator==(const QueuedMark&) const = default;
};

QueuedMark queued_mark_of(std::string_view result_text);

// A stable digest of a text ("fnv1a64:" hex, then its length): the same in every build.
std::string text_digest(std::string_view text);

// Which results were queued (or, at the first start, found in the save folder), per kind,
// newest last. Survives restarts so that a result finished while no copy watched is still
// picked up, and one queued before is never queued again. Members it does not know (a newer
// version's) are written back unchanged.
class QueuedRecord {
public:
    QueuedRecord();
    explicit QueuedRecord(Json json) : _json(std::move(json)) {}

    bool holds(const std::string& kind, const QueuedMark& mark) const;
    // Adds the mark as the newest of its kind (moving it there if held), keeping the newest
    // QUEUED_MARKS_KEPT.
    void add(const std::string& kind, const QueuedMark& mark);
    // Adds every mark of `other` that this one does not hold, older than this one's own.
    void merge(const QueuedRecord& other);

    const Json& json() const { return _json; }

private:
    Json _json;
};

struct QueuedRecordRead {
    enum class State {
        loaded,
        absent,        // no record yet: a first start
        unreadable,    // read whole, but not a record
        out_of_reach,  // cannot be read now (sharing violation, I/O error)
    };
    State state = State::absent;
    QueuedRecord record;
    std::string error;  // the system's description, for out_of_reach
};

// "queued.json" beside the outbox file.
std::filesystem::path queued_record_path(const std::filesystem::path& queue_path);

QueuedRecordRead read_queued_record(const std::filesystem::path& path);

// Durable replace through a temporary file beside it: a kill leaves the old or the new record.
std::optional<std::string> write_queued_record(const std::filesystem::path& path,
                                               const QueuedRecord& record);

}  // namespace velmora
