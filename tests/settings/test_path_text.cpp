#include <gtest/gtest.h>

#include <vector>

#include "settings/path_text.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr bool kWindows = fs::path::preferred_separator == '\\';

TEST(NativeForm, RepeatedAndTrailingSeparatorsGo) {
    struct Case {
        const char* in;
        const char* out;
    };
    const std::vector<Case> posix = {
        {"/home//bob///AppData/", "/home/bob/AppData"},
        {"/", "/"},
        {"///", "/"},
        {"Velmora//", "Velmora"},
        {"", ""},
        {"a/./b", "a/./b"},
    };
    const std::vector<Case> windows = {
        {"C:/Users//Bob\\\\AppData\\", "C:\\Users\\Bob\\AppData"},
        {"C:\\", "C:\\"},
        {"C:/", "C:\\"},
        {"\\\\server\\share\\\\x\\", "\\\\server\\share\\x"},
        {"Velmora\\", "Velmora"},
    };
    for (const auto& c : kWindows ? windows : posix) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(native_form(fs::path(c.in)).native(), fs::path(c.out).native());
    }
}

TEST(LowerCase, LettersOfCommonAlphabets) {
    struct Case {
        const char* in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"C:\\Users\\BOB\\SaveGames", "c:\\users\\bob\\savegames"},
        {"\xC3\x80\xC3\x89\xC3\x9E\xC3\x97", "\xC3\xA0\xC3\xA9\xC3\xBE\xC3\x97"},  // ÀÉÞ× -> àéþ×
        {"\xC4\x9E\xC5\x81\xC5\xB8\xC5\xBD", "\xC4\x9F\xC5\x82\xC3\xBF\xC5\xBE"},  // ĞŁŸŽ -> ğłÿž
        {"\xCE\x91\xCE\xA9\xCE\x86", "\xCE\xB1\xCF\x89\xCE\xAC"},  // ΑΩΆ -> αωά
        {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},                  // ЖЁ -> жё
        {"\xF0\x9F\x8E\x89 \xFF", "\xF0\x9F\x8E\x89 \xFF"},        // emoji and a stray byte stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(lower_case(c.in), c.out);
    }
}

}  // namespace
}  // namespace velmora
