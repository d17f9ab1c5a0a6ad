#pragma once

#include "service/connection_check.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Where the program keeps what goes into a diagnostics bundle.
struct BundleSources {
    std::filesystem::path log_folder;
    std::filesystem::path crash_folder;
    std::filesystem::path config_path;
    std::filesystem::path queue_path;
    std::filesystem::path program_folder;  // the overlay stats files
};

struct BundleResult {
    std::optional<std::string> error;  // why the zip could not be written
    std::vector<std::string> names;    // the entries written
};

// A summary of the outbox file: how many items, and per item its kind, snapshot id and size,
// never the result texts themselves.
std::string outbox_summary(const std::filesystem::path& queue_path,
                           std::chrono::system_clock::time_point now);

// Writes one zip at `zip_path` with the log files, the program's version, built-in server
// address and system, "config.json", the outbox summary, the overlay files, the newest crash
// report and the connection check's report, with every credential in the logs, the settings
// and the report hidden. The zip is written whole beside its place and then moved there.
BundleResult write_diagnostics_bundle(const BundleSources& sources,
                                      const std::filesystem::path& zip_path,
                                      const ConnectionReport& connection);

}  // namespace velmora
