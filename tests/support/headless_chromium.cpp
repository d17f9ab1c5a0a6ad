#include "support/headless_chromium.hpp"

namespace velmora::test {

std::vector<std::string> headless_chromium(const std::filesystem::path& profile,
                                           const std::vector<std::string>& tail) {
    std::vector<std::string> args = {
        CHROMIUM,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-dev-shm-usage",
        "--user-data-dir=" + profile.string(),
    };
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

}  // namespace velmora::test
