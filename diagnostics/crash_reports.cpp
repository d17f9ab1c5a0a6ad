#include "diagnostics/crash_reports.hpp"

#include "diagnostics/platform.hpp"
#include "settings/constants.hpp"
#include "settings/file_io.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Holds the name of the newest note that a start has already told about.
constexpr const char* SEEN_FILE = "last-reported.txt";

bool is_report_file(const fs::path& path, const char* extension) {
    const std::string name = path.filename().string();
    return name.rfind("crash-", 0) == 0 && path.extension() == extension;
}

// The names of the reports in `folder` without their extension, oldest first: a note, a dump
// or both make one.
std::vector<std::string> report_stems(const fs::path& folder) {
    std::set<std::string> stems;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (is_report_file(path, ".txt") || is_report_file(path, ".dmp")) {
            stems.insert(path.stem().string());
        }
    }
    // Names carry the time in fixed-width digits, so their order is the order of the crashes.
    return {stems.begin(), stems.end()};
}

void remove_report(const fs::path& folder, const std::string& stem) {
    std::error_code error;
    fs::remove(folder / (stem + ".txt"), error);
    fs::remove(folder / (stem + ".dmp"), error);
}

}  // namespace

std::vector<fs::path> crash_notes(const fs::path& folder) {
    std::vector<fs::path> notes;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_report_file(it->path(), ".txt")) notes.push_back(it->path());
    }
    std::sort(notes.begin(), notes.end());
    return notes;
}

std::optional<CrashReport> latest_crash_report(const fs::path& folder) {
    const auto stems = report_stems(folder);
    if (stems.empty()) return std::nullopt;
    CrashReport report{folder / (stems.back() + ".txt"), std::nullopt};
    const fs::path dump = folder / (stems.back() + ".dmp");
    std::error_code error;
    if (fs::is_regular_file(dump, error)) report.dump = dump;
    return report;
}

CrashReportsStart start_crash_reports(const fs::path& folder, const CrashReportOptions& options) {
    CrashReportsStart out;
    // Made now: the handler cannot create it.
    make_folders(folder);

    auto stems = report_stems(folder);
    while (stems.size() > static_cast<std::size_t>(CRASH_REPORTS_KEPT)) {
        remove_report(folder, stems.front());
        stems.erase(stems.begin());
    }
    if (!stems.empty()) {
        // Named as a note even when only the dump exists: earlier versions stored note names.
        const std::string newest = stems.back() + ".txt";
        std::string seen;
        read_file(folder / SEEN_FILE, seen);
        if (seen != newest) {
            out.crashed_last_time = true;
            write_file_plain(folder / SEEN_FILE, newest);
        }
    }
    // With the folder full, the next report takes the place of the oldest.
    const std::string oldest =
        stems.size() >= static_cast<std::size_t>(CRASH_REPORTS_KEPT) ? stems.front() : "";
    platform::install_crash_handler(
        folder,
        "Velmora Companion " + std::string(VERSION) + " on " + platform::os_description() + ": ",
        oldest, options.dump_time_limit);
    return out;
}

void crash_if_test_asks() {
    const char* value = std::getenv("VELMORA_TEST_CRASH");
    if (value != nullptr && std::string(value) == "1") platform::crash_now();
}

}  // namespace velmora
