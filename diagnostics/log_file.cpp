#include "diagnostics/log_file.hpp"

#include "diagnostics/local_time.hpp"
#include "diagnostics/platform.hpp"
#include "diagnostics/secret_filter.hpp"
#include "settings/constants.hpp"
#include "settings/file_io.hpp"
#include "settings/thread_guard.hpp"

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

    Shared(std::filesystem::path f, LogFileOptions o) : folder(std::move(f)), options(o) {}

    void write_batch(std::deque<Entry>& batch);
    bool rotate();
    bool move_up_into_first(const std::filesystem::path& newest);
    std::error_code move(const std::filesystem::path& from, const std::filesystem::path& to);
    void failed(const std::string& description);

    const std::filesystem::path folder;
    const LogFileOptions options;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable written;
    std::deque<Entry> pending;
    std::uint64_t handed = 0;  // lines handed over, dropped ones included
    std::uint64_t done = 0;    // of those, lines written or dropped
    bool stop = false;
    bool finished = false;
    bool failure_seen = false;
    bool failure_told = false;
    std::string failure;
    FailureSink sink;

    // The writer's own.
    std::chrono::steady_clock::time_point next_rotation{};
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
                ++_shared->done;  // dropped: the writer is far behind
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

void LogFile::_run(const std::shared_ptr<Shared>& shared) {
    std::deque<Shared::Entry> batch;
    for (;;) {
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stop || !shared->pending.empty(); });
            if (shared->pending.empty()) {
                // Stopping, all written.
                shared->finished = true;
                shared->written.notify_all();
                return;
            }
            batch.swap(shared->pending);
        }
        const std::size_t count = batch.size();
        try {
            shared->write_batch(batch);
        } catch (...) {
            shared->failed("the log could not be written");
        }
        batch.clear();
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
    if (auto error = make_folders(folder)) {
        failed(error->description);
        return;
    }
    const auto path = folder / file_name(0);
    std::error_code size_error;
    std::uintmax_t size = std::filesystem::file_size(path, size_error);
    if (size_error) size = 0;

    std::ofstream out;
    for (const Entry& entry : batch) {
        const std::string line = iso_local_time(entry.when) + " [" +
                                 (entry.level.empty() ? std::string("-") : one_line(entry.level)) +
                                 "] " + hide_secrets(one_line(entry.text)) + "\n";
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
            out.open(path, std::ios::binary | std::ios::app);
            if (!out) {
                // Only this line is lost: the next one tries again.
                failed(errno != 0 ? error_text(errno) : "the file could not be opened");
                out = std::ofstream();
                continue;
            }
        }
        errno = 0;
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
        if (!out) {
            failed(errno != 0 ? error_text(errno) : "the line could not be written");
            out = std::ofstream();
            continue;
        }
        size += line.size();
    }
}

}  // namespace velmora
