// The dev server and the simulated game as the processes that scripts start.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
TEST(DevServerProcess, EndsSoonAfterSigtermWithAnIdleConnectionAndASlowCallOpen) {
    GTEST_SKIP() << "SIGTERM and the child processes are POSIX";
}
#else
// The server is stopped while one client holds an idle connection and another waits for an answer.
// It must still exit with status 0 within three seconds.
TEST(DevServerProcess, EndsSoonAfterSigtermWithAnIdleConnectionAndASlowCallOpen) {
    TempDir dir;
    const auto log = dir / "server.log";
    // Port 0 lets the system pick a free port, so the test has to learn the address from the
    // server's log.
    ChildProcess server({VELMORA_DEV_SERVER_EXE, "--port", "0", "--db", ":memory:"},
                        ChildOptions{log, {}, {}});
    ASSERT_TRUE(server.started());
    std::string url;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = read_bytes(log);
            const std::size_t at = text.find("listening: ");
            const std::size_t end = text.find('\n', at);
            // The newline is required as well, since a poll may catch the line half written and
            // cut the address short. The 11 below is the length of "listening: ".
            if (at == std::string::npos || end == std::string::npos) return false;
            url = text.substr(at + 11, end - at - 11);
            return true;
        },
        20s));

    // A browser keeps its connection open after the dashboard's answer.
    httplib::Client idle(url);
    idle.set_keep_alive(true);
    // This client stays in scope to the end of the test, which keeps its connection open while the
    // server shuts down.
    ASSERT_TRUE(idle.Post("/dev/mode", R"({"mode": "slow", "seconds": 600})", "application/json"));
    std::thread slow_call([&] {
        httplib::Client client(url);
        // The timeout bounds the join below if the server never answers. The outcome of the call
        // is not checked, as the shutdown may cut it off.
        client.set_read_timeout(30, 0);
        client.Get("/config");
    });
    // The pause gives the thread time to get its request to the server; otherwise the signal could
    // arrive before any slow call is open.
    std::this_thread::sleep_for(200ms);

    server.request_close();  // SIGTERM
    // Well under the five seconds that an idle connection held the server before.
    EXPECT_EQ(server.wait_for_exit(3s), 0);
    // A std::thread destroyed while joinable ends the whole program. The exit check above is
    // therefore an EXPECT, so that a failure still reaches this join.
    slow_call.join();
}
#endif

struct BadGameStart {
    // Used as the test name suffix, so it must be unique and hold only characters that gtest
    // accepts there.
    const char* name;
    std::vector<std::string> arguments;  // after the folder; "FILE" as the folder: a file
    int status;
    // Only a part of the output has to match this text.
    std::string message;
};

class DevGameStart : public ::testing::TestWithParam<BadGameStart> {};

TEST_P(DevGameStart, RefusesWithAClearMessage) {
#ifdef _WIN32
    GTEST_SKIP() << "the child processes are POSIX";
#else
    const BadGameStart& start = GetParam();
    TempDir dir;
    write_bytes(dir / "file", "not a folder");
    // The bounding options go in first, then the case's own arguments, with the folder last.
    std::vector<std::string> argv = {VELMORA_DEV_GAME_EXE};
    // Quick and bounded unless an argument is taken where it should not be.
    for (const std::string& argument : {std::string("--count"), std::string("2"),
                                        std::string("--final-after"), std::string("0")}) {
        argv.push_back(argument);
    }
    bool folder = false;
    for (const std::string& argument : start.arguments) {
        if (argument == "FILE") {
            // A folder cannot be made beneath a regular file, so this path fails without relying
            // on permissions.
            argv.push_back((dir / "file" / "saves").string());
            folder = true;
        } else {
            argv.push_back(argument);
        }
    }
    if (!folder) argv.push_back((dir / "saves").string());
    const auto output = dir / "output.txt";
    ChildProcess game(argv, ChildOptions{output, {}, {}});
    ASSERT_TRUE(game.started());
    EXPECT_EQ(game.wait_for_exit(20s), start.status);
    EXPECT_NE(read_bytes(output).find(start.message), std::string::npos) << read_bytes(output);
#endif
}

// The text ends with an open quote, and each case adds the refused value and the closing one:
// "--every" + RANGE + "inf'" gives "--every needs a number of seconds from 0 to 86400, not 'inf'".
const std::string RANGE = " needs a number of seconds from 0 to 86400, not '";

// The values fail in different ways. nan is neither below 0 nor above 86400, so two plain
// comparisons would let it through; 1e400 is too large for a double; 31536000 is 365 times 86400,
// finite but over the limit. Refused values end with status 2, the folder failure with 1.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DevGameStart,
    ::testing::Values(
        BadGameStart{"EveryInfinite",
                     {"--start-after", "0", "--every", "inf"},
                     2,
                     "--every" + RANGE + "inf'"},
        BadGameStart{"EveryNotANumber",
                     {"--start-after", "0", "--every", "nan"},
                     2,
                     "--every" + RANGE + "nan'"},
        BadGameStart{"EveryBeyondDoubles",
                     {"--start-after", "0", "--every", "1e400"},
                     2,
                     "--every" + RANGE + "1e400'"},
        BadGameStart{
            "StartAfterInfinite", {"--start-after", "inf"}, 2, "--start-after" + RANGE + "inf'"},
        BadGameStart{"StartAfterAYear",
                     {"--start-after", "31536000"},
                     2,
                     "--start-after" + RANGE + "31536000'"},
        BadGameStart{
            "StartAfterNegative", {"--start-after", "-1"}, 2, "--start-after" + RANGE + "-1'"},
        BadGameStart{"FolderUnderAFile",
                     {"--start-after", "0", "--every", "0", "FILE"},
                     1,
                     "velmora-dev-game: cannot make the folder '"}),
    [](const ::testing::TestParamInfo<BadGameStart>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::test
