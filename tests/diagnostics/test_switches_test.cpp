#include <gtest/gtest.h>

#include "diagnostics/test_switches.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::wait_until;

struct DivisorCase {
    const char* name;
    const char* value;
    int divisor;
};

class IntervalDivisor : public ::testing::TestWithParam<DivisorCase> {};

TEST_P(IntervalDivisor, OnlyAWholeNumberInRangeShortensAnything) {
    EXPECT_EQ(interval_divisor(GetParam().value), GetParam().divisor);
}

INSTANTIATE_TEST_SUITE_P(
    Values, IntervalDivisor,
    ::testing::Values(DivisorCase{"Absent", nullptr, 1}, DivisorCase{"Empty", "", 1},
                      DivisorCase{"One", "1", 1}, DivisorCase{"Two", "2", 2},
                      DivisorCase{"Twenty", "20", 20}, DivisorCase{"Largest", "1000", 1000},
                      DivisorCase{"BeyondLargest", "1001", 1}, DivisorCase{"Zero", "0", 1},
                      DivisorCase{"Negative", "-5", 1}, DivisorCase{"Fraction", "2.5", 1},
                      DivisorCase{"TrailingText", "20x", 1}, DivisorCase{"Word", "fast", 1},
                      DivisorCase{"Huge", "99999999999999999999", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SavePause, OnlyAWholeNumberInRangePausesAnything) {
    EXPECT_EQ(save_pause(nullptr), 0ms);
    EXPECT_EQ(save_pause("300"), 300ms);
    EXPECT_EQ(save_pause("5000"), 5000ms);
    EXPECT_EQ(save_pause("5001"), 0ms);
    EXPECT_EQ(save_pause("0"), 0ms);
    EXPECT_EQ(save_pause("1s"), 0ms);
}

TEST(Shortened, DividesButNeverReachesZero) {
    EXPECT_EQ(shortened(2000ms, 1), 2000ms);
    EXPECT_EQ(shortened(2000ms, 20), 100ms);
    EXPECT_EQ(shortened(1000ms, 1000), 1ms);
    EXPECT_EQ(shortened(200ms, 1000), 1ms);
}

std::map<std::string, long long> read_report(const std::filesystem::path& file) {
    std::map<std::string, long long> values;
    std::ifstream in(file);
    std::string name;
    long long value = 0;
    while (in >> name >> value) values[name] = value;
    return values;
}

// A thread started and ended shows in the next report; the report keeps coming until the
// object goes, then stops.
TEST(TestReport, WritesTheProcessCountsOverAndOverUntilItGoes) {
    TempDir dir;
    const auto file = dir.path() / "report.txt";
    auto report = std::make_unique<TestReport>(file, 20ms);
    ASSERT_TRUE(wait_until([&] { return read_report(file)["sample"] >= 2; }, 10s));
    const auto before = read_report(file);
    ASSERT_TRUE(before.count("threads"));
    ASSERT_TRUE(before.count("handles"));
    ASSERT_TRUE(before.count("resident_bytes"));
    EXPECT_GT(before.at("resident_bytes"), 0);

    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread extra([&] {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return done; });
    });
    const long long seen = before.at("sample");
    EXPECT_TRUE(wait_until(
        [&] {
            const auto now = read_report(file);
            return now.count("sample") && now.at("sample") > seen + 1 &&
                   now.at("threads") >= before.at("threads") + 1;
        },
        10s));
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_all();
    extra.join();

    report.reset();
    std::this_thread::sleep_for(100ms);
    const long long last = read_report(file)["sample"];
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read_report(file)["sample"], last);
}

TEST(TestReport, CountsTextLeavesOutWhatTheSystemDidNotTell) {
    ProcessCounts counts;
    counts.threads = 7;
    counts.private_bytes = 4096;
    EXPECT_EQ(counts_text(counts, 3), "sample 3\nthreads 7\nprivate_bytes 4096\n");
}

}  // namespace
}  // namespace velmora
