#pragma once

#include "devleague/result_figures.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace velmora::devleague {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct IngestText {
    std::string login;
    std::string kind;  // "race" or "royale"
    std::string csv;
    std::string summary_csv;
    std::optional<std::string> map_csv;  // races only
};

struct Stored {
    ResultFigures figures;
    bool duplicate = false;  // the snapshot id was already stored for this login and kind
};

struct StoredResult {
    std::string kind;
    std::string snapshot_id;
    std::string received;  // local time, "YYYY-MM-DD HH:MM:SS"
    ResultFigures figures;
};

struct ObsStats {
    std::int64_t total_pts = 0;
    std::int64_t pts_today = 0;  // since the server's local midnight
    std::int64_t world_records = 0;
    double avg_ppr = 0.0;  // points per stored result, two decimals
    std::int64_t results = 0;
};

struct Heartbeat {
    std::int64_t at = 0;  // seconds since the epoch
    bool folder_exists = false;
    std::string files;  // the body's `files` as sent, JSON text; empty for a chat restart
};

// One SQLite file (or ":memory:"), schema made on first open, WAL where the file allows it.
// Every call takes one lock, so the store can be shared by the server's threads. Only
// bound parameters reach SQL.
class LeagueStore {
public:
    explicit LeagueStore(const std::string& path);  // throws StoreError
    ~LeagueStore();
    LeagueStore(const LeagueStore&) = delete;
    LeagueStore& operator=(const LeagueStore&) = delete;

    // Stores a result unless its snapshot id is already there for that login and kind; then
    // the first copy's figures come back. Throws StoreError.
    Stored add_result(const IngestText& result, std::int64_t now);

    ObsStats obs_stats(const std::string& login, std::int64_t now);
    std::vector<StoredResult> latest_results(const std::string& login, int limit);
    std::vector<std::string> streamers();  // whose result came last first
    std::int64_t result_count();

    void record_heartbeat(const std::string& login, const Heartbeat& heartbeat);
    std::optional<Heartbeat> last_heartbeat(const std::string& login);

private:
    std::mutex _mutex;
    sqlite3* _db = nullptr;
};

}  // namespace velmora::devleague
