/*
 * Makes up game rounds and writes their files in the encodings and separators a reader has to cope
 * with. make_round builds every text of a round in UTF-8 through csv_line, along with the totals
 * expected from it; write_game_file later converts a text with encode_text and writes the bytes.
 * The round's encoding has to be chosen before its names and map, because Latin-1 cannot hold all
 * of them.
 */
#include "devleague/game_files.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace velmora::devleague {
namespace {

// Names that fit Latin-1, with quotes and a comma among them.
constexpr std::array<const char*, 9> LATIN1_NAMES = {
    "Zo\xC3\xAB",
    "Jos\xC3\xA9",
    "S\xC3\xB8ren \"Sparky\"",
    "Ren\xC3\xA9"
    "e, la Rapide",
    "\xC3\x85sa",
    "Bj\xC3\xB6rn",
    "Ana L\xC3\xBA"
    "cia",
    "Marble_Max",
    "\xC3\x91"
    "and\xC3\xBA",
};
// Names that need UTF-8 or UTF-16.
constexpr std::array<const char*, 5> WIDE_NAMES = {
    "\xC5\x81ukasz",
    "\xE5\xB0\x8F\xE6\x98\x8E",
    "\xCE\xA9mega",
    "Dvo\xC5\x99\xC3\xA1k",
    "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7",
};
// The last entry is the one with a character outside Latin-1. make_round leaves it out by position
// for Latin-1 rounds, so it must stay last.
constexpr std::array<const char*, 4> MAPS = {
    "Crystal \"Caverns\"",
    "Z\xC3\xB6llner Ring",
    "Canyon, the Long Way",
    "Spiral \xE2\x9F\xB3 Drop",
};

// Quotes a field that holds the separator, a quote or a line break, that is empty, or that starts
// or ends with a space, and doubles the quotes inside: a "b" becomes "a ""b""". The empty test
// stands before front() and back(), which need at least one character.
std::string csv_field(const std::string& text, char separator) {
    const bool quote =
        text.find_first_of(std::string{separator, '"', '\r', '\n'}) != std::string::npos ||
        text.empty() || text.front() == ' ' || text.back() == ' ';
    if (!quote) return text;
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

std::string csv_line(const std::vector<std::string>& fields, char separator) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += separator;
        line += csv_field(fields[i], separator);
    }
    return line + "\r\n";
}

// Zero-padded to 16 hex digits, so each id has the same length; the 17th char holds the
// terminator.
std::string snapshot_id(std::mt19937_64& random) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
    return text;
}

// Decodes well-formed UTF-8 (our own texts) into code points.
std::vector<char32_t> code_points(std::string_view utf8) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For C3 AB the lead gives 3, and 3 << 6 | 0x2B is U+00EB.
        char32_t point = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (int k = 1; k < length && i + k < utf8.size(); ++k) {
            point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

}  // namespace

std::string encode_text(std::string_view utf8, TextEncoding encoding) {
    if (encoding == TextEncoding::utf8) return std::string(utf8);
    std::string out;
    if (encoding == TextEncoding::utf16le) out = "\xFF\xFE";
    for (const char32_t point : code_points(utf8)) {
        if (encoding == TextEncoding::latin1) {
            out += static_cast<char>(point <= 0xFF ? point : U'?');
            continue;
        }
        // Writes one 16-bit unit, low byte first, to match the FF FE mark.
        const auto unit = [&out](char32_t value) {
            out += static_cast<char>(value & 0xFF);
            out += static_cast<char>((value >> 8) & 0xFF);
        };
        // Code points above U+FFFF need a surrogate pair: U+1F3C5 leaves 0xF3C5 after the
        // subtraction, giving D83C and DFC5.
        if (point >= 0x10000) {
            unit(0xD800 + ((point - 0x10000) >> 10));
            unit(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            unit(point);
        }
    }
    return out;
}

void write_game_file(const std::filesystem::path& file, std::string_view utf8,
                     TextEncoding encoding) {
    const std::string bytes = encode_text(utf8, encoding);
    // Binary mode keeps Windows from turning each LF byte into CR LF, which would double the CRs
    // and break UTF-16 units.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, so that a failure while flushing the last bytes is reported too.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Kind, encoding, separator and the chance of a map follow from index, which must not be negative;
// the rest is drawn from random, so the order of the draws decides what a seed produces.
GameRound make_round(int index, std::mt19937_64& random) {
    GameRound round;
    round.kind = index % 4 == 2 ? "royale" : "race";
    round.snapshot_id = snapshot_id(random);
    // The encoding changes every round and the separator every three, so rounds 0 to 5 cover all
    // six pairs.
    round.encoding = static_cast<TextEncoding>(index % 3);
    round.separator = (index / 3) % 2 == 0 ? ',' : '\t';
    const char sep = round.separator;

    std::vector<std::string> pool(LATIN1_NAMES.begin(), LATIN1_NAMES.end());
    if (round.encoding != TextEncoding::latin1)
        pool.insert(pool.end(), WIDE_NAMES.begin(), WIDE_NAMES.end());
    std::shuffle(pool.begin(), pool.end(), random);
    // Draws 5 to 10 players. Latin-1 rounds have just 9 names to pick from, so there a draw of 10
    // is cut to 9.
    const auto players = static_cast<std::size_t>(5 + random() % 6);
    pool.resize(std::min(players, pool.size()));
    round.players = static_cast<std::int64_t>(pool.size());
    const bool race = round.kind == "race";
    const bool record = race && random() % 4 == 0;

    round.result =
        race ? csv_line({"SnapshotId", "Position", "Player", "Points", "FinishTime", "WorldRecord"},
                        sep)
             : csv_line({"SnapshotId", "Place", "Player", "Points", "Eliminations"}, sep);
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const auto place = static_cast<std::int64_t>(i + 1);
        // With 5 players a race pays 20, 12, 9, 6 and 3, the winner's 5 extra included, and a
        // royale 10, 8, 6, 4 and 2.
        const std::int64_t points = race ? (round.players - place + 1) * 3 + (place == 1 ? 5 : 0)
                                         : (round.players - place + 1) * 2;
        round.points += points;
        if (race) {
            char time[16];
            // The random part stays below 0.5 s, less than the 0.731 s step, so times always rise
            // with the place.
            std::snprintf(
                time, sizeof time, "%.3f",
                41.0 + static_cast<double>(i) * 0.731 + static_cast<double>(random() % 500) / 1000);
            const bool holder = record && place == 1;
            if (holder) round.world_record_holder = pool[i];
            round.result += csv_line({round.snapshot_id, std::to_string(place), pool[i],
                                      std::to_string(points), time, holder ? "1" : "0"},
                                     sep);
        } else {
            round.result += csv_line({round.snapshot_id, std::to_string(place), pool[i],
                                      std::to_string(points), std::to_string(random() % 4)},
                                     sep);
        }
    }
    // Uses the same snapshot id as the result rows, which ties the two files together. The front
    // of the pool is the winner because places were given in pool order.
    const auto summary = [&](const char* status) {
        return csv_line({"SnapshotId", "Status", "Players", "Winner"}, sep) +
               csv_line({round.snapshot_id, status, std::to_string(round.players), pool.front()},
                        sep);
    };
    round.provisional_summary = summary("Provisional");
    // Alternates the spelling, so a reader that compares the status case-sensitively misses every
    // other round.
    round.final_summary = summary(index % 2 == 0 ? "Final" : "FINAL");
    // Rounds 0, 5 and 15 get a map, but round 10 does not, as it is a royale.
    if (race && index % 5 == 0) {
        const std::size_t maps =
            round.encoding == TextEncoding::latin1 ? MAPS.size() - 1 : MAPS.size();
        round.map =
            csv_line({"MapName", "Creator", "Laps"}, sep) +
            csv_line({MAPS[random() % maps], pool.back(), std::to_string(1 + random() % 3)}, sep);
    }
    return round;
}

}  // namespace velmora::devleague
