#include "diagnostics/test_switches.hpp"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace velmora {

namespace {

// The value when it is a whole number from `low` to `high`, nothing else.
std::optional<int> whole_number_between(const char* value, int low, int high) {
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < low || number > high) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

int interval_divisor(const char* value) {
    return whole_number_between(value, 2, MAX_INTERVAL_DIVISOR).value_or(1);
}

std::chrono::milliseconds save_pause(const char* value) {
    return std::chrono::milliseconds(whole_number_between(value, 1, MAX_SAVE_PAUSE_MS).value_or(0));
}

std::chrono::milliseconds shortened(std::chrono::milliseconds interval, int divisor) {
    if (divisor <= 1) return interval;
    const auto result = interval / divisor;
    return result.count() < 1 ? std::chrono::milliseconds(1) : result;
}

std::string counts_text(const ProcessCounts& counts, std::int64_t sample) {
    std::string text = "sample " + std::to_string(sample) + "\n";
    const auto line = [&text](const char* name, const std::optional<std::int64_t>& value) {
        if (value) text += std::string(name) + " " + std::to_string(*value) + "\n";
    };
    line("threads", counts.threads);
    line("handles", counts.handles);
    line("gdi_objects", counts.gdi_objects);
    line("user_objects", counts.user_objects);
    line("resident_bytes", counts.resident_bytes);
    line("private_bytes", counts.private_bytes);
    return text;
}

struct TestReport::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
};

namespace {

void write_whole(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return;
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, file, ignored);
}

}  // namespace

TestReport::TestReport(std::filesystem::path file, std::chrono::milliseconds every)
    : _state(std::make_shared<State>()) {
    // The thread holds the state, so it may end after the object without touching freed memory.
    std::thread([state = _state, file = std::move(file), every] {
        std::int64_t sample = 0;
        std::unique_lock lock(state->mutex);
        while (!state->stop) {
            lock.unlock();
            write_whole(file, counts_text(own_process_counts(), ++sample));
            lock.lock();
            state->wake.wait_for(lock, every, [&] { return state->stop; });
        }
    }).detach();
}

TestReport::~TestReport() {
    {
        const std::lock_guard lock(_state->mutex);
        _state->stop = true;
    }
    _state->wake.notify_all();
}

std::unique_ptr<TestReport> start_test_report_if_asked() {
    const char* file = std::getenv("VELMORA_TEST_REPORT");
    if (file == nullptr || *file == '\0') return nullptr;
    return std::make_unique<TestReport>(std::filesystem::path(file), std::chrono::seconds(2));
}

}  // namespace velmora
