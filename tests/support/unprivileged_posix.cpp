#include "support/unprivileged.hpp"

#include <grp.h>
#include <unistd.h>

namespace velmora::test {

bool become_unprivileged() {
    if (geteuid() != 0) return true;
    // The groups first: once the user has changed, it may change them no more.
    return setgroups(0, nullptr) == 0 && setgid(UNPRIVILEGED_ID) == 0 &&
           setuid(UNPRIVILEGED_ID) == 0;
}

void hand_to_unprivileged(const std::filesystem::path& path) {
    if (geteuid() != 0) return;
    (void)lchown(path.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID);
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
        (void)lchown(entry.path().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID);
    }
}

}  // namespace velmora::test
