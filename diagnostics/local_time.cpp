/*
 * Turns a moment into local-time text, in ISO form or for a file name. Both formatters go through
 * one split, which takes the calendar fields from the platform layer and derives the UTC offset by
 * turning those fields back into seconds and subtracting the true UTC seconds.
 */
#include "diagnostics/local_time.hpp"

#include "diagnostics/platform.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velmora {
namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the very end of its year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Parts {
    std::tm tm{};
    int millis = 0;
    std::int64_t offset_minutes = 0;
};

Parts split(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    std::int64_t seconds = ms / 1000;
    int millis = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so before 1970 a second is borrowed: -1 ms becomes second -1
    // with 999 ms.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    Parts out;
    out.tm = platform::local_calendar(static_cast<std::time_t>(seconds));
    out.millis = millis;
    // The offset is what the local calendar time is ahead of UTC at this moment.
    const std::int64_t local_seconds =
        days_from_civil(out.tm.tm_year + 1900, static_cast<unsigned>(out.tm.tm_mon + 1),
                        static_cast<unsigned>(out.tm.tm_mday)) *
            86400 +
        out.tm.tm_hour * 3600 + out.tm.tm_min * 60 + out.tm.tm_sec;
    out.offset_minutes = (local_seconds - seconds) / 60;
    return out;
}

}  // namespace

std::string iso_local_time(std::chrono::system_clock::time_point when) {
    const Parts p = split(when);
    const char sign = p.offset_minutes < 0 ? '-' : '+';
    // The sign is taken separately, since -30 minutes has zero whole hours and would lose it.
    const std::int64_t offset = std::llabs(p.offset_minutes);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                  p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min,
                  p.tm.tm_sec, p.millis, sign, static_cast<int>(offset / 60),
                  static_cast<int>(offset % 60));
    return text;
}

// Without an offset, the hour repeated when clocks go back gives the same texts twice.
std::string file_name_time(std::chrono::system_clock::time_point when) {
    const Parts p = split(when);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", p.tm.tm_year + 1900,
                  p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
    return text;
}

}  // namespace velmora
