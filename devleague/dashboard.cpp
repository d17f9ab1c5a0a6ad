/*
 * Builds the league's dashboard as one HTML string from a DashboardView, without reading any other
 * state. render_dashboard writes the head, the streamer links and the figures, then hands the same
 * newest-first results to chart, which draws the latest ones as SVG bars, and to results_table,
 * which lists all it is given. Texts from results pass through escape_html on their way into the
 * page, while numbers and fixed labels go in as they are.
 */
#include "devleague/dashboard.hpp"

#include <algorithm>
#include <cstdio>

namespace velmora::devleague {
namespace {

// Bars in the chart: the newest results, oldest on the left.
constexpr std::size_t CHART_RESULTS = 30;

// The class names must match those written by figure, results_table and render_dashboard; a rename
// on one side alone silently loses the styling.
constexpr const char* STYLE = R"css(
body { font-family: "Segoe UI", Arial, sans-serif; background: #14161c; color: #e6e8ee;
       margin: 24px; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 24px 0 8px; }
.muted { color: #8a90a0; font-size: 13px; }
nav a { color: #7aa7ff; margin-right: 12px; }
.figures { display: flex; gap: 12px; margin: 12px 0; }
.figure { background: #1e2129; border: 1px solid #2c303b; border-radius: 6px;
          padding: 10px 14px; min-width: 120px; }
.figure .value { display: block; font-size: 24px; font-weight: 600; color: #ffb347; }
.figure .label { font-size: 12px; color: #8a90a0; }
table { border-collapse: collapse; font-size: 13px; width: 100%; }
th, td { text-align: left; padding: 5px 8px; border-bottom: 1px solid #2c303b; }
th { color: #8a90a0; font-weight: 500; }
td.num { text-align: right; }
.wr { color: #ffd24a; }
svg { background: #1e2129; border: 1px solid #2c303b; border-radius: 6px; }
)css";

std::string number_text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// Percent-encodes each byte outside the unreserved URL characters, so a space becomes %20 and the
// two UTF-8 bytes of é become %C3%A9. The cast to unsigned comes first because a negative char
// shifted right would index before the start of HEX.
std::string encode_query_value(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
            byte == '~') {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
    return out;
}

// Puts both texts into the markup unescaped. The callers here pass fixed labels and formatted
// numbers; a text from a result would have to go through escape_html first.
std::string figure(std::string_view label, const std::string& value) {
    return "<div class=\"figure\"><span class=\"value\">" + value +
           "</span><span class=\"label\">" + std::string(label) + "</span></div>";
}

// Expects the newest result first and draws from the oldest of the chosen ones to the newest. With
// no results it still returns a chart, holding just the base line.
std::string chart(const std::vector<StoredResult>& newest_first) {
    const std::size_t count = std::min(CHART_RESULTS, newest_first.size());
    constexpr int WIDTH = 600;
    constexpr int HEIGHT = 140;
    // The base line sits at 120, which leaves 20 units below it for the point labels.
    constexpr int BASE = HEIGHT - 20;
    // Starting at 1 keeps the division below from dividing by zero when no result has points above
    // zero.
    std::int64_t top = 1;
    for (std::size_t i = 0; i < count; ++i) top = std::max(top, newest_first[i].figures.points);
    std::string svg = "<svg role=\"img\" aria-label=\"Points per result\" width=\"" +
                      std::to_string(WIDTH) + "\" height=\"" + std::to_string(HEIGHT) +
                      "\" viewBox=\"0 0 " + std::to_string(WIDTH) + " " + std::to_string(HEIGHT) +
                      "\"><line x1=\"0\" y1=\"" + std::to_string(BASE) + "\" x2=\"" +
                      std::to_string(WIDTH) + "\" y2=\"" + std::to_string(BASE) +
                      "\" stroke=\"#2c303b\"/>";
    // 600 / 30 gives 20 units per bar. The width follows the maximum, not the count, so a few
    // results fill the chart from the left instead of stretching.
    const int slot = WIDTH / static_cast<int>(CHART_RESULTS);
    for (std::size_t i = 0; i < count; ++i) {
        // Turns the order round: with 3 results, i = 0 reads index 2, the oldest.
        const StoredResult& result = newest_first[count - 1 - i];
        // A negative result gets a bar of height 0, since SVG allows no negative height; its title
        // and label still show the real number.
        const std::int64_t points = std::max<std::int64_t>(0, result.figures.points);
        // Scales the best result to 110 units, 10 short of the top edge. With a top of 50, 25
        // points give 25 * 110 / 50 = 55, so the bar starts at y = 65. Multiplying before dividing
        // matters: 25 / 50 in integers would be 0.
        const int height = static_cast<int>(points * (BASE - 10) / top);
        const int x = static_cast<int>(i) * slot + 3;
        svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(BASE - height) +
               "\" width=\"" + std::to_string(slot - 6) + "\" height=\"" + std::to_string(height) +
               "\" fill=\"" + (result.kind == "race" ? "#4f8cff" : "#b07cff") + "\"><title>" +
               escape_html(result.kind + " " + result.snapshot_id + ": " +
                           std::to_string(result.figures.points) + " points") +
               "</title></rect>";
        // Centred under the bar: the first bar starts at x = 3 and is 14 wide, so its label is
        // anchored at 10.
        svg += "<text x=\"" + std::to_string(x + (slot - 6) / 2) + "\" y=\"" +
               std::to_string(BASE + 14) +
               "\" fill=\"#8a90a0\" font-size=\"10\" text-anchor=\"middle\">" +
               std::to_string(result.figures.points) + "</text>";
    }
    return svg + "</svg>";
}

std::string results_table(const std::vector<StoredResult>& results) {
    std::string html =
        "<table><thead><tr><th>Received</th><th>Kind</th><th>Snapshot</th><th>Map</th>"
        "<th>Players</th><th>Points</th><th>World record</th></tr></thead><tbody>";
    for (const StoredResult& result : results) {
        const ResultFigures& f = result.figures;
        // The medal entity stays outside escape_html, which would turn its & into &amp; and show
        // the code instead of the medal. The holder's name appears only when the result carries a
        // new world record.
        html += "<tr><td>" + escape_html(result.received) + "</td><td>" + escape_html(result.kind) +
                "</td><td>" +
                escape_html(result.snapshot_id.empty() ? "(none)" : result.snapshot_id) +
                "</td><td>" + escape_html(f.map_name) + "</td><td class=\"num\">" +
                std::to_string(f.entries) + "</td><td class=\"num\">" + std::to_string(f.points) +
                "</td><td class=\"wr\">" +
                (f.new_world_record ? "&#127941; " + escape_html(f.wr_holder) : std::string()) +
                "</td></tr>";
    }
    return html + "</tbody></table>";
}

}  // namespace

// Works in a single pass, so the & of an inserted entity is not escaped again. Bytes of multi-byte
// UTF-8 characters take the default branch and stay whole. Both kinds of quotes are replaced, so
// the output also fits inside a quoted attribute.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string render_dashboard(const DashboardView& view) {
    // The refresh value and the sentence about reloading each carry their own 10, so change them
    // together.
    std::string html =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"10\">"
        "<title>Velmora dev league</title><style>" +
        std::string(STYLE) + "</style></head><body><h1>Velmora dev league</h1>" +
        "<p class=\"muted\">A local stand-in for the league server. " +
        std::to_string(view.total_results) +
        " result(s) stored. This page reloads every 10 seconds.</p>";
    if (view.streamers.size() > 1) {
        html += "<nav>Streamers: ";
        for (const std::string& login : view.streamers) {
            // The login needs two encodings: a&b becomes a%26b in the link, where a plain & would
            // start another parameter, and a&amp;b in the visible text.
            html += "<a href=\"/?streamer=" + encode_query_value(login) + "\">" +
                    escape_html(login) + "</a>";
        }
        html += "</nav>";
    }
    // Closes the page early while there is no streamer, so everything below can rely on one being
    // selected.
    if (view.streamer.empty()) {
        return html +
               "<p>No results yet. Results appear here as the companion delivers them.</p>"
               "</body></html>";
    }
    html += "<h2>" + escape_html(view.streamer) + "</h2>";
    html += "<div class=\"figures\">" +
            figure("Total points", std::to_string(view.stats.total_pts)) +
            figure("Points today", std::to_string(view.stats.pts_today)) +
            figure("World records", std::to_string(view.stats.world_records)) +
            figure("Avg points per result", number_text(view.stats.avg_ppr)) + "</div>";
    html += "<p class=\"muted\">Chat listener: ";
    html += view.chat_active ? "active" : "not active";
    // The age is the difference of two times in seconds, so now and the heartbeat's time must come
    // from the same clock.
    if (view.heartbeat) {
        html += " &middot; last heartbeat " + std::to_string(view.now - view.heartbeat->at) +
                " s ago &middot; save folder " +
                (view.heartbeat->folder_exists ? "found" : "missing");
    }
    html += "</p>";
    html += "<h2>Points per result</h2>" + chart(view.results);
    html += "<h2>Results, newest first</h2><p class=\"muted\">Showing " +
            std::to_string(view.results.size()) + " of " + std::to_string(view.stats.results) +
            " result(s).</p>" + results_table(view.results);
    return html + "</body></html>";
}

}  // namespace velmora::devleague
