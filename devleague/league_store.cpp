/*
 * Keeps delivered results and streamer heartbeats in SQLite and answers the league's queries from
 * them. A result's figures are worked out once, on arrival, and stored beside the raw CSV text, so
 * later queries read columns instead of parsing again. The query and write methods take the mutex
 * and then make a local Statement, which is finalized before the lock is released because locals
 * die in reverse order. The same lock ties sqlite3_changes() and sqlite3_errmsg(), which belong to
 * the connection, to the call they describe. SQLite failures surface as StoreError.
 */
#include "devleague/league_store.hpp"

#include <sqlite3.h>

#include <cmath>
#include <string_view>

namespace velmora::devleague {
namespace {

// Runs at every open, hence IF NOT EXISTS throughout. The unique index is partial: results with an
// empty snapshot id are outside it, so two of them both get a row, while a repeated non-empty id
// for one login and kind is refused. map_csv_content may be NULL, which keeps "no map text" apart
// from an empty one.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS results (
    id INTEGER PRIMARY KEY,
    login TEXT NOT NULL,
    kind TEXT NOT NULL,
    snapshot_id TEXT NOT NULL,
    csv_content TEXT NOT NULL,
    summary_csv_content TEXT NOT NULL,
    map_csv_content TEXT,
    received_at INTEGER NOT NULL,
    entries INTEGER NOT NULL,
    points INTEGER NOT NULL,
    map_name TEXT NOT NULL,
    new_world_record INTEGER NOT NULL,
    wr_holder TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS results_once
    ON results (login, kind, snapshot_id) WHERE snapshot_id <> '';
CREATE INDEX IF NOT EXISTS results_by_login ON results (login, id);
CREATE TABLE IF NOT EXISTS heartbeats (
    login TEXT PRIMARY KEY,
    at INTEGER NOT NULL,
    folder_exists INTEGER NOT NULL,
    files TEXT NOT NULL
);
)sql";

// One prepared statement, finalized on every path.
class Statement {
public:
    // A throw here skips the destructor, but a failed prepare leaves _stmt null, so there is
    // nothing to finalize.
    Statement(sqlite3* db, std::string_view sql) : _db(db) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_stmt, nullptr) !=
            SQLITE_OK) {
            throw StoreError(sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the text at once, so it need not live until step().
    Statement& bind(int index, std::string_view text) {
        check(sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(_stmt, index, value));
        return *this;
    }
    Statement& bind_null(int index) {
        check(sqlite3_bind_null(_stmt, index));
        return *this;
    }

    // True while a row is there to read.
    bool step() {
        const int code = sqlite3_step(_stmt);
        if (code == SQLITE_ROW) return true;
        if (code == SQLITE_DONE) return false;
        throw StoreError(sqlite3_errmsg(_db));
    }

    std::int64_t integer(int column) const { return sqlite3_column_int64(_stmt, column); }
    // The text is fetched before its size because fetching may convert the value to UTF-8, and the
    // size must be that of the converted form. The pointer dies with the next step, so the bytes
    // are copied; NULL reads as an empty string.
    std::string text(int column) const {
        const auto* data = sqlite3_column_text(_stmt, column);
        const int size = sqlite3_column_bytes(_stmt, column);
        return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    }

private:
    void check(int code) const {
        if (code != SQLITE_OK) throw StoreError(sqlite3_errmsg(_db));
    }

    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message belongs to SQLite and must be copied before it is freed.
        const std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw StoreError(text);
    }
}

// Reads six columns from `first` on, in the order of FIGURE_COLUMNS; a change to one needs the
// same change in the other, or values land in the wrong fields.
ResultFigures figures_from(const Statement& row, int first) {
    ResultFigures figures;
    figures.snapshot_id = row.text(first);
    figures.entries = row.integer(first + 1);
    figures.points = row.integer(first + 2);
    figures.map_name = row.text(first + 3);
    figures.new_world_record = row.integer(first + 4) != 0;
    figures.wr_holder = row.text(first + 5);
    return figures;
}

constexpr const char* FIGURE_COLUMNS =
    "snapshot_id, entries, points, map_name, new_world_record, wr_holder";

}  // namespace

LeagueStore::LeagueStore(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed; it is null only when SQLite could not allocate it.
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        throw StoreError("cannot open " + path + ": " + message);
    }
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // here by hand.
    try {
        // Set before the first statements, so that they too wait up to 5 seconds for a lock held
        // by another connection instead of failing at once.
        sqlite3_busy_timeout(_db, 5000);
        // Attached files and extensions stay out of reach of anything a client sends.
        sqlite3_db_config(_db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        execute(_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        execute(_db, SCHEMA);
    } catch (...) {
        sqlite3_close(_db);
        throw;
    }
}

LeagueStore::~LeagueStore() {
    // Closing needs every statement finalized, which holds because Statements live only inside the
    // methods.
    sqlite3_close(_db);
}

Stored LeagueStore::add_result(const IngestText& result, std::int64_t now) {
    // Parsing needs no database, so it happens before the lock and does not hold up other threads.
    const ResultFigures figures =
        figures_of(result.kind, result.csv, result.map_csv.value_or(std::string()));
    const std::lock_guard lock(_mutex);
    Statement insert(_db,
                     "INSERT OR IGNORE INTO results (login, kind, snapshot_id, csv_content, "
                     "summary_csv_content, map_csv_content, received_at, entries, points, "
                     "map_name, new_world_record, wr_holder) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    insert.bind(1, result.login).bind(2, result.kind).bind(3, figures.snapshot_id);
    insert.bind(4, result.csv).bind(5, result.summary_csv);
    if (result.map_csv) {
        insert.bind(6, *result.map_csv);
    } else {
        insert.bind_null(6);
    }
    insert.bind(7, now).bind(8, figures.entries).bind(9, figures.points);
    insert.bind(10, figures.map_name).bind(11, std::int64_t{figures.new_world_record});
    insert.bind(12, figures.wr_holder);
    insert.step();
    // An ignored insert changes 0 rows. Sending id "A7" twice for one login and kind gives 1 and
    // returns here the first time; the second time it gives 0 and goes on to read the stored row,
    // whose figures win over those just parsed.
    if (sqlite3_changes(_db) > 0) return Stored{figures, false};

    Statement first(_db, std::string("SELECT ") + FIGURE_COLUMNS +
                             " FROM results WHERE login = ?1 AND kind = ?2 AND snapshot_id = ?3");
    first.bind(1, result.login).bind(2, result.kind).bind(3, figures.snapshot_id);
    if (!first.step()) throw StoreError("stored result vanished");
    return Stored{figures_from(first, 0), true};
}

ObsStats LeagueStore::obs_stats(const std::string& login, std::int64_t now) {
    const std::lock_guard lock(_mutex);
    // SQLite knows the local time zone on every platform.
    Statement stats(_db,
                    "SELECT COALESCE(SUM(points), 0), COUNT(*), "
                    "COALESCE(SUM(new_world_record), 0), COALESCE(SUM(CASE WHEN received_at >= "
                    "CAST(strftime('%s', ?2, 'unixepoch', 'localtime', 'start of day', 'utc') "
                    "AS INTEGER) THEN points ELSE 0 END), 0) "
                    "FROM results WHERE login = ?1");
    // An aggregate without GROUP BY gives one row even for an unknown login, where COALESCE turns
    // the NULL sums into 0. The day starts at local midnight taken back to UTC: at UTC+2, a call
    // at 01:30 counts from 22:00 UTC of the previous day.
    stats.bind(1, login).bind(2, now);
    stats.step();
    ObsStats figures;
    figures.total_pts = stats.integer(0);
    figures.results = stats.integer(1);
    figures.world_records = stats.integer(2);
    figures.pts_today = stats.integer(3);
    // Without results the average stays 0.0 and no division by zero happens. 1000 points over 3
    // results give 333.333, scaled to 33333.3, rounded to 33333 and returned as 333.33.
    if (figures.results > 0) {
        const double average =
            static_cast<double>(figures.total_pts) / static_cast<double>(figures.results);
        figures.avg_ppr = std::round(average * 100.0) / 100.0;
    }
    return figures;
}

// Newest first by id, the order of arrival, not by the clock value. SQLite takes a negative limit
// as no limit.
std::vector<StoredResult> LeagueStore::latest_results(const std::string& login, int limit) {
    const std::lock_guard lock(_mutex);
    Statement rows(_db,
                   std::string("SELECT kind, datetime(received_at, 'unixepoch', 'localtime'), ") +
                       FIGURE_COLUMNS + " FROM results WHERE login = ?1 ORDER BY id DESC LIMIT ?2");
    rows.bind(1, login).bind(2, std::int64_t{limit});
    std::vector<StoredResult> results;
    while (rows.step()) {
        StoredResult result;
        result.kind = rows.text(0);
        result.received = rows.text(1);
        // Kind and time fill columns 0 and 1, so the figures start at 2.
        result.figures = figures_from(rows, 2);
        result.snapshot_id = result.figures.snapshot_id;
        results.push_back(std::move(result));
    }
    return results;
}

std::vector<std::string> LeagueStore::streamers() {
    const std::lock_guard lock(_mutex);
    // MAX(id) is a login's latest arrival, so one new result moves that login to the front.
    Statement rows(_db, "SELECT login FROM results GROUP BY login ORDER BY MAX(id) DESC");
    std::vector<std::string> logins;
    while (rows.step()) logins.push_back(rows.text(0));
    return logins;
}

std::int64_t LeagueStore::result_count() {
    const std::lock_guard lock(_mutex);
    Statement count(_db, "SELECT COUNT(*) FROM results");
    count.step();
    return count.integer(0);
}

// One row per login: the first heartbeat inserts it and later ones update it. `at` moves each
// time, but empty `files` leaves both folder columns as they were. If the very first heartbeat has
// empty `files`, its values are stored as given.
void LeagueStore::record_heartbeat(const std::string& login, const Heartbeat& heartbeat) {
    const std::lock_guard lock(_mutex);
    Statement upsert(_db,
                     "INSERT INTO heartbeats (login, at, folder_exists, files) "
                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (login) DO UPDATE SET at = ?2, "
                     // A chat restart carries no folder state: keep the last heartbeat's.
                     "folder_exists = CASE WHEN ?4 = '' THEN folder_exists ELSE ?3 END, "
                     "files = CASE WHEN ?4 = '' THEN files ELSE ?4 END");
    upsert.bind(1, login).bind(2, heartbeat.at);
    upsert.bind(3, std::int64_t{heartbeat.folder_exists}).bind(4, heartbeat.files);
    upsert.step();
}

std::optional<Heartbeat> LeagueStore::last_heartbeat(const std::string& login) {
    const std::lock_guard lock(_mutex);
    Statement row(_db, "SELECT at, folder_exists, files FROM heartbeats WHERE login = ?1");
    row.bind(1, login);
    if (!row.step()) return std::nullopt;
    return Heartbeat{row.integer(0), row.integer(1) != 0, row.text(2)};
}

}  // namespace velmora::devleague
