#include "diagnostics/log_file.hpp"

#include "diagnostics/local_time.hpp"
#include "diagnostics/platform.hpp"
#include "diagnostics/secret_filter.hpp"
#include "settings/constants.hpp"
#include "settings/file_io.hpp"
#include "settings/thread_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace velmora {
namespace {

// One entry, one line: line breaks inside the text become a visible mark.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += " \u21b5 ";
        } else {
            out += c;
        }
    }
    return out;
}

std::string error_text(int code) {
    return std::generic_category().message(code);
}

}  // namespace

struct LogFile::Shared {
    struct Entry {
        std::chrono::system_clock::time_point when;
        std::string level;
        std::string text;
    };
    // A line ready for the file, kept until it is written.
    struct Line {
        std::chrono::system_clock::time_point when;
        std::string text;
    };
    // Lines that went unwritten: how many, and the times of the first and the last.
    struct Lost {
        std::uint64_t count = 0;
        std::chrono::system_clock::time_point first{};
        std::chrono::system_clock::time_point last{};

        void add(const Lost& other) {
            if (other.count == 0) return;
            first = count == 0 ? other.first : std::min(first, other.first);
            last = count == 0 ? other.last : std::max(last, other.last);
            count += other.count;
        }
        void add(std::chrono::system_clock::time_point when) { add(Lost{1, when, when}); }
    };

    Shared(std::filesystem::path f, LogFileOptions o) : folder(std::move(f)), options(o) {}

    void write_batch(std::deque<Entry>& batch);
    bool write_kept();
    bool write_line(const std::string& line);
    void keep_within_bounds();
    bool rotate();
    bool move_up_into_first(const std::filesystem::path& newest);
    std::error_code move(const std::filesystem::path& from, const std::filesystem::path& to);
    void failed(const std::string& description);
    void recovered();

    const std::filesystem::path folder;
    const LogFileOptions options;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable written;
    std::deque<Entry> pending;
    Lost lost_waiting;         // dropped before the writer saw them: it was far behind
    std::uint64_t handed = 0;  // lines handed over, dropped ones included
    std::uint64_t done = 0;    // of those, lines written, kept or dropped
    bool stop = false;
    bool finished = false;
    bool failure_seen = false;
    bool failure_told = false;
    std::string failure;
    FailureSink sink;

    // The writer's own.
    std::chrono::steady_clock::time_point next_rotation{};
    std::deque<Line> kept;  // oldest first
    std::size_t kept_bytes = 0;
    Lost lost;
    std::ofstream out;
    std::uintmax_t size = 0;
};

LogFile::LogFile(std::filesystem::path folder, LogFileOptions options)
    : _shared(std::make_shared<Shared>(std::move(folder), options)) {
    _writer = std::thread([shared = _shared] {
        guard_this_thread();
        _run(shared);
    });
}

LogFile::~LogFile() {
    bool finished = false;
    {
        std::unique_lock lock(_shared->mutex);
        _shared->stop = true;
        _shared->wake.notify_all();
        finished = _shared->written.wait_for(lock, _shared->options.close_wait,
                                             [&] { return _shared->finished; });
    }
    if (finished) {
        _writer.join();
    } else {
        _writer.detach();
    }
}

const std::filesystem::path& LogFile::folder() const {
    return _shared->folder;
}

std::filesystem::path LogFile::file_name(int index) {
    if (index == 0) return "velmora.log";
    return "velmora." + std::to_string(index) + ".log";
}

std::filesystem::path LogFile::rotating_name() {
    return "velmora.rotating.log";
}

std::vector<std::filesystem::path> LogFile::files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (int index = 0; index < LOG_KEEP_FILES; ++index) {
        const auto path = folder / file_name(index);
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) out.push_back(path);
        // Left by a rotation cut short, it holds the lines between the first two.
        if (index == 0 && std::filesystem::is_regular_file(folder / rotating_name(), error)) {
            out.push_back(folder / rotating_name());
        }
    }
    return out;
}

void LogFile::write(std::string_view level, std::string_view text) {
    try {
        Shared::Entry entry{std::chrono::system_clock::now(), std::string(level),
                            std::string(text)};
        {
            const std::lock_guard lock(_shared->mutex);
            ++_shared->handed;
            if (_shared->pending.size() >= _shared->options.max_pending) {
                // Dropped, the writer being far behind; the file is told later.
                _shared->lost_waiting.add(entry.when);
                ++_shared->done;
                return;
            }
            _shared->pending.push_back(std::move(entry));
        }
        _shared->wake.notify_one();
    } catch (...) {
        // Logging never fails the caller.
    }
}

void LogFile::write_start_line() {
    write("info", "Velmora Companion " + std::string(VERSION) + " started on " +
                      platform::os_description());
}

bool LogFile::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(_shared->mutex);
    const std::uint64_t target = _shared->handed;
    return _shared->written.wait_for(lock, limit, [&] { return _shared->done >= target; });
}

void LogFile::set_failure_sink(FailureSink sink) {
    std::string tell;
    {
        const std::lock_guard lock(_shared->mutex);
        _shared->sink = std::move(sink);
        if (!_shared->failure_seen || _shared->failure_told || !_shared->sink) return;
        _shared->failure_told = true;
        tell = _shared->failure;
        sink = _shared->sink;
    }
    sink(tell);
}

void LogFile::Shared::failed(const std::string& description) {
    FailureSink to_tell;
    {
        const std::lock_guard lock(mutex);
        if (failure_seen) return;
        failure_seen = true;
        failure = description;
        if (!sink) return;
        failure_told = true;
        to_tell = sink;
    }
    try {
        to_tell(description);
    } catch (...) {
        // The sink's trouble is not the writer's.
    }
}

// The spell of failures is over: the next failure is told again.
void LogFile::Shared::recovered() {
    const std::lock_guard lock(mutex);
    failure_seen = false;
    failure_told = false;
    failure.clear();
}

void LogFile::_run(const std::shared_ptr<Shared>& shared) {
    std::deque<Shared::Entry> batch;
    for (;;) {
        bool last_try = false;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stop || !shared->pending.empty(); });
            if (shared->pending.empty()) {
                if (shared->kept.empty() && shared->lost.count == 0 &&
                    shared->lost_waiting.count == 0) {
                    // Stopping, all written.
                    shared->finished = true;
                    shared->written.notify_all();
                    return;
                }
                // Stopping with lines kept: one more try, then they are gone.
                last_try = true;
            }
            batch.swap(shared->pending);
            shared->lost.add(shared->lost_waiting);
            shared->lost_waiting = {};
        }
        const std::size_t count = batch.size();
        try {
            shared->write_batch(batch);
        } catch (...) {
            shared->failed("the log could not be written");
        }
        batch.clear();
        if (last_try) {
            shared->kept.clear();
            shared->kept_bytes = 0;
            shared->lost = {};
        }
        {
            const std::lock_guard lock(shared->mutex);
            shared->done += count;
        }
        shared->written.notify_all();
    }
}

std::error_code LogFile::Shared::move(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
    if (options.move_file) return options.move_file(from, to);
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return error;
}

// Older files move one place up as far as the first free place (the oldest is replaced when
// every place is taken), then `newest` becomes the first. A file that cannot move stops the
// files below it, so the newer lines are never the ones that go.
bool LogFile::Shared::move_up_into_first(const std::filesystem::path& newest) {
    std::error_code error;
    const int last = options.keep_files - 1;
    if (last < 1) {
        std::filesystem::remove(newest, error);
        return !error;
    }
    int top = 1;
    while (top < last && std::filesystem::exists(folder / file_name(top), error)) ++top;
    for (int index = top - 1; index >= 1; --index) {
        if (move(folder / file_name(index), folder / file_name(index + 1))) return false;
    }
    return !move(newest, folder / file_name(1));
}

bool LogFile::Shared::rotate() {
    const auto current = folder / file_name(0);
    const auto aside = folder / rotating_name();
    std::error_code error;
    // The program ended in the middle of a rotation: that one is finished first.
    if (std::filesystem::exists(aside, error) && !move_up_into_first(aside)) return false;
    // The current file moves first: when it is held, nothing else has changed.
    if (move(current, aside)) return false;
    if (move_up_into_first(aside)) return true;
    // Back in place to take the next lines; should even that fail, the next rotation finishes
    // this one and the lines meanwhile start a new file.
    (void)move(aside, current);
    return false;
}

void LogFile::Shared::write_batch(std::deque<Entry>& batch) {
    for (const Entry& entry : batch) {
        std::string line = iso_local_time(entry.when) + " [" +
                           (entry.level.empty() ? std::string("-") : one_line(entry.level)) + "] " +
                           hide_secrets(one_line(entry.text)) + "\n";
        kept_bytes += line.size();
        kept.push_back(Line{entry.when, std::move(line)});
    }
    const bool all_written = write_kept();
    if (out.is_open()) out.close();
    if (all_written) {
        recovered();
    } else {
        keep_within_bounds();
    }
}

// Writes what went unwritten before, then the rest in order; stops at the first line that
// fails, so the lines never change places.
bool LogFile::Shared::write_kept() {
    if (auto error = make_folders(folder)) {
        failed(error->description);
        return false;
    }
    std::error_code size_error;
    size = std::filesystem::file_size(folder / file_name(0), size_error);
    if (size_error) size = 0;

    if (lost.count > 0) {
        // In place of the lost lines, which were older than any kept one.
        const auto now = std::chrono::system_clock::now();
        const std::string notice =
            std::to_string(lost.count) + " lines could not be written between " +
            iso_local_time(lost.first) + " and " + iso_local_time(lost.last) + ".";
        if (!write_line(iso_local_time(now) + " [error] " + notice + "\n")) return false;
        lost = {};
    }
    while (!kept.empty()) {
        if (!write_line(kept.front().text)) return false;
        kept_bytes -= kept.front().text.size();
        kept.pop_front();
    }
    return true;
}

bool LogFile::Shared::write_line(const std::string& line) {
    if (size > 0 && size + line.size() > options.rotate_bytes) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_rotation) {
            if (out.is_open()) out.close();
            if (rotate()) {
                size = 0;
            } else {
                // The line goes into the current file all the same.
                next_rotation = now + options.rotate_retry;
            }
        }
    }
    if (!out.is_open()) {
        errno = 0;
        out.open(folder / file_name(0), std::ios::binary | std::ios::app);
        if (!out) {
            failed(errno != 0 ? error_text(errno) : "the file could not be opened");
            out = std::ofstream();
            return false;
        }
    }
    errno = 0;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    if (!out) {
        failed(errno != 0 ? error_text(errno) : "the line could not be written");
        out = std::ofstream();
        return false;
    }
    size += line.size();
    return true;
}

void LogFile::Shared::keep_within_bounds() {
    while (!kept.empty() && (kept.size() > options.max_unwritten_lines ||
                             kept_bytes > options.max_unwritten_bytes)) {
        lost.add(kept.front().when);
        kept_bytes -= kept.front().text.size();
        kept.pop_front();
    }
}

}  // namespace velmora
