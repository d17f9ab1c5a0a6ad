#include "diagnostics/test_switches.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace velmora {

namespace {

// A "Name:   value" line of /proc/self/status, in its own unit (kB for sizes).
std::optional<std::int64_t> status_value(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        try {
            return std::stoll(line.substr(name.size() + 1));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> kibibytes(std::optional<std::int64_t> value) {
    if (value) *value *= 1024;
    return value;
}

}  // namespace

ProcessCounts own_process_counts() {
    ProcessCounts counts;
    counts.threads = status_value("Threads");
    counts.resident_bytes = kibibytes(status_value("VmRSS"));
    counts.private_bytes = kibibytes(status_value("RssAnon"));
    std::error_code error;
    std::int64_t open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++open;
    }
    // The listing's own descriptor is counted too; it is closed again at once.
    if (!error) counts.handles = open > 0 ? open - 1 : 0;
    return counts;
}

}  // namespace velmora
