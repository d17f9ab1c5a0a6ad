// velmora-dev-game: writes race and royale results into a save folder the way the game does.
#include "devleague/game_files.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace {

constexpr const char* USAGE =
    "usage: velmora-dev-game FOLDER [--every SECONDS] [--count N] [--final-after SECONDS]\n"
    "                        [--start-after SECONDS] [--seed N]\n"
    "  --every SECONDS        one result every SECONDS (default 15)\n"
    "  --count N              stop after N results (default: run until stopped)\n"
    "  --final-after SECONDS  final summary this long after the provisional one (default 3)\n"
    "  --start-after SECONDS  wait before the first result (default 5)\n"
    "  --seed N               repeatable runs\n"
    "Prints \"race ID\" or \"royale ID\" for each result once its final summary is written.\n";

struct Arguments {
    std::filesystem::path folder;
    // Counted from one result to the next with the wait for the final summary included: main
    // subtracts final_after from it.
    double every = 15;
    // Below zero means no limit. Only this default can say so, because parse_number refuses
    // negative text.
    long long count = -1;
    double final_after = 3;
    double start_after = 5;
    std::optional<unsigned long long> seed;
};

// Longer waits than a day are taken for a slip; a sleep far beyond that overflows the clock.
constexpr double MAX_SECONDS = 86400;

// The whole text must be one number: from_chars stops at the first character it cannot use, so
// "12x" leaves end short of the text's end and fails. out may have been written even when the
// answer is false.
template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    // "-3" parses into a signed type and is refused only here; for an unsigned type from_chars
    // already fails at the minus sign.
    if constexpr (std::is_signed_v<Number> || std::is_floating_point_v<Number>) return out >= 0;
    return true;
}

// A wait in seconds: a finite number from 0 to a day; a message naming the option otherwise.
bool parse_seconds(std::string_view option, std::string_view text, double& out) {
    // Parsed into a local first, so a refused value leaves the caller's default in place.
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars also reads "inf" and "nan". A nan compares false with both bounds, so only
    // isfinite catches it.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds < 0 || seconds > MAX_SECONDS) {
        std::cerr << "velmora-dev-game: " << option
                  << " needs a number of seconds from 0 to 86400, not '" << text << "'\n";
        return false;
    }
    out = seconds;
    return true;
}

// Options and the folder may come in any order. Each false has already printed its reason, so main
// just exits.
bool parse(int argc, char** argv, Arguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        // An option standing last has no value; it then matches no branch and ends in the refusal
        // below.
        const std::string_view value = has_value ? argv[i + 1] : "";
        bool ok = false;
        if (arg == "--every" && has_value) {
            // parse_seconds has printed its own message; returning here keeps the general one from
            // following it.
            if (!parse_seconds(arg, value, out.every)) return false;
            ok = true;
        } else if (arg == "--count" && has_value) {
            ok = parse_number(value, out.count);
        } else if (arg == "--final-after" && has_value) {
            if (!parse_seconds(arg, value, out.final_after)) return false;
            ok = true;
        } else if (arg == "--start-after" && has_value) {
            if (!parse_seconds(arg, value, out.start_after)) return false;
            ok = true;
        } else if (arg == "--seed" && has_value) {
            unsigned long long seed = 0;
            ok = parse_number(value, seed);
            out.seed = seed;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        } else if (!arg.starts_with("--") && out.folder.empty()) {
            // The folder takes no value, so continue skips the extra step at the loop's end. A
            // second bare argument finds the folder already set and is refused.
            out.folder = std::filesystem::path(std::string(arg));
            continue;
        }
        if (!ok) {
            std::cerr << "velmora-dev-game: cannot use argument '" << arg << "'\n" << USAGE;
            return false;
        }
        ++i;
    }
    if (out.folder.empty()) {
        std::cerr << USAGE;
        return false;
    }
    return true;
}

// Takes fractions: 0.5 waits half a second.
void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora::devleague;
    Arguments args;
    if (!parse(argc, argv, args)) return 2;
    std::error_code error;
    std::filesystem::create_directories(args.folder, error);
    // A path that exists but is no folder can leave error empty, which is why the message below
    // has two endings.
    if (error || !std::filesystem::is_directory(args.folder, error)) {
        std::cerr << "velmora-dev-game: cannot make the folder '" << args.folder.string()
                  << "': " << (error ? error.message() : "it is not a folder") << "\n";
        return 1;
    }

    // With --seed the generator starts from the given number; otherwise device entropy is mixed
    // with the clock.
    std::mt19937_64 random(args.seed.value_or(
        std::random_device{}() ^ static_cast<unsigned long long>(
                                     std::chrono::system_clock::now().time_since_epoch().count())));
    pause(args.start_after);
    for (long long index = 0; args.count < 0 || index < args.count; ++index) {
        // Wrapped so that an endless run stays within int: index 1,000,000 passes 0 again.
        const GameRound round = make_round(static_cast<int>(index % 1'000'000), random);
        const bool race = round.kind == "race";
        const auto file = [&](const char* name) { return args.folder / name; };
        try {
            if (round.map) write_game_file(file(MAP_FILE), *round.map, round.encoding);
            write_game_file(file(race ? RACE_FILE : ROYALE_FILE), round.result, round.encoding);
            write_game_file(file(race ? RACE_SUMMARY_FILE : ROYALE_SUMMARY_FILE),
                            round.provisional_summary, round.encoding);
            pause(args.final_after);
            // The same file name as the provisional summary, final_after seconds later.
            write_game_file(file(race ? RACE_SUMMARY_FILE : ROYALE_SUMMARY_FILE),
                            round.final_summary, round.encoding);
            // Reached only when every write succeeded; endl flushes, so a program reading through
            // a pipe gets the line at once.
            std::cout << round.kind << " " << round.snapshot_id << std::endl;
        } catch (const std::exception& failure) {
            // A failed write ends this round only; the loop goes on, and the round still counts
            // towards --count.
            std::cerr << "velmora-dev-game: " << failure.what() << std::endl;
        }
        if (args.count < 0 || index + 1 < args.count) {
            // With the defaults this waits 15 - 3 = 12 seconds. With --every 2 and --final-after 3
            // it waits 0, and the next round starts at once.
            pause(args.every > args.final_after ? args.every - args.final_after : 0);
        }
    }
    return 0;
}
