#pragma once

// Root passes every permission check, so a test of what permissions stop runs its child as an
// unprivileged user when the tests run as root (CI). POSIX only.

#include <filesystem>

namespace velmora::test {

inline constexpr unsigned UNPRIVILEGED_ID = 65534;  // nobody, and its group nogroup

// In a child after fork, before anything else: becomes that user when root, with async-signal-
// safe calls only. False when it could not.
bool become_unprivileged();

// When root: hands `path` and everything below it to that user, so that the child uses them as
// their owner would.
void hand_to_unprivileged(const std::filesystem::path& path);

}  // namespace velmora::test
