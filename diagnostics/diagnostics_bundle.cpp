/*
 * Collects what is needed to look into a problem into one zip: version and system, logs, settings,
 * a summary of the outbox, overlay files, the newest crash report and the connection test. The
 * archive is built in memory and written in one go at the end. Logs, settings and the test's text
 * pass through hide_secrets, while overlay and crash files go in as they are. A file that cannot
 * be read does not stop the work; it is noted in `missing`, which becomes missing.txt.
 */
#include "diagnostics/diagnostics_bundle.hpp"

#include "capture/obs_stats.hpp"
#include "capture/outbox.hpp"
#include "diagnostics/crash_reports.hpp"
#include "diagnostics/local_time.hpp"
#include "diagnostics/log_file.hpp"
#include "diagnostics/platform.hpp"
#include "diagnostics/secret_filter.hpp"
#include "diagnostics/zip_archive.hpp"
#include "settings/constants.hpp"
#include "settings/file_io.hpp"
#include "settings/json_text.hpp"

#include <exception>

namespace velmora {
namespace {

std::chrono::system_clock::time_point file_time(const FileStat& status) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(status.mtime_ms));
}

// Each unit is kept until two of the next are full, and division rounds down: 119 gives "119 s",
// 120 gives "2 min", 7199 gives "119 min" and 7200 gives "2 h". A time in the future, as after a
// clock change, gives "0 s".
std::string age_text(std::chrono::system_clock::duration age) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    if (seconds < 0) return "0 s";
    if (seconds < 120) return std::to_string(seconds) + " s";
    if (seconds < 7200) return std::to_string(seconds / 60) + " min";
    if (seconds < 172800) return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " days";
}

enum class Content { as_is, text };  // text: every credential in it hidden

// Adds a file as it is on disk, or its text with the credentials hidden; a missing one is
// noted in `missing`.
void add_file(ZipArchive& zip, const std::string& name, const std::filesystem::path& path,
              std::string& missing, Content content = Content::as_is) {
    std::string bytes;
    FileStat status;
    if (auto error = read_file(path, bytes)) {
        missing += name + ": " + (error->absent ? "not there" : error->description) + "\n";
        return;
    }
    // stat_path returns an error when it fails, so the true branch is the fallback: without a file
    // time the entry is dated now.
    const auto when =
        stat_path(path, status) ? std::chrono::system_clock::now() : file_time(status);
    zip.add(name, content == Content::text ? hide_secrets(bytes) : bytes, when);
}

}  // namespace

// Lists kind, snapshot id and size for each item but none of its other content. No file, an
// unreadable file and a file that is not a list each get their own sentence, so the reader can
// tell them apart.
std::string outbox_summary(const std::filesystem::path& queue_path,
                           std::chrono::system_clock::time_point now) {
    std::string bytes;
    if (auto error = read_file(queue_path, bytes)) {
        return error->absent
                   ? "Pending results: none (no outbox file)\n"
                   : "Pending results: the outbox file cannot be read: " + error->description +
                         "\n";
    }
    FileStat status;
    const std::string changed = stat_path(queue_path, status)
                                    ? std::string("unknown")
                                    : age_text(now - file_time(status)) + " ago";
    const auto parsed = parse_json(bytes);
    if (!parsed || !parsed->is_array()) {
        return "Pending results: the outbox file (" + std::to_string(bytes.size()) +
               " bytes) does not hold a list\n";
    }
    // Items carry no time of their own: the file's last change dates the newest one.
    std::string out = "Pending results: " + std::to_string(parsed->size()) +
                      " (outbox file last changed " + changed + ", " +
                      std::to_string(bytes.size()) + " bytes)\n";
    int index = 0;
    for (const Json& item : *parsed) {
        ++index;
        const auto [kind, snapshot] = queued_snapshot(item);
        // The size is that of the item written out again compactly, so the sizes need not add up
        // to the file's bytes.
        out += std::to_string(index) + ". kind " + (kind.empty() ? "(none)" : kind) +
               ", snapshot " + (snapshot.empty() ? "(none)" : snapshot) + ", " +
               std::to_string(to_compact_text(item).size()) + " bytes\n";
    }
    return out;
}

// Does not let a std::exception out: `error` holds the reason for a failure, and `names` is filled
// only once the zip is on disk.
BundleResult write_diagnostics_bundle(const BundleSources& sources,
                                      const std::filesystem::path& zip_path,
                                      const ConnectionReport& connection) {
    BundleResult result;
    try {
        const auto now = std::chrono::system_clock::now();
        ZipArchive zip;
        std::string missing;

        zip.add("about.txt",
                "Velmora Companion " + std::string(VERSION) + "\n" + "Built-in server address: " +
                    std::string(SERVER_URL) + "\n" + "System: " + platform::os_description() +
                    "\n" + "Written: " + iso_local_time(now) + "\n",
                now);
        // Logs written by an older version may hold shapes of credentials it did not know.
        for (const auto& file : LogFile::files(sources.log_folder)) {
            add_file(zip, "logs/" + file.filename().string(), file, missing, Content::text);
        }
        add_file(zip, "config.json", sources.config_path, missing, Content::text);
        zip.add("outbox-summary.txt", outbox_summary(sources.queue_path, now), now);
        for (const auto& [key, name] : OBS_FILES) {
            (void)key;
            add_file(zip, "overlay/" + std::string(name), sources.program_folder / name, missing);
        }
        // Only the newest report goes in. If just its dump exists, the note ends up in missing.txt
        // and the dump is still added.
        if (const auto crash = latest_crash_report(sources.crash_folder)) {
            add_file(zip, "crash/" + crash->note.filename().string(), crash->note, missing);
            if (crash->dump) {
                add_file(zip, "crash/" + crash->dump->filename().string(), *crash->dump, missing);
            }
        }
        zip.add("self-test.txt", hide_secrets(connection.text() + connection.summary() + "\n"),
                now);
        // Has to follow the last add_file call, since each of them may add a line; with nothing
        // missing the entry is left out.
        if (!missing.empty()) zip.add("missing.txt", missing, now);

        // Appends to the whole name, so "report.zip" is first written as "report.zip.part" in the
        // same folder.
        std::filesystem::path temp = zip_path;
        temp += ".part";
        if (auto error = write_file_replacing(zip_path, temp, zip.bytes())) {
            result.error = error->description;
            return result;
        }
        result.names = zip.names();
    } catch (const std::exception& failure) {
        result.error = failure.what();
    }
    return result;
}

}  // namespace velmora
