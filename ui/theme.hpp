#pragma once

#include <QFont>
#include <QString>

namespace velmora::theme {

inline constexpr const char* BG = "#0d0d0d";
inline constexpr const char* SURFACE = "#181818";
inline constexpr const char* BORDER = "#2a2a2a";
inline constexpr const char* ACCENT = "#f5a623";
inline constexpr const char* GREEN = "#4caf7d";
inline constexpr const char* RED = "#e05555";
inline constexpr const char* BLUE = "#5b9cf6";
inline constexpr const char* GOLD = "#ffd700";
inline constexpr const char* MUTED = "#666666";
inline constexpr const char* TEXT = "#e2e2e2";

// Colours used in one place each.
inline constexpr const char* BUTTON_DARK_TEXT = "#111";
inline constexpr const char* LINK_WARN_BG = "#2a1500";
inline constexpr const char* UPDATE_BG = "#0a1a2a";

struct FontChoice {
    const char* family;
    int points;
    bool bold;
    bool monospace;  // which of the platform's fonts stands in when the family is missing
};

inline constexpr FontChoice FONT{"Segoe UI", 9, false, false};
inline constexpr FontChoice FONT_B{"Segoe UI", 9, true, false};
inline constexpr FontChoice FONT_SM{"Segoe UI", 8, false, false};
inline constexpr FontChoice MONO{"Consolas", 8, false, true};
inline constexpr FontChoice TITLE_FONT{"Segoe UI", 11, true, false};
inline constexpr FontChoice SECTION_FONT{"Segoe UI", 7, true, false};
inline constexpr FontChoice FILE_NAMES_FONT{"Segoe UI", 7, false, false};

// The named family when installed, else the platform's UI or fixed-width font, at the
// same size and weight.
QFont make_font(const FontChoice& choice);

}  // namespace velmora::theme
