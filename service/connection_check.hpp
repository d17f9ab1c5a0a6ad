#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One step of the connection check: what was tried, whether it worked, what came back.
struct CheckStep {
    std::string name;  // "name resolution", "GET /config", ...
    bool ok = false;
    bool skipped = false;
    std::string detail;  // address, certificate subject, HTTP status, or the failure
    double seconds = 0;
};

struct ConnectionReport {
    std::string server;
    std::vector<CheckStep> steps;

    // "Connection self-test: 8 of 9 checks passed; failed: GET /x (HTTP 500)".
    std::string summary() const;
    // One line per step, for the diagnostics bundle.
    std::string text() const;
};

struct ConnectionCheckOptions {
    int timeout_seconds = 5;
    // Trust only this PEM file's certificates (test servers); empty: the system's store.
    std::string ca_file;
};

// Checks the way to the server now: name resolution, TCP connection, TLS handshake with the
// certificate's subject (https), then every GET endpoint the program calls, with its status and
// time. `login` fills the streamer's paths; without one those are skipped. Sends nothing that
// changes anything on the server. Blocks; never throws.
ConnectionReport check_connection(std::string_view server, std::string_view login,
                                  const ConnectionCheckOptions& options = {});

}  // namespace velmora
