#include "support/overlay_files.hpp"

#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

namespace velmora::test {

void expect_overlay_files(const std::filesystem::path& folder,
                          const std::array<std::string, 4>& texts, std::chrono::seconds limit) {
    static constexpr std::array<const char*, 4> FILES = {
        "Velmora_TotalPoints.txt", "Velmora_PointsToday.txt", "Velmora_WorldRecords.txt",
        "Velmora_AvgPointsPerRace.txt"};
    const auto all_hold = [&] {
        for (std::size_t i = 0; i < FILES.size(); ++i) {
            if (read_or_empty(folder / FILES[i]) != texts[i]) return false;
        }
        return true;
    };
    wait_until(all_hold, limit);
    for (std::size_t i = 0; i < FILES.size(); ++i) {
        EXPECT_EQ(read_or_empty(folder / FILES[i]), texts[i]) << FILES[i];
    }
}

}  // namespace velmora::test
