#include "ui/single_instance.hpp"
#include "app_harness.hpp"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

TEST(SingleInstance, AKnockReachesTheRunningCopyAndNobodyAnswersWithoutOne) {
    TempDir dir;
    const QString name = instance_name(dir / "Velmora");
    EXPECT_NE(name, instance_name(dir / "Other"));
    EXPECT_FALSE(knock_on_running_copy(name));

    int knocks = 0;
    InstanceServer running(name, [&] { ++knocks; });
    EXPECT_TRUE(running.listen(true));
    EXPECT_TRUE(knock_on_running_copy(name));
    // The running copy comes to the front from its own event loop.
    EXPECT_TRUE(wait_until([&] { return knocks == 1; }));
    EXPECT_TRUE(knock_on_running_copy(name));
    EXPECT_TRUE(wait_until([&] { return knocks == 2; }));
}

// Without the outbox lock nothing else tells two copies apart: a copy that finds the channel
// answered ends, and the one that answers keeps it.
TEST(SingleInstance, WithoutTheLockALiveChannelIsLeftToItsCopy) {
    TempDir dir;
    const QString name = instance_name(dir / "Velmora");
    int first_knocks = 0;
    int second_knocks = 0;
    InstanceServer first(name, [&] { ++first_knocks; });
    ASSERT_TRUE(first.listen(false));
    InstanceServer second(name, [&] { ++second_knocks; });
    EXPECT_FALSE(second.listen(false));
    EXPECT_TRUE(wait_until([&] { return first_knocks == 1; }));

    EXPECT_TRUE(knock_on_running_copy(name));
    EXPECT_TRUE(wait_until([&] { return first_knocks == 2; }));
    EXPECT_EQ(second_knocks, 0);
}

}  // namespace
}  // namespace velmora::test
