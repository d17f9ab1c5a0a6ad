/*
 * Runs a real league server on its own thread for the length of a test and builds the ingest
 * bodies to send to it; the constructor returns once calls can be answered.
 */
#include "league_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora::test {

RunningLeague::RunningLeague(devleague::LeagueOptions options) {
    // Replaces any clock the caller set, so time moves when the test changes now.
    options.clock = [this] { return now.load(); };
    _server = std::make_unique<devleague::LeagueServer>(_store, std::move(options));
    _port = _server->bind(0);
    EXPECT_GT(_port, 0) << "cannot bind a loopback port";
    // Without a port no thread is started, and the wait below would never end.
    if (_port <= 0) return;
    _thread = std::thread([this] { _server->listen(); });
    while (!_server->is_running()) std::this_thread::yield();
}

RunningLeague::~RunningLeague() {
    // Must come before the join, because listen() keeps the thread busy until the server is
    // stopped.
    _server->stop();
    if (_thread.joinable()) _thread.join();
}

std::string RunningLeague::url() const {
    return "http://127.0.0.1:" + std::to_string(_port);
}

Json race_payload(const std::string& login, const std::string& csv, const std::string& map_csv) {
    Json payload = Json::object();
    payload["streamer_username"] = login;
    payload["csv_content"] = csv;
    payload["summary_csv_content"] = "SnapshotId,Status\r\nx,Final\r\n";
    payload["map_csv_content"] = map_csv;
    return payload;
}

Json royale_payload(const std::string& login, const std::string& csv) {
    Json payload = Json::object();
    payload["streamer_username"] = login;
    payload["csv_content"] = csv;
    payload["summary_csv_content"] = "";
    return payload;
}

}  // namespace velmora::test
