#include "diagnostics/crash_reports.hpp"

#include "diagnostics/platform.hpp"
#include "settings/constants.hpp"
#include "settings/file_io.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

namespace velmora {
namespace {

// Holds the name of the newest note that a start has already told about.
constexpr const char* SEEN_FILE = "last-reported.txt";

bool is_note(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.rfind("crash-", 0) == 0 && path.extension() == ".txt";
}

void remove_report(const std::filesystem::path& note) {
    std::error_code error;
    std::filesystem::remove(note, error);
    std::filesystem::path dump = note;
    std::filesystem::remove(dump.replace_extension(".dmp"), error);
}

}  // namespace

std::vector<std::filesystem::path> crash_notes(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> notes;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (is_note(it->path())) notes.push_back(it->path());
    }
    // Names carry the time in fixed-width digits, so their order is the order of the crashes.
    std::sort(notes.begin(), notes.end());
    return notes;
}

std::optional<CrashReport> latest_crash_report(const std::filesystem::path& folder) {
    const auto notes = crash_notes(folder);
    if (notes.empty()) return std::nullopt;
    CrashReport report{notes.back(), std::nullopt};
    std::filesystem::path dump = notes.back();
    dump.replace_extension(".dmp");
    std::error_code error;
    if (std::filesystem::is_regular_file(dump, error)) report.dump = dump;
    return report;
}

CrashReportsStart start_crash_reports(const std::filesystem::path& folder) {
    CrashReportsStart out;
    // Made now: the handler cannot create it.
    make_folders(folder);

    auto notes = crash_notes(folder);
    while (notes.size() > static_cast<std::size_t>(CRASH_REPORTS_KEPT)) {
        remove_report(notes.front());
        notes.erase(notes.begin());
    }
    if (!notes.empty()) {
        const std::string newest = notes.back().filename().string();
        std::string seen;
        read_file(folder / SEEN_FILE, seen);
        if (seen != newest) {
            out.crashed_last_time = true;
            write_file_plain(folder / SEEN_FILE, newest);
        }
    }
    // With the folder full, the next report takes the place of the oldest.
    const std::filesystem::path oldest =
        notes.size() >= static_cast<std::size_t>(CRASH_REPORTS_KEPT) ? notes.front()
                                                                     : std::filesystem::path();
    platform::install_crash_handler(
        folder,
        "Velmora Companion " + std::string(VERSION) + " on " + platform::os_description() + ": ",
        oldest);
    return out;
}

void crash_if_test_asks() {
    const char* value = std::getenv("VELMORA_TEST_CRASH");
    if (value != nullptr && std::string(value) == "1") platform::crash_now();
}

}  // namespace velmora
