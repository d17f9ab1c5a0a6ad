// Results that finish while no copy of the real program watches: closed, just before a close,
// just before a kill. Each arrives exactly once, and never again however often it restarts.

#include "program_fixture.hpp"

#include <thread>

namespace velmora::test {
namespace {

TEST_F(RealProgramUnderFaults, ResultsFinishedWhileNoCopyWatchedArriveOnceAndNeverAgain) {
    // Before the very first start: taken as sent, as earlier versions did.
    const GameResult before_first = game.play("race");
    start_watching();
    ASSERT_EQ(program.close(30s), 0);

    const GameResult while_closed = game.play("race");
    start_watching();
    ASSERT_TRUE(wait_accepted(1, 60s)) << outbox_text();

    // Well inside one poll before the close; the next royale overwrites it while closed, so
    // only the last look at the close can have queued it.
    const GameResult before_close = game.play("royale");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(program.close(30s), 0);
    const GameResult after_close = game.play("royale");

    start_watching();
    ASSERT_TRUE(wait_accepted(3, 60s)) << outbox_text();
    const GameResult before_kill = game.play("race");
    std::this_thread::sleep_for(300ms);
    program.kill_hard();

    for (int start = 0; start < 3; ++start) {
        start_watching();
        ASSERT_TRUE(wait_accepted(4, 60s)) << outbox_text();
        std::this_thread::sleep_for(2500ms);  // a whole pass
        ASSERT_EQ(program.close(30s), 0);
    }

    const auto exchanges = server.exchanges();
    for (const GameResult* result : {&while_closed, &before_close, &after_close, &before_kill}) {
        EXPECT_EQ(accepted_count(exchanges, result->snapshot_id), 1) << result->snapshot_id;
    }
    EXPECT_EQ(accepted_count(exchanges, before_first.snapshot_id), 0);
    EXPECT_EQ(ingests().size(), 4u);
}

}  // namespace
}  // namespace velmora::test
