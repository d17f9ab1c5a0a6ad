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
    const InstanceServer running(name, [&] { ++knocks; });
    EXPECT_TRUE(knock_on_running_copy(name));
    // The running copy comes to the front from its own event loop.
    EXPECT_TRUE(wait_until([&] { return knocks == 1; }));
    EXPECT_TRUE(knock_on_running_copy(name));
    EXPECT_TRUE(wait_until([&] { return knocks == 2; }));
}

}  // namespace
}  // namespace velmora::test
