#include "capture/obs_stats.hpp"

#include "capture/coalescing_worker.hpp"
#include "service/endpoints.hpp"
#include "settings/file_io.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <string_view>

namespace velmora {

namespace {

// Held from a refresh's request to its last written file, and by every other writer, so
// that the files always hold one answer and the last request sent is the last written.
// Never destroyed: detached refresh workers may still hold it while the process ends.
std::mutex& overlay_turn() {
    static std::mutex* const turn = new std::mutex;
    return *turn;
}

// A text source that polls the file must never see it empty or half written, so the new
// content goes to a temporary file beside it that then takes its place in one step. When
// that fails (another program holds the file open past the retries, say), the file is
// written in place as a last resort. No temporary file is left behind either way.
void write_overlay_file(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::path temp = file;
    temp += ".tmp";
    if (!write_file_replacing(file, temp, text).has_value()) return;
    (void)write_file_plain(file, text);
}

void write_obs_stats_in_turn(const std::filesystem::path& program_folder, const Json& answer) {
    if (!answer.is_object()) return;
    for (const auto& [key, file_name] : OBS_FILES) {
        const auto found = answer.find(std::string(key));
        const std::string text = obs_value_text(found == answer.end() ? nullptr : &*found);
        // An unwritable file is skipped; the others are still written.
        write_overlay_file(program_folder / file_name, text);
    }
}

// nlohmann's own description of why the body is not JSON. Keeps nothing of the value.
std::string parse_error_text(const std::string& body) {
    try {
        const Json discarded =
            Json::parse(body, [](int, Json::parse_event_t, Json&) { return false; });
        (void)discarded;
    } catch (const std::exception& error) {
        return error.what();
    }
    return "the answer is not valid JSON";
}

std::int64_t now_in_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string obs_value_text(const Json* value) {
    if (value == nullptr) return "0";
    switch (value->type()) {
        case Json::value_t::number_integer:
            return std::to_string(value->get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value->get<std::uint64_t>());
        case Json::value_t::number_float: {
            const double number = value->get<double>();
            // An infinity (a number beyond the double range) is written as the digits rule
            // gives it: "inf" or "-inf".
            return std::isnan(number) ? "0" : format_double(number);
        }
        case Json::value_t::string: {
            const std::string& text = value->get_ref<const std::string&>();
            std::string out;
            out.reserve(text.size());
            for (const char c : text) {
                if (c == '\n') out += '\r';
                out += c;
            }
            return out;
        }
        default:
            // true, false, null, arrays and objects have no overlay text of their own.
            return "0";
    }
}

void ensure_obs_files(const std::filesystem::path& program_folder) {
    try {
        const std::lock_guard<std::mutex> turn(overlay_turn());
        for (const auto& entry : OBS_FILES) {
            const std::filesystem::path file = program_folder / entry.second;
            FileStat status;
            const bool known = !stat_path(file, status).has_value();
            if (known && status.exists) continue;
            write_overlay_file(file, "0");
        }
    } catch (const std::exception&) {
        // Nothing here may hold up the watcher.
    }
}

void write_obs_stats(const std::filesystem::path& program_folder, const Json& answer) {
    try {
        const std::lock_guard<std::mutex> turn(overlay_turn());
        write_obs_stats_in_turn(program_folder, answer);
    } catch (const std::exception&) {
    }
}

void fetch_obs_stats(const std::string& server, const std::string& login,
                     const std::filesystem::path& program_folder, const EventSink& sink) {
    std::string failure;
    try {
        const std::lock_guard<std::mutex> turn(overlay_turn());
        const HttpResponse response = get_obs_stats(server, login, now_in_seconds());
        if (!response.answered()) {
            failure = "Stats fetch error: " + response.error;
        } else if (response.status >= 400) {
            failure = "Stats fetch failed (" + std::to_string(response.status) + ")";
        } else if (std::optional<Json> answer = parse_json(response.body)) {
            write_obs_stats_in_turn(program_folder, *answer);
        } else {
            failure = "Stats fetch error: " + parse_error_text(response.body);
        }
    } catch (const std::exception& error) {
        failure = std::string("Stats fetch error: ") + error.what();
    }
    // Reported after the turn is given up, so a slow sink never holds up other refreshes.
    if (!failure.empty() && sink) sink(failure, "error");
}

void start_obs_refresh(std::string server, std::string login, std::filesystem::path program_folder,
                       EventSink sink) {
    // One refresh at a time, whoever asks: a flush delivering a long backlog asks once per
    // item, and a refresh asked for while one runs only needs to start after it.
    static CoalescingWorker* const refreshes = new CoalescingWorker;
    try {
        const std::optional<std::string> failure =
            refreshes->run([server = std::move(server), login = std::move(login),
                            program_folder = std::move(program_folder),
                            sink]() { fetch_obs_stats(server, login, program_folder, sink); });
        if (failure && sink) sink("Stats fetch error: " + *failure, "error");
    } catch (const std::exception& error) {
        if (sink) sink(std::string("Stats fetch error: ") + error.what(), "error");
    }
}

}  // namespace velmora
