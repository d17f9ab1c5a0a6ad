/*
 * Compares the default options and the server time-outs with a table of expected numbers, without
 * opening a window or calling a server. Each row pairs a value read from the program's code with a
 * literal, so changing a default means changing its row too.
 */
#include "service/endpoints.hpp"
#include "signin/helix_users.hpp"
#include "ui/app_options.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Every other test shortens the intervals; this one reads the values the program itself
// starts with: the options a window gets when nothing is passed in, and the time-out of each
// server call.
TEST(ProgramTimings, AreTheOnesThePlainProgramRunsWith) {
    // Kept as a local because the watcher reference below points into it.
    const AppOptions app = default_app_options();
    const WatcherOptions& watcher = app.watcher;
    // The durations are compared by their bare count, so a field changed to another unit fails
    // even if it lasts as long. Some rows depend on each other: at 2000 ms between passes, 10
    // passes put flushes about 20 s apart and 15 passes put heartbeats about 30 s apart, and 30
    // chat steps of 1000 ms fill the 30000 ms chat poll.
    const struct {
        const char* name;
        long long actual;
        long long expected;
    } rows[] = {
        {"poll interval, ms", watcher.poll_interval.count(), 2000},
        {"passes from one periodic flush to the next", watcher.retry_cycles, 10},
        {"passes from one heartbeat to the next", watcher.heartbeat_passes, 15},
        {"first server check, ms after start", app.first_check_delay.count(), 200},
        {"first watcher start, ms after start", app.first_watcher_delay.count(), 500},
        {"reconnect countdown step, ms", app.reconnect_step.count(), 1000},
        {"reconnect countdown steps", app.retry_seconds, 20},
        {"chat poll after an active answer, ms", app.chat_poll.count(), 30000},
        {"chat countdown step, ms", app.chat_step.count(), 1000},
        {"chat countdown steps", app.chat_countdown, 30},
        {"GET /config, s", call_timeout_seconds(ServiceCall::config), 5},
        {"GET /admin/season/active, s", call_timeout_seconds(ServiceCall::active_season), 5},
        {"GET /companion/version, s", call_timeout_seconds(ServiceCall::companion_version), 5},
        {"GET /streamer/settings/{login}, s", call_timeout_seconds(ServiceCall::streamer_settings),
         5},
        {"GET /ingest/ping/{login}, s", call_timeout_seconds(ServiceCall::chat_status), 5},
        {"POST /ingest/ping, s", call_timeout_seconds(ServiceCall::ping), 5},
        {"POST /ingest/race and /ingest/royale, s", call_timeout_seconds(ServiceCall::ingest), 15},
        {"GET obs-stats, s", call_timeout_seconds(ServiceCall::obs_stats), 10},
        {"GET Twitch /helix/users, s", HELIX_TIMEOUT_SECONDS, 10},
    };
    // EXPECT lets the loop go on, so one run names every row that differs.
    for (const auto& row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.name;
    }
}

}  // namespace
}  // namespace velmora
