#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 1024 * 1024;
inline constexpr int LOG_KEEP_FILES = 5;

struct LogFileOptions {
    std::uintmax_t rotate_bytes = LOG_ROTATE_BYTES;
    int keep_files = LOG_KEEP_FILES;  // the current file included
    std::size_t max_pending = 10000;  // lines waiting beyond this are dropped
    // Lines that could not be written wait in memory for the next try, up to both of these;
    // beyond them the oldest go, and the file later says how many and when.
    std::size_t max_unwritten_lines = 500;
    std::size_t max_unwritten_bytes = 64 * 1024;
    std::chrono::milliseconds close_wait{2000};
    // After a rotation that could not be done (another program holds a log file), the lines
    // go on into "velmora.log" and the next try waits at least this long.
    std::chrono::milliseconds rotate_retry{10000};
    // Moves a log file over another's name, replacing it. Empty: the file system's rename.
    // Tests make it fail where another program would hold the file.
    std::function<std::error_code(const std::filesystem::path& from,
                                  const std::filesystem::path& to)>
        move_file;
};

// The activity log on disk: "velmora.log" in its folder, older lines in "velmora.1.log" (the
// newest of them) to "velmora.4.log". One UTF-8 line per entry: local time with offset, level,
// text, with every credential hidden.
//
// Lines are handed over in a moment and written by a thread of the log's own, so a slow or
// failing disk never holds up whoever logs. Lines that cannot be written are kept in memory
// (within `max_unwritten_lines` and `max_unwritten_bytes`) and tried again with the next line
// and at close. Lines that had to go leave a trace: once the file takes lines again it gets
// "{N} lines could not be written between {T1} and {T2}." in place of them. The first failure
// of each spell goes to the failure sink; a spell ends when every kept line is written.
//
// A rotation moves "velmora.log" aside before it touches any older file. When that move fails
// (a viewer holds the file without delete sharing) nothing else changes and the lines go on
// into "velmora.log" past the size until a later try succeeds; when an older file cannot
// move, the newer ones stay where they are, so the files never fall out of order.
class LogFile {
public:
    using FailureSink = std::function<void(const std::string& description)>;

    explicit LogFile(std::filesystem::path folder, LogFileOptions options = {});
    // Writes what is already queued, waiting for that at most `close_wait`; a writer stuck on
    // the disk is left to finish on its own.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(std::string_view level, std::string_view text);
    // The program's version and the operating system, logged at every start.
    void write_start_line();

    // Waits at most `limit` until every line handed over so far is written, kept for the next
    // try or dropped.
    bool flush(std::chrono::milliseconds limit);

    // Called on the writer's thread for the first line that could not be written, once per
    // spell of failures (at once when the spell began before the sink was set).
    void set_failure_sink(FailureSink sink);

    const std::filesystem::path& folder() const;

    // The log files that exist in `folder`, newest first.
    static std::vector<std::filesystem::path> files(const std::filesystem::path& folder);
    static std::filesystem::path file_name(int index);  // 0: velmora.log, n: velmora.n.log
    // Where "velmora.log" waits during a rotation, until the older files have moved up.
    static std::filesystem::path rotating_name();

private:
    struct Shared;
    static void _run(const std::shared_ptr<Shared>& shared);

    // Shared with the writer thread, which may outlive this object when the disk hangs.
    std::shared_ptr<Shared> _shared;
    std::thread _writer;
};

}  // namespace velmora
