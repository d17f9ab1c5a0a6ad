#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora {

struct UpdateDownloadRequest {
    std::string url;  // the download page's address
    // An http server address (on this machine only, see one_click_allowed) may redirect within
    // itself (same scheme, host and port); every other redirect must lead to https.
    std::string server_address;
    std::filesystem::path folder;  // where the file lands, under a temporary name
    std::uint64_t max_bytes = 200ull * 1024 * 1024;
    int timeout_seconds = 15;       // connection attempt, and each wait for data while it moves
    int overall_seconds = 30 * 60;  // the whole download
    std::string ca_file;            // as HttpRequest::ca_file: test servers only
    // How long the finished file's rename is tried again while something (a virus scanner
    // looking at the new file, say) holds it.
    std::chrono::milliseconds save_retry{2000};
};

struct UpdateDownload {
    bool ok = false;
    std::filesystem::path file;  // the downloaded file when ok; nothing is left behind otherwise
    std::string reason;  // when not ok: one line for "Update not installed: {reason} — …"
    bool cancelled = false;
};

// Bytes received so far and the size announced (0 when unknown). Returning false cancels.
using UpdateProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// Whether one click may install an update from the league at `server_address`: only over https,
// or plain http on this machine (127.0.0.1, localhost, ::1: the dev league). From a plain-http
// league elsewhere anyone on the way could swap the file, so its notice opens the page only.
bool one_click_allowed(const std::string& server_address);

// Blocking, on a worker thread. Never throws.
UpdateDownload download_update(const UpdateDownloadRequest& request,
                               const UpdateProgress& progress = {});

}  // namespace velmora
