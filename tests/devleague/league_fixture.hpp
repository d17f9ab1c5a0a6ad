#pragma once

#include "devleague/league_server.hpp"
#include "devleague/league_store.hpp"
#include "settings/json_text.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace velmora::test {

// The dev server on an ephemeral loopback port over an in-memory database, with a clock the
// test moves.
class RunningLeague {
public:
    explicit RunningLeague(devleague::LeagueOptions options = {});
    ~RunningLeague();
    RunningLeague(const RunningLeague&) = delete;
    RunningLeague& operator=(const RunningLeague&) = delete;

    std::string url() const;
    int port() const { return _port; }
    devleague::LeagueStore& store() { return _store; }
    devleague::LeagueServer& server() { return *_server; }

    std::atomic<std::int64_t> now{1'750'000'000};

private:
    devleague::LeagueStore _store{":memory:"};
    std::unique_ptr<devleague::LeagueServer> _server;
    std::thread _thread;
    int _port = -1;
};

// An ingest payload in the program's member order; map_csv only for races.
Json race_payload(const std::string& login, const std::string& csv,
                  const std::string& map_csv = "");
Json royale_payload(const std::string& login, const std::string& csv);

}  // namespace velmora::test
