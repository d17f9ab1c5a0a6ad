// Windows' own behaviour of the overlay files: another program holding one open.

#include "capture/obs_stats.hpp"
#include "settings/windows_text.hpp"
#include "support/temp_dir.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// A text source reading the file without FILE_SHARE_DELETE, so it cannot be replaced.
TEST(ObsFilesOnWindows, FileHeldOpenByAnotherProgramIsWrittenInPlace) {
    TempDir dir;
    for (const auto& entry : OBS_FILES) write_bytes(dir / entry.second, "old");
    const fs::path held = dir / "Velmora_TotalPoints.txt";
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << windows::describe_error(GetLastError());

    write_obs_stats(dir.path(), *parse_json(R"({"total_pts": 152, "pts_today": 37})"));
    CloseHandle(holder);

    EXPECT_EQ(read_bytes(held), "152");
    EXPECT_EQ(read_bytes(dir / "Velmora_PointsToday.txt"), "37");
    EXPECT_FALSE(fs::exists(dir / "Velmora_TotalPoints.txt.tmp"));
}

}  // namespace
}  // namespace velmora
