#include "devleague/league_server.hpp"

#include "devleague/dashboard.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <vector>

namespace velmora::devleague {
namespace {

using Json = nlohmann::ordered_json;
using HandlerResponse = httplib::Server::HandlerResponse;

// Longer paths are refused before any route's pattern looks at them.
constexpr std::size_t MAX_PATH_BYTES = 2048;
// Deeper JSON values are dropped, so no body can exhaust a thread's stack later on.
constexpr int MAX_JSON_DEPTH = 64;
// The limit change_mode puts on a caller's number; set_mode stores what it is given.
constexpr int MAX_SLOW_SECONDS = 600;
constexpr int DASHBOARD_RESULTS = 100;

// cpp-httplib has no way to drop a connection before its status line; a body that never
// comes ends the connection with no usable answer.
void drop(httplib::Response& response) {
    // The first call returns false, which cancels the transfer before a single chunk is written.
    response.set_chunked_content_provider("application/json",
                                          [](std::size_t, httplib::DataSink&) { return false; });
}

void answer(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    // dump throws on text that is not valid UTF-8 by default; with replace, bad bytes become
    // U+FFFD and an answer that echoes such text can still be sent.
    response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                         "application/json");
}

void reject(httplib::Response& response, int status, std::string_view detail) {
    answer(response, status, Json{{"detail", detail}});
}

// The snapshot id of an ingest body that is not otherwise read; empty when it has none.
std::string snapshot_of(std::string_view kind, const std::string& body_text) {
    const auto shallow = [](int depth, Json::parse_event_t, Json&) {
        return depth <= MAX_JSON_DEPTH;
    };
    // The final false makes bad JSON a discarded value instead of an exception. A discarded value
    // is not an object, so the next check covers it too.
    const Json body = Json::parse(body_text, shallow, false);
    if (!body.is_object()) return {};
    const auto csv = body.find("csv_content");
    if (csv == body.end() || !csv->is_string()) return {};
    return figures_of(kind, csv->get_ref<const std::string&>(), "").snapshot_id;
}

// The body as a JSON object, or a 400 with the reason already set.
std::optional<Json> object_body(const httplib::Request& request, httplib::Response& response) {
    // Values nested deeper than the limit are dropped while parsing.
    const auto shallow = [](int depth, Json::parse_event_t, Json&) {
        return depth <= MAX_JSON_DEPTH;
    };
    Json body = Json::parse(request.body, shallow, false);
    // Tested before is_object, because a discarded value would fail that check as well and get the
    // wrong reason.
    if (body.is_discarded()) {
        reject(response, 400, "body is not JSON");
        return std::nullopt;
    }
    if (!body.is_object()) {
        reject(response, 400, "body is not a JSON object");
        return std::nullopt;
    }
    return body;
}

// A member that must be a text when present; nothing (and a 400) when it is another type.
bool text_member(const Json& body, const char* name, std::optional<std::string>& out,
                 httplib::Response& response) {
    const auto found = body.find(name);
    // An absent member is no error here: out stays empty and the caller decides whether it was
    // required. A JSON null is present and not a string, so it is refused.
    if (found == body.end()) return true;
    if (!found->is_string()) {
        reject(response, 400, std::string(name) + " is not a text");
        return false;
    }
    out = found->get<std::string>();
    return true;
}

// An empty name counts as missing. Whenever this returns nothing, the 400 is already set, and the
// caller only has to return.
std::optional<std::string> login_member(const Json& body, httplib::Response& response) {
    std::optional<std::string> login;
    if (!text_member(body, "streamer_username", login, response)) return std::nullopt;
    if (!login || login->empty()) {
        reject(response, 400, "streamer_username is missing");
        return std::nullopt;
    }
    return login;
}

// Changes A to Z only and leaves other bytes alone, whatever the locale.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The media type of a Content-Type value, lower-case, without its parameters.
std::string media_type(const std::string& content_type) {
    // Without a semicolon find gives npos, and substr takes the whole value. "Application/JSON ;
    // charset=utf-8" is cut to "Application/JSON ", loses its trailing blank and comes out as
    // "application/json".
    std::string type = content_type.substr(0, content_type.find(';'));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.back())) type.pop_back();
    std::size_t start = 0;
    while (start < type.size() && blank(type[start])) ++start;
    return lower_ascii(type.substr(start));
}

// cpp-httplib reads a form body whole before any handler runs, and refuses one over its own
// limit with a 413 of its own.
bool refused_as_form(const httplib::Request& request) {
    // rfind from position 0 can match only at the start, so this is a prefix test and parameters
    // after the type do not matter.
    return request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) ==
               0 &&
           request.body.size() > CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH;
}

// Wording for answers that have a status but no body yet; the error handler and the path check in
// apply_mode use it.
std::string error_detail(int status) {
    switch (status) {
        case 400:
            return "malformed request";
        case 404:
            return "no such call on this server";
        case 405:
            return "method not allowed";
        case 413:
            return "body larger than 5 MB";
        case 414:
            return "path too long";
        default:
            return "request failed";
    }
}

constexpr const char* DOWNLOAD_PAGE =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Velmora Companion downloads</title></head><body>"
    "<h1>Velmora Companion</h1>"
    "<p>This is the local dev league server; it has no installers to hand out.</p>"
    "<p>Releases of the program come from the league's own download page. To run a build of "
    "your own, use <code>scripts/run</code> in the source tree.</p></body></html>";

// Caps the buffer of one provider call, so a large file is never held in memory whole.
constexpr std::size_t DOWNLOAD_CHUNK = 64 * 1024;

}  // namespace

// Exact, lower-case words only. An unknown word gives nothing rather than a default, so the caller
// can refuse it.
std::optional<DownloadFault> download_fault_from_text(std::string_view text) {
    if (text == "none") return DownloadFault::none;
    if (text == "html") return DownloadFault::html;
    if (text == "drop") return DownloadFault::drop;
    if (text == "missing") return DownloadFault::missing;
    return std::nullopt;
}

// Empty text matches nothing, which change_mode relies on to refuse a body without a usable mode.
std::optional<Mode> mode_from_text(std::string_view text) {
    if (text == "up") return Mode::up;
    if (text == "down") return Mode::down;
    if (text == "error") return Mode::error;
    if (text == "slow") return Mode::slow;
    return std::nullopt;
}

std::string_view mode_text(Mode mode) {
    switch (mode) {
        case Mode::up:
            return "up";
        case Mode::down:
            return "down";
        case Mode::error:
            return "error";
        case Mode::slow:
            return "slow";
    }
    // Reached only by a value outside the enum.
    return "up";
}

// The store is kept by reference and must outlive the server. Nothing is bound or served yet.
LeagueServer::LeagueServer(LeagueStore& store, LeagueOptions options)
    : _store(store), _options(std::move(options)) {
    // Slow answers hold a thread each; keep enough for the program's calls beside them.
    _http.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    _http.set_payload_max_length(MAX_BODY_BYTES);
    _http.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    // The handlers registered here capture this, so the object must stay at its address.
    route();
}

// Ends the serving but joins no thread: whoever runs listen on another thread must join it before
// the members go away.
LeagueServer::~LeagueServer() {
    stop();
}

int LeagueServer::bind(int port) {
    if (port == 0) {
        // Gives the port the system chose, or -1 when none could be bound.
        port = _http.bind_to_any_port("127.0.0.1");
    } else if (!_http.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    // Needed before the first request, since host_allowed compares the Host header with this
    // number.
    _port = port;
    return port;
}

bool LeagueServer::listen() {
    // Needs a successful bind first, and holds the calling thread while the server runs.
    return _http.listen_after_bind();
}

void LeagueServer::stop() {
    {
        // Set under the waiters' lock for the same reason as in set_mode. The flag is never
        // cleared, so after a stop slow calls no longer wait.
        const std::lock_guard lock(_wait_mutex);
        _stopping = true;
    }
    // Slow calls are released first; otherwise a worker could stay asleep for the rest of its wait
    // and hold up the end of listen.
    _wake.notify_all();
    _http.stop();
}

void LeagueServer::set_mode(Mode mode, int slow_seconds) {
    {
        // Under the waiters' lock, so none of them misses the change between its check and
        // its wait.
        const std::lock_guard lock(_wait_mutex);
        // Stored before the mode, so a call that sees the new slow mode also finds the seconds
        // that belong to it.
        _slow_seconds = slow_seconds;
        _mode = mode;
    }
    // A waiter leaves only if the mode is no longer slow. Switching from slow to slow with another
    // time leaves its old deadline in force.
    _wake.notify_all();
}

std::int64_t LeagueServer::now() const {
    if (_options.clock) return _options.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool LeagueServer::chat_active(const std::string& login) {
    const std::optional<Heartbeat> last = _store.last_heartbeat(login);
    // The window's end is exclusive: with 60 seconds and a heartbeat at 1000, 1059 is still active
    // and 1060 is not. A login without a heartbeat is inactive.
    return last && now() - last->at < _options.chat_window_seconds;
}

bool LeagueServer::host_allowed(const httplib::Request& request) const {
    // Only the names of loopback with this port: a page that rebinds its own name to
    // 127.0.0.1 sends that name.
    const std::string port = std::to_string(_port.load());
    // A missing header reads as empty and matches neither name. The port is part of the
    // comparison, so a bare "localhost" is refused too.
    const std::string host = lower_ascii(request.get_header_value("Host"));
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

// Handled means the response is complete and no route runs; Unhandled passes the request on to its
// route. The host and length checks come first, so they hold in every mode and for the exempt
// paths.
HandlerResponse LeagueServer::apply_mode(const httplib::Request& request,
                                         httplib::Response& response) {
    if (!host_allowed(request)) {
        reject(response, 421,
               "this server answers only to 127.0.0.1:" + std::to_string(_port.load()) +
                   " or localhost:" + std::to_string(_port.load()));
        return HandlerResponse::Handled;
    }
    if (request.path.size() > MAX_PATH_BYTES) {
        reject(response, 414, error_detail(414));
        return HandlerResponse::Handled;
    }
    // Exempt from the mode: if /dev/mode obeyed it, a server set to down could not be switched
    // back over HTTP.
    if (request.path == "/" || request.path == "/dev/mode") return HandlerResponse::Unhandled;
    // With no file offered, this path obeys the mode like the other league calls.
    if (request.path == "/companion/download/exe" && !_options.offer_download.empty())
        return HandlerResponse::Unhandled;
    switch (_mode.load()) {
        case Mode::up:
            return HandlerResponse::Unhandled;
        case Mode::error:
            reject(response, 503, "the dev server is in error mode");
            return HandlerResponse::Handled;
        case Mode::down:
            drop(response);
            return HandlerResponse::Handled;
        case Mode::slow: {
            // A waiting call holds its thread even after its client left; past the bound,
            // calls act as `down`.
            std::unique_lock lock(_wait_mutex);
            // Compared and counted under the lock, so two calls cannot both take the last place.
            // The limit is 16 / 2 = 8, and a ninth call is dropped at once.
            if (_slow_waits >= MAX_SLOW_WAITS) {
                drop(response);
                return HandlerResponse::Handled;
            }
            ++_slow_waits;
            // Fixed once on the steady clock, so neither early wake-ups nor a change of the system
            // time shift the end of the wait.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(_slow_seconds.load());
            // Waiting gives up the mutex, so other calls and set_mode can get in. A call released
            // early is answered normally, even if the new mode is down or error.
            _wake.wait_until(lock, until, [&] { return _stopping || _mode != Mode::slow; });
            --_slow_waits;
            return HandlerResponse::Unhandled;
        }
    }
    return HandlerResponse::Unhandled;
}

void LeagueServer::route() {
    _http.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            return apply_mode(request, response);
        });
    _http.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        // A handler that refused a call has already written its own detail, which must not be
        // overwritten.
        if (!response.body.empty()) return;
        // Two limits lead to a 413; this names the one that was passed.
        if (response.status == 413 && refused_as_form(request)) {
            reject(response, 413, "form body larger than 8 KB");
            return;
        }
        reject(response, response.status, error_detail(response.status));
    });
    _http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string what = "internal error";
            try {
                // Rethrowing is the way to get at the text behind an exception_ptr. Anything not
                // derived from std::exception keeps the plain "internal error".
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what += std::string(": ") + e.what();
            } catch (...) {
            }
            reject(response, 500, what);
        });

    _http.Get("/config", [this](const httplib::Request&, httplib::Response& response) {
        answer(response, 200, Json{{"twitch_client_id", _options.client_id}});
    });
    _http.Get("/admin/season/active", [this](const httplib::Request&, httplib::Response& response) {
        if (_options.season.empty()) {
            // No active season is an explicit null, so the member is present in both answers.
            answer(response, 200, Json{{"season", nullptr}});
        } else {
            answer(response, 200, Json{{"season", {{"name", _options.season}}}});
        }
    });
    _http.Get("/companion/version", [this](const httplib::Request&, httplib::Response& response) {
        answer(response, 200, Json{{"version", _options.offer_version}});
    });
    _http.Get("/companion/download/exe",
              [this](const httplib::Request&, httplib::Response& response) { download(response); });
    // Answers the same for any name; the store is not asked.
    _http.Get(R"(/streamer/settings/(.+))",
              [](const httplib::Request&, httplib::Response& response) {
                  answer(response, 200, Json{{"token_linked", true}});
              });
    _http.Get(R"(/ingest/ping/(.+))",
              [this](const httplib::Request& request, httplib::Response& response) {
                  answer(response, 200, Json{{"chat_active", chat_active(request.matches[1])}});
              });
    post("/ingest/ping", [this](const httplib::Request& request, httplib::Response& response) {
        ping(request, response);
    });
    post("/ingest/race", [this](const httplib::Request& request, httplib::Response& response) {
        ingest("race", request, response);
    });
    post("/ingest/royale", [this](const httplib::Request& request, httplib::Response& response) {
        ingest("royale", request, response);
    });
    _http.Get(R"(/leaderboard/streamers/(.+)/obs-stats)",
              [this](const httplib::Request& request, httplib::Response& response) {
                  const ObsStats stats = _store.obs_stats(request.matches[1], now());
                  answer(response, 200,
                         Json{{"total_pts", stats.total_pts},
                              {"pts_today", stats.pts_today},
                              {"world_records", stats.world_records},
                              {"avg_ppr", stats.avg_ppr}});
              });
    _http.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
        DashboardView view;
        view.streamers = _store.streamers();
        // The address decides when it has the parameter, even with an empty or unknown name;
        // otherwise the first known streamer is shown. With neither, the name stays empty and the
        // page gets no stats, results or heartbeat.
        view.streamer = request.has_param("streamer") ? request.get_param_value("streamer")
                        : view.streamers.empty()      ? std::string()
                                                      : view.streamers.front();
        view.now = now();
        view.total_results = _store.result_count();
        if (!view.streamer.empty()) {
            view.stats = _store.obs_stats(view.streamer, view.now);
            view.results = _store.latest_results(view.streamer, DASHBOARD_RESULTS);
            view.heartbeat = _store.last_heartbeat(view.streamer);
            view.chat_active = chat_active(view.streamer);
        }
        // Permits inline styles and nothing else: a script or image added to the dashboard would
        // be blocked by the browser until this changes.
        response.set_header("Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'");
        response.set_content(render_dashboard(view), "text/html; charset=utf-8");
    });
    _http.Get("/dev/mode", [this](const httplib::Request&, httplib::Response& response) {
        answer(response, 200,
               Json{{"mode", mode_text(_mode.load())}, {"seconds", _slow_seconds.load()}});
    });
    post("/dev/mode", [this](const httplib::Request& request, httplib::Response& response) {
        change_mode(request, response);
    });
}

void LeagueServer::post(const std::string& pattern, httplib::Server::Handler handler) {
    // A page in any browser can send a form or plain text here without asking; a JSON body
    // needs the page to ask first, which a foreign page is refused.
    _http.Post(pattern, [handler = std::move(handler)](const httplib::Request& request,
                                                       httplib::Response& response) {
        // Parameters are ignored, so "application/json; charset=utf-8" passes, while a missing
        // header gets the 415. The body is not parsed before this.
        if (media_type(request.get_header_value("Content-Type")) != "application/json") {
            reject(response, 415, "Content-Type must be application/json");
            return;
        }
        handler(request, response);
    });
}

// Every check comes before add_result, so a refused body leaves nothing in the store.
void LeagueServer::ingest(std::string_view kind, const httplib::Request& request,
                          httplib::Response& response) {
    // Reads the status from the response, so it may be called only after answer or reject has set
    // it.
    const auto heard = [&](const std::string& snapshot_id, bool duplicate) {
        if (_options.on_ingest) _options.on_ingest(kind, snapshot_id, response.status, duplicate);
    };
    if (_options.offline_409) {
        reject(response, 409, "streamer is not live (the dev server runs with --offline-409)");
        // Finding the snapshot id means parsing the body, so that is skipped when nobody listens.
        // The store is not asked, hence false for duplicate.
        if (_options.on_ingest) heard(snapshot_of(kind, request.body), false);
        return;
    }
    const std::optional<Json> body = object_body(request, response);
    if (!body) return;
    const std::optional<std::string> login = login_member(*body, response);
    if (!login) return;
    std::optional<std::string> csv;
    std::optional<std::string> summary;
    std::optional<std::string> map;
    // Stops at the first member of the wrong type, so the 400 names that one and is not
    // overwritten.
    if (!text_member(*body, "csv_content", csv, response) ||
        !text_member(*body, "summary_csv_content", summary, response) ||
        !text_member(*body, "map_csv_content", map, response)) {
        return;
    }
    if (!csv) {
        reject(response, 400, "csv_content is missing");
        return;
    }
    // A missing summary becomes empty text, but the map stays optional, so a missing map and an
    // empty one remain different to the store.
    const IngestText text{*login, std::string(kind), *csv, summary.value_or(std::string()), map};
    // A result the league already had is no error: it gets a 200 with its figures, and only the
    // duplicate member tells it apart.
    const Stored stored = _store.add_result(text, now());
    const ResultFigures& figures = stored.figures;
    Json reply = {{"entries_saved", figures.entries}};
    if (kind == "race") {
        // Both branches are wrapped in Json because a null pointer and a string share no type for
        // the conditional.
        reply["map_name"] = figures.map_name.empty() ? Json(nullptr) : Json(figures.map_name);
        reply["new_world_record"] = figures.new_world_record;
        reply["wr_holder"] = figures.new_world_record ? Json(figures.wr_holder) : Json(nullptr);
    }
    reply["points"] = figures.points;
    reply["duplicate"] = stored.duplicate;
    answer(response, 200, reply);
    heard(figures.snapshot_id, stored.duplicate);
}

void LeagueServer::ping(const httplib::Request& request, httplib::Response& response) {
    const std::optional<Json> body = object_body(request, response);
    if (!body) return;
    const std::optional<std::string> login = login_member(*body, response);
    if (!login) return;
    // Either member is enough to mark a heartbeat. A body with only one of them then fails the
    // check below with a 400 instead of passing as a chat restart.
    const bool heartbeat = body->contains("folder_exists") || body->contains("files");
    if (!heartbeat) {
        // A chat restart: the listener runs again from now on.
        _store.record_heartbeat(*login, Heartbeat{now(), false, ""});
        answer(response, 200, Json{{"ok", true}, {"chat_listener", "restarted"}});
        return;
    }
    const auto folder = body->find("folder_exists");
    const auto files = body->find("files");
    // The comparisons with end must stay ahead of the type checks, which would otherwise read
    // through an end iterator.
    if (folder == body->end() || !folder->is_boolean() || files == body->end() ||
        !files->is_object()) {
        reject(response, 400, "a heartbeat needs folder_exists (true or false) and files (object)");
        return;
    }
    // The files object is stored as one line of JSON text.
    _store.record_heartbeat(*login,
                            Heartbeat{now(), folder->get<bool>(),
                                      files->dump(-1, ' ', false, Json::error_handler_t::replace)});
    answer(response, 200, Json{{"ok", true}});
}

void LeagueServer::download(httplib::Response& response) const {
    // Tested first, so without an offered file the page is served whatever the fault setting. No
    // status is set, and httplib sends 200.
    if (_options.offer_download.empty() || _options.download_fault == DownloadFault::html) {
        response.set_content(DOWNLOAD_PAGE, "text/html; charset=utf-8");
        return;
    }
    if (_options.download_fault == DownloadFault::missing) {
        reject(response, 404, "no installer here");
        return;
    }
    // Read afresh for each request, so that a test may swap the file between downloads.
    auto file = std::make_shared<std::ifstream>(_options.offer_download, std::ios::binary);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(_options.offer_download, error);
    // Checked before the provider is set, while the answer can still become a 500; once the
    // transfer has begun, it can only be cut off.
    if (!*file || error) {
        reject(response, 500, "cannot read the offered file");
        return;
    }
    // Dropped: the whole length announced, the connection closed half-way.
    const std::uintmax_t sent_bytes =
        _options.download_fault == DownloadFault::drop ? size / 2 : size;
    // The provider runs after this method has returned, so it shares ownership of the stream; a
    // bare ifstream could not be captured in a copyable function either. The size announced is
    // always the full one: with drop, a file of 101 bytes announces 101 and sends 50.
    response.set_content_provider(
        static_cast<std::size_t>(size), "application/octet-stream",
        [file, sent_bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= sent_bytes) return false;
            // The smallest of what is asked for, the chunk size and what may still be sent. With
            // drop and 200000 bytes, sent_bytes is 100000: the first call sends 65536, the second
            // 100000 - 65536 = 34464, and the third starts at the end and returns false.
            std::vector<char> chunk(std::min<std::size_t>(
                {length, DOWNLOAD_CHUNK, static_cast<std::size_t>(sent_bytes - offset)}));
            // Each call seeks to the offset it is given, so it does not depend on where the last
            // read ended.
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // A file that shrank during the transfer gives no more bytes, and the transfer ends
            // here instead of repeating empty reads.
            if (file->gcount() <= 0) return false;
            return sink.write(chunk.data(), static_cast<std::size_t>(file->gcount()));
        });
}

// The mode changes only after both members have passed, so a refused call leaves the server as it
// was.
void LeagueServer::change_mode(const httplib::Request& request, httplib::Response& response) {
    // Only the JSON body counts: parameters in the address are never read.
    std::string name;
    std::string seconds_text;
    int seconds = 0;
    const std::optional<Json> body = object_body(request, response);
    if (!body) return;
    const auto mode_member = body->find("mode");
    // A mode that is missing or not a text leaves the name empty, and the lookup below refuses it.
    if (mode_member != body->end() && mode_member->is_string()) {
        name = mode_member->get<std::string>();
    }
    const auto wait = body->find("seconds");
    if (wait != body->end()) {
        // 5.0 is refused as well, since JSON numbers with a fraction part are read as floating
        // point.
        if (!wait->is_number_integer()) {
            reject(response, 400, "seconds is not a whole number");
            return;
        }
        seconds_text = std::to_string(wait->get<std::int64_t>());
    }
    const std::optional<Mode> mode = mode_from_text(name);
    if (!mode) {
        reject(response, 400, "mode must be up, down, error or slow");
        return;
    }
    if (!seconds_text.empty()) {
        const char* end = seconds_text.data() + seconds_text.size();
        // Going through text makes from_chars check the range of int: 3000000000 fits the 64-bit
        // value but is refused here instead of being cut down to some other number.
        const auto [stop, error] = std::from_chars(seconds_text.data(), end, seconds);
        if (error != std::errc() || stop != end || seconds < 0 || seconds > MAX_SLOW_SECONDS) {
            reject(response, 400, "seconds must be a whole number from 0 to 600");
            return;
        }
    }
    // Applies to a missing number and to an explicit 0 alike. The other modes keep the number
    // given, and GET /dev/mode reports it.
    if (*mode == Mode::slow && seconds == 0) seconds = 5;
    // Set before the answer, so a client that has its reply can count on the new mode.
    set_mode(*mode, seconds);
    answer(response, 200, Json{{"mode", mode_text(*mode)}, {"seconds", seconds}});
}

}  // namespace velmora::devleague
