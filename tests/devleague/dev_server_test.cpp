// The dev server through the program's own HTTP client and endpoint calls.
#include "league_fixture.hpp"

#include "service/endpoints.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velmora::test {
namespace {

// Both rows share the id "abc", so they make up one result: 15 + 9 = 24 points, with the world
// record on the first row. The doubled quotes are CSV escaping, so the player's name reads Zoë "Z"
// once parsed.
const std::string RACE =
    "SnapshotId,Position,Player,Points,WorldRecord\r\n"
    "abc,1,\"Zo\xC3\xAB \"\"Z\"\"\",15,1\r\n"
    "abc,2,Max,9,0\r\n";

// An answer that isn't a JSON object becomes an empty one, so looking up a member yields null and
// the comparison fails with a message instead of an exception ending the test.
Json answer_of(const HttpResponse& response) {
    return answer_object(response).value_or(Json::object());
}

// Sends the text untouched, which lets tests post broken or oversized bodies that the payload
// builders can't produce.
HttpResponse post_raw(const std::string& url, std::string body, int timeout_seconds = 5) {
    return http_post_json(url, std::move(body), timeout_seconds);
}

// Goes over HTTP like a user's request. The answer is handed back because later checks depend on
// the mode having changed, so callers assert its status.
HttpResponse set_mode(const std::string& server, const std::string& body) {
    return post_raw(server + "/dev/mode", body);
}

TEST(DevServer, AnswersTheCallsThatTheProgramReads) {
    devleague::LeagueOptions options;
    options.client_id = "cl1ent";
    options.season = "Spring Cup";
    options.offer_version = "0.6.0.0";
    RunningLeague league(options);
    // The program strips trailing slashes from a configured address.
    const std::string server = league.url() + "//";

    EXPECT_EQ(answer_of(get_config(server))["twitch_client_id"], "cl1ent");
    EXPECT_EQ(answer_of(get_active_season(server))["season"]["name"], "Spring Cup");
    EXPECT_EQ(answer_of(get_companion_version(server))["version"], "0.6.0.0");
    EXPECT_EQ(answer_of(get_streamer_settings(server, "ann"))["token_linked"], true);
    const HttpResponse download = http_get(download_page_url(server), 5);
    EXPECT_EQ(download.status, 200);
    EXPECT_NE(download.body.find("<h1>Velmora Companion</h1>"), std::string::npos);

    devleague::LeagueOptions no_season;
    no_season.season = "";
    // A second server can run beside the first because the fixture binds port 0 and the system
    // picks a free port for each.
    RunningLeague idle(no_season);
    EXPECT_TRUE(answer_of(get_active_season(idle.url()))["season"].is_null());
}

TEST(DevServer, ChatIsActiveForSixtySecondsAfterAHeartbeatOrARestart) {
    RunningLeague league;
    // A login with a slash and a blank still reaches its own record.
    const std::string login = "zo\xC3\xAB/x y";
    // Asks the server anew on each call, so the result follows heartbeats and changes to the clock
    // made in between.
    const auto active = [&] {
        return answer_of(get_chat_status(league.url(), login))["chat_active"];
    };
    // A login that has never been heard from gets an ordinary answer with false, not an error.
    EXPECT_EQ(active(), false);

    Json heartbeat = Json::object();
    heartbeat["streamer_username"] = login;
    heartbeat["folder_exists"] = true;
    heartbeat["files"] = Json{{"LastSeasonRace.csv", true}, {"LastSeasonRaceSummary.csv", false}};
    EXPECT_EQ(post_ping(league.url(), heartbeat).status, 200);
    EXPECT_EQ(active(), true);
    EXPECT_EQ(answer_of(get_chat_status(league.url(), "someone_else"))["chat_active"], false);

    // The heartbeat came at second 0. At 59 seconds the chat still counts as active, at exactly 60
    // it doesn't, so the bound itself is outside the window.
    league.now += 59;
    EXPECT_EQ(active(), true);
    league.now += 1;
    EXPECT_EQ(active(), false);

    // A ping with nothing but the login is how a restart is reported. It starts a new window
    // although the previous one has just run out.
    EXPECT_EQ(post_ping(league.url(), Json{{"streamer_username", login}}).status, 200);
    EXPECT_EQ(active(), true);
    // The restart keeps what the last heartbeat said about the save folder.
    const auto last = league.store().last_heartbeat(login);
    // Stops the test here when no heartbeat is on record, since the next line dereferences the
    // optional.
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->folder_exists);
}

TEST(DevServer, IngestAnswersCarryTheFiguresThatTheProgramShows) {
    RunningLeague league;
    const HttpResponse race = post_ingest(
        league.url(), "race", race_payload("ann", RACE, "MapName,Creator\r\nLoop <1>,Ann\r\n"));
    ASSERT_EQ(race.status, 200);
    // Comparing the whole object also catches members that shouldn't be there. The points are the
    // sum over the rows, 15 + 9 = 24. The extra parentheses keep the macro from splitting its
    // argument at the commas inside the braces.
    EXPECT_EQ(answer_of(race), (Json{{"entries_saved", 2},
                                     {"map_name", "Loop <1>"},
                                     {"new_world_record", true},
                                     {"wr_holder", "Zo\xC3\xAB \"Z\""},
                                     {"points", 24},
                                     {"duplicate", false}}));

    // No custom map and no world record: the members the program leaves out of its message.
    const HttpResponse plain =
        post_ingest(league.url(), "race", race_payload("ann", "SnapshotId\tPoints\r\nd\t3\r\n"));
    // This result is separated by tabs instead of commas and has neither a WorldRecord column nor
    // map text, yet it is read like the others.
    EXPECT_TRUE(answer_of(plain)["map_name"].is_null());
    EXPECT_EQ(answer_of(plain)["new_world_record"], false);

    const HttpResponse royale = post_ingest(
        league.url(), "royale",
        royale_payload("ann", "SnapshotId,Player,Points\r\nr,A,4\r\nr,B,2\r\nr,C,0\r\n"));
    ASSERT_EQ(royale.status, 200);
    const Json royale_answer = answer_of(royale);
    // The row with 0 points counts as a saved entry too, which makes three.
    EXPECT_EQ(royale_answer["entries_saved"], 3);
    // A lookup would give null for a missing member as well as for a null one, so contains() is
    // what shows that a royale answer lacks the race members altogether.
    EXPECT_FALSE(royale_answer.contains("map_name"));
    EXPECT_FALSE(royale_answer.contains("new_world_record"));
}

TEST(DevServer, ASnapshotIdIsStoredOncePerLoginAndKindALegacyResultEveryTime) {
    RunningLeague league;
    const Json first = answer_of(post_ingest(league.url(), "race", race_payload("ann", RACE)));
    // The retry after a lost answer carries the same id; its figures are the first copy's.
    const std::string changed = "SnapshotId,Player,Points\r\nabc,Other,99\r\n";
    // Same login, kind and id but different rows: the 99 points must not show up in the answer or
    // in the totals below.
    const Json again = answer_of(post_ingest(league.url(), "race", race_payload("ann", changed)));
    EXPECT_EQ(again["duplicate"], true);
    // The duplicate flag is the one member meant to differ, so it is taken out of copies of both
    // answers before the rest is compared.
    Json first_figures = first;
    first_figures.erase("duplicate");
    Json again_figures = again;
    again_figures.erase("duplicate");
    EXPECT_EQ(again_figures, first_figures);

    // The same id under another kind or another login is another result.
    post_ingest(league.url(), "royale", royale_payload("ann", RACE));
    post_ingest(league.url(), "race", race_payload("bob", RACE));
    const std::string legacy = "Player,Points\r\nAnn,5\r\n";
    post_ingest(league.url(), "race", race_payload("ann", legacy));
    post_ingest(league.url(), "race", race_payload("ann", legacy));

    // The five are ann's race and royale under "abc", bob's race under "abc", and the two legacy
    // results. Without an id there is nothing to recognise a repeat by, so both legacy copies
    // stay.
    EXPECT_EQ(league.store().result_count(), 5);
    const Json stats = answer_of(get_obs_stats(league.url(), "ann", league.now));
    // Bob's 24 points are left out because the figures are per login: 24 + 24 + 5 + 5 = 58.
    EXPECT_EQ(stats["total_pts"], 24 + 24 + 5 + 5);
}

// The endurance run counts delivered, dropped and duplicated results from what the league heard.
TEST(DevServer, EveryAnsweredIngestIsHeardWithItsSnapshotIdAndStatus) {
    // Owns its strings, because the callback receives the kind as a view that need not outlive the
    // call.
    struct Heard {
        std::string kind;
        std::string id;
        int status;
        bool duplicate;
    };
    // The callback runs on a server thread while the test thread reads the list. The mutex and the
    // list are declared ahead of both servers, so they are destroyed after the servers have
    // stopped and no callback can reach a dead object.
    std::mutex mutex;
    std::vector<Heard> heard;
    const auto listen = [&](devleague::LeagueOptions& options) {
        options.on_ingest = [&](std::string_view kind, const std::string& id, int status,
                                bool duplicate) {
            const std::lock_guard lock(mutex);
            heard.push_back({std::string(kind), id, status, duplicate});
        };
    };
    devleague::LeagueOptions live;
    listen(live);
    RunningLeague league(live);
    post_ingest(league.url(), "race", race_payload("ann", RACE));
    post_ingest(league.url(), "race", race_payload("ann", RACE));
    post_raw(league.url() + "/ingest/race", "[1]");  // refused before it is read: not heard
    devleague::LeagueOptions offline;
    // A league that isn't live refuses with 409 but still reports the call, which is how dropped
    // results can be counted.
    offline.offline_409 = true;
    listen(offline);
    RunningLeague not_live(offline);
    post_ingest(not_live.url(), "royale", royale_payload("ann", RACE));
    post_raw(not_live.url() + "/ingest/royale", "not json");

    // Taken after the last call has been answered. Holding it while posting would block the
    // callback that needs the same mutex.
    const std::lock_guard lock(mutex);
    // Has to stop the test on a mismatch, because the loop below indexes the list up to the
    // expected size.
    ASSERT_EQ(heard.size(), 4u);
    // Five calls were made and four are heard. The unreadable royale body is reported with an
    // empty id because the 409 is given before an id could be found in it.
    const std::vector<std::tuple<std::string, std::string, int, bool>> expected = {
        {"race", "abc", 200, false},
        {"race", "abc", 200, true},
        {"royale", "abc", 409, false},
        {"royale", "", 409, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // std::tie builds a tuple of references, so the four fields are compared at once without
        // giving the struct an equality operator.
        EXPECT_EQ(std::tie(heard[i].kind, heard[i].id, heard[i].status, heard[i].duplicate),
                  expected[i])
            << "call " << i;
    }
}

TEST(DevServer, OverlayFiguresComeFromTheStoredResults) {
    RunningLeague league;
    const std::int64_t today = league.now;
    // Results are dated by the league's clock when they arrive, so moving it back two days before
    // posting makes an old result. It has to be put back before the next post.
    league.now = today - 2 * 86400;
    post_ingest(league.url(), "race",
                race_payload("ann", "SnapshotId,Points,WorldRecord\r\nold,10,yes\r\n"));
    league.now = today;
    post_ingest(league.url(), "race",
                race_payload("ann", "SnapshotId,Points\r\nnew,5\r\nnew,0\r\n"));
    post_ingest(league.url(), "royale", royale_payload("ann", "SnapshotId,Points\r\nr,1\r\n"));

    const HttpResponse response = get_obs_stats(league.url(), "ann", today);
    ASSERT_EQ(response.status, 200);
    const Json stats = answer_of(response);
    // The total spans both days and both kinds: 10 + 5 + 0 + 1 = 16. Today's share leaves out the
    // old race: 5 + 0 + 1 = 6.
    EXPECT_EQ(stats["total_pts"], 16);
    EXPECT_EQ(stats["pts_today"], 6);
    // The text "yes" in the WorldRecord column counts as a record, just as "1" does in the other
    // tests.
    EXPECT_EQ(stats["world_records"], 1);
    // A number with a fraction, as the overlay file shows it: 16 / 3 to two places.
    EXPECT_TRUE(stats["avg_ppr"].is_number_float());
    EXPECT_DOUBLE_EQ(stats["avg_ppr"].get<double>(), 5.33);

    const Json nobody = answer_of(get_obs_stats(league.url(), "nobody", today));
    // A login without results gets zeros, and its average is a plain 0.0 although there are no
    // results to divide by.
    EXPECT_EQ(nobody,
              (Json{{"total_pts", 0}, {"pts_today", 0}, {"world_records", 0}, {"avg_ppr", 0.0}}));
    // The equality above treats 0 and 0.0 as the same number, so the printed text is checked to
    // make sure the average stays a fraction type.
    EXPECT_EQ(nobody["avg_ppr"].dump(), "0.0");
}

// The name appears in failure messages. The body is a std::string because one case is built at run
// time.
struct BadBody {
    const char* name;
    const char* path;
    std::string body;
};

TEST(DevServer, MalformedBodiesGet400WithADetailAndStoreNothing) {
    RunningLeague league;
    // The cases cover broken JSON, a wrong outermost type, and members that are missing, empty or
    // of the wrong type. The deeply nested body has balanced brackets, so it is refused for its
    // depth and not for its syntax.
    const std::vector<BadBody> cases = {
        {"not JSON", "/ingest/race", "{\"streamer_username\": "},
        {"an array", "/ingest/race", "[]"},
        {"no login", "/ingest/royale", R"({"csv_content": "a\r\n1\r\n"})"},
        {"empty login", "/ingest/race", R"({"streamer_username": "", "csv_content": "a"})"},
        {"login not text", "/ingest/race", R"({"streamer_username": 7, "csv_content": "a"})"},
        {"no result text", "/ingest/race", R"({"streamer_username": "ann"})"},
        {"result text a number", "/ingest/race",
         R"({"streamer_username": "ann", "csv_content": 1})"},
        {"map text an object", "/ingest/race",
         R"({"streamer_username": "ann", "csv_content": "a", "map_csv_content": {}})"},
        {"nested too deep", "/ingest/race", std::string(10000, '[') + std::string(10000, ']')},
        {"heartbeat files not an object", "/ingest/ping",
         R"({"streamer_username": "ann", "folder_exists": true, "files": []})"},
        {"unknown mode", "/dev/mode", R"({"mode": "sideways"})"},
    };
    for (const BadBody& bad : cases) {
        SCOPED_TRACE(bad.name);
        const HttpResponse response = post_raw(league.url() + bad.path, bad.body);
        EXPECT_EQ(response.status, 400);
        const Json answer = answer_of(response);
        // The type is tested first because get() throws on anything but a string, which would end
        // the loop before the remaining cases ran.
        EXPECT_TRUE(answer["detail"].is_string() && !answer["detail"].get<std::string>().empty())
            << response.body;
    }
    EXPECT_EQ(league.store().result_count(), 0);
}

TEST(DevServer, ABodyOverFiveMegabytesGets413AndOneJustUnderIsStored) {
    RunningLeague league;
    // Pads the result text with x until the whole body is exactly the requested number of bytes
    // and still valid JSON. In the raw string the line breaks stay as JSON escapes, each two
    // characters long.
    const auto body_of = [](std::size_t size) {
        const std::string head =
            R"({"streamer_username": "ann", "csv_content": "SnapshotId\r\nbig\r\n)";
        const std::string tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    // The limit is inclusive: a body of exactly MAX_BODY_BYTES is stored and one more byte is
    // refused. The timeout is raised from 5 to 15 seconds because of the size.
    const HttpResponse under =
        post_raw(league.url() + "/ingest/race", body_of(devleague::MAX_BODY_BYTES), 15);
    EXPECT_EQ(under.status, 200);
    const HttpResponse over =
        post_raw(league.url() + "/ingest/race", body_of(devleague::MAX_BODY_BYTES + 1), 15);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(answer_of(over)["detail"], "body larger than 5 MB");
    EXPECT_EQ(league.store().result_count(), 1);
}

TEST(DevServer, ModesMakeTheLeagueCallsFailOnPurpose) {
    RunningLeague league;
    const std::string server = league.url();
    const auto ingest = [&] { return post_ingest(server, "race", race_payload("ann", RACE)); };

    ASSERT_EQ(set_mode(server, R"({"mode": "error"})").status, 200);
    EXPECT_EQ(ingest().status, 503);
    EXPECT_EQ(get_active_season(server).status, 503);
    // The dashboard stays readable, so a person can watch what happens.
    EXPECT_EQ(http_get(server + "/", 5).status, 200);

    // The mode address keeps answering while the league acts as down. Otherwise the next mode
    // change could not get through.
    ASSERT_EQ(set_mode(server, R"({"mode": "down"})").status, 200);
    EXPECT_EQ(ingest().failure, HttpFailure::cannot_connect);

    ASSERT_EQ(set_mode(server, R"({"mode": "slow", "seconds": 3})").status, 200);
    // Built by hand so that the timeout of 1 second can be set below the 3 seconds the server
    // waits.
    HttpRequest hurried;
    hurried.url = server + "/admin/season/active";
    hurried.timeout_seconds = 1;
    EXPECT_EQ(http_send(hurried).failure, HttpFailure::timed_out);

    ASSERT_EQ(set_mode(server, R"({"mode": "up"})").status, 200);
    EXPECT_EQ(ingest().status, 200);
    // Three ingests with the same id were tried, in error, down and up mode, and they leave one
    // stored result.
    EXPECT_EQ(league.store().result_count(), 1);

    devleague::LeagueOptions offline;
    offline.offline_409 = true;
    RunningLeague not_live(offline);
    const HttpResponse refused = post_ingest(not_live.url(), "royale", royale_payload("ann", RACE));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(not_live.store().result_count(), 0);
}

TEST(DevServer, SlowCallsPastTheBoundActAsDownAndTheDashboardKeepsAnswering) {
    RunningLeague league;
    // Set on the server object directly. The wait of 600 seconds is far longer than the test, so
    // calls that are held stay held until the mode changes or the server stops.
    league.server().set_mode(devleague::Mode::slow, 600);
    // Callers that give up after a second: their calls keep waiting on the server.
    const int calls = devleague::SERVER_THREADS + 4;
    // Atomic because the caller threads increment it concurrently.
    std::atomic<int> timed_out{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < calls; ++i) {
        callers.emplace_back([&] {
            HttpRequest request;
            request.url = league.url() + "/admin/season/active";
            request.timeout_seconds = 1;
            if (http_send(request).failure == HttpFailure::timed_out) ++timed_out;
        });
    }
    for (std::thread& caller : callers) caller.join();
    // An upper limit and not an exact count: calls beyond the bound fail at once instead of
    // running into their timeout, so they aren't counted.
    EXPECT_LE(timed_out.load(), devleague::MAX_SLOW_WAITS);

    // The slow calls are still waiting at this point. The dashboard and the mode address must find
    // a free server thread anyway, or nobody could leave slow mode.
    EXPECT_EQ(http_get(league.url() + "/", 5).status, 200);
    EXPECT_EQ(answer_of(http_get(league.url() + "/dev/mode", 5))["mode"], "slow");
    EXPECT_EQ(set_mode(league.url(), R"({"mode": "up"})").status, 200);
    EXPECT_EQ(get_active_season(league.url()).status, 200);
}

TEST(DevServer, TheDashboardSaysHowManyResultsItShowsOfHowMany) {
    RunningLeague league;
    // One result more than the page lists. The ids r0 to r100 differ, so none is taken for a
    // duplicate, and i % 4 makes 26 of them royales and 75 races.
    for (int i = 0; i < 101; ++i) {
        const std::string csv = "SnapshotId,Points\r\nr" + std::to_string(i) + ",2\r\n";
        league.store().add_result({"ann", i % 4 == 0 ? "royale" : "race", csv, "", std::nullopt},
                                  league.now);
    }
    const HttpResponse page = http_get(league.url() + "/", 5);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Showing 100 of 101 result(s)."), std::string::npos);
    // Royales count in the average and the chart as much as races.
    EXPECT_NE(page.body.find("Avg points per result"), std::string::npos);
    EXPECT_NE(page.body.find("<h2>Points per result</h2>"), std::string::npos);
    EXPECT_EQ(page.body.find("per race"), std::string::npos);
}

// A call as any page in the streamer's browser can send one: any Content-Type, and through a
// name of its own that it rebinds to 127.0.0.1, any Host.
struct ForeignCall {
    // Also the suffix of the generated test's name, so it has to be unique and made of letters,
    // digits or underscores.
    const char* name;
    const char* method;
    std::string path;
    std::string content_type;  // none when empty
    std::string host;          // "PORT" stands for the server's port; the client's own when empty
    std::string body;
    int status;
    std::string detail;  // the answer's detail where it matters
};

// Carries the parameter and no state. Each row starts its own server inside the test body, so a
// mode set by one row can't affect the next.
class DevServerCall : public ::testing::TestWithParam<ForeignCall> {};

TEST_P(DevServerCall, OnlyJsonBodiesAndLoopbackNamesAreServed) {
    const ForeignCall& call = GetParam();
    RunningLeague league;
    // Uses the HTTP library directly because these rows need to choose the Host header and the
    // Content-Type themselves.
    httplib::Client client(league.url());
    client.set_read_timeout(5, 0);
    httplib::Headers headers;
    if (!call.host.empty()) {
        std::string host = call.host;
        const std::size_t at = host.find("PORT");
        if (at != std::string::npos) host.replace(at, 4, std::to_string(league.port()));
        headers.emplace("Host", host);
    }
    // The method is wrapped in a std::string because comparing two char pointers would compare
    // addresses, not text. Anything other than GET is posted.
    const httplib::Result result =
        std::string(call.method) == "GET"
            ? client.Get(call.path.c_str(), headers)
            : client.Post(call.path.c_str(), headers, call.body, call.content_type.c_str());
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, call.status) << result->body;
    if (call.status >= 400) {
        // With exceptions turned off, unreadable text gives a value that is not an object, so the
        // next line fails and prints the body.
        const Json answer = Json::parse(result->body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << result->body;
        EXPECT_TRUE(answer["detail"].is_string());
        if (!call.detail.empty()) {
            EXPECT_EQ(answer["detail"], call.detail);
        }
    }
    // Nothing a refused call asked for happened.
    EXPECT_EQ(answer_of(http_get(league.url() + "/dev/mode", 5))["mode"], "up");
    // Holds for accepted rows as well, since those just read a page or set the mode to "up", which
    // it already is.
    EXPECT_EQ(league.store().result_count(), 0);
}

// Built from RACE during static initialisation, which runs from top to bottom within a file, so it
// has to stay below RACE.
const std::string INGEST_BODY = race_payload("ann", RACE).dump();
const std::string JSON_TYPE = "application/json";
const std::string FORM_TYPE = "application/x-www-form-urlencoded";

// The media type is matched whole, ignoring case and parameters, so "application/jsonp" is
// refused. The form of 12 + 9000 = 9012 bytes exceeds its own smaller limit and gets 413 before
// its type matters. A mode in the query string has no effect. The Host must be a loopback name, in
// any case, together with the server's own port, otherwise the answer is 421.
INSTANTIATE_TEST_SUITE_P(
    ForeignPages, DevServerCall,
    ::testing::Values(
        ForeignCall{"Json", "POST", "/dev/mode", JSON_TYPE, "", R"({"mode": "up"})", 200, ""},
        ForeignCall{"JsonWithCharset", "POST", "/dev/mode", "application/json; charset=utf-8", "",
                    R"({"mode": "up"})", 200, ""},
        ForeignCall{"JsonInCapitals", "POST", "/dev/mode", "Application/JSON ;charset=UTF-8", "",
                    R"({"mode": "up"})", 200, ""},
        ForeignCall{"Form", "POST", "/dev/mode", FORM_TYPE, "", "mode=down", 415,
                    "Content-Type must be application/json"},
        ForeignCall{"PlainText", "POST", "/dev/mode", "text/plain", "", R"({"mode": "down"})", 415,
                    ""},
        ForeignCall{"Multipart", "POST", "/dev/mode", "multipart/form-data; boundary=x", "",
                    "--x\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\ndown\r\n--x--\r\n",
                    415, ""},
        ForeignCall{"NoContentType", "POST", "/dev/mode", "", "", R"({"mode": "down"})", 415, ""},
        ForeignCall{"JsonTypeAsAPrefix", "POST", "/dev/mode", "application/jsonp", "",
                    R"({"mode": "down"})", 415, ""},
        ForeignCall{"ModeInTheAddress", "POST", "/dev/mode?mode=down&seconds=5", JSON_TYPE, "",
                    "{}", 400, ""},
        ForeignCall{"IngestAsPlainText", "POST", "/ingest/race", "text/plain", "", INGEST_BODY, 415,
                    ""},
        ForeignCall{"PingAsForm", "POST", "/ingest/ping", FORM_TYPE, "", "streamer_username=ann",
                    415, ""},
        ForeignCall{"FormOver8KB", "POST", "/ingest/royale", FORM_TYPE, "",
                    "csv_content=" + std::string(9000, 'x'), 413, "form body larger than 8 KB"},
        ForeignCall{"LoopbackName", "GET", "/", "", "127.0.0.1:PORT", "", 200, ""},
        ForeignCall{"LocalhostName", "POST", "/dev/mode", JSON_TYPE, "LocalHost:PORT",
                    R"({"mode": "up"})", 200, ""},
        ForeignCall{"ReboundNameReadsTheDashboard", "GET", "/", "", "attacker.example:PORT", "",
                    421, ""},
        ForeignCall{"ReboundNameSetsTheMode", "POST", "/dev/mode", JSON_TYPE,
                    "attacker.example:PORT", R"({"mode": "down"})", 421, ""},
        ForeignCall{"ReboundNameIngests", "POST", "/ingest/race", JSON_TYPE, "attacker.example",
                    INGEST_BODY, 421, ""},
        ForeignCall{"LoopbackWithoutPort", "GET", "/config", "", "127.0.0.1", "", 421, ""},
        ForeignCall{"LoopbackWithAnotherPort", "GET", "/config", "", "localhost:1", "", 421, ""}),
    [](const ::testing::TestParamInfo<ForeignCall>& info) { return info.param.name; });

// The offered download and each of its faults, as a plain HTTP client sees them.
struct DownloadCase {
    const char* name;
    devleague::DownloadFault fault;
    // When false the option keeps its default and the same address leads to the download page
    // instead of a file.
    bool offered;
    bool error_mode;   // the league's calls answer 503 meanwhile
    int status;        // 0: the connection ends before the whole body came
    // Compared as a prefix, so a charset after the media type is accepted.
    const char* type;  // the answer's media type
    bool whole_file;
};

class DevServerDownload : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DevServerDownload, ServesTheOfferedFileOrFailsAsAsked) {
    const DownloadCase& row = GetParam();
    TempDir dir;
    // Larger than one chunk, and not the same byte over and over.
    std::string installer(300 * 1024 + 7, '\0');
    // 31 and 251 share no factor, so the pattern repeats after 251 bytes. That length doesn't
    // divide a chunk size that is a power of two, so swapped or repeated chunks of such a size
    // would change the content.
    for (std::size_t i = 0; i < installer.size(); ++i)
        installer[i] = static_cast<char>(i * 31 % 251);
    write_bytes(dir / "setup.exe", installer);
    devleague::LeagueOptions options;
    if (row.offered) options.offer_download = dir / "setup.exe";
    options.download_fault = row.fault;
    RunningLeague league(options);
    if (row.error_mode) {
        ASSERT_EQ(set_mode(league.url(), R"({"mode": "error"})").status, 200);
    }

    httplib::Client client(league.url());
    client.set_read_timeout(5, 0);
    const httplib::Result result = client.Get("/companion/download/exe");
    // A cut connection leaves no response to look at, so the row ends here before the result is
    // dereferenced.
    if (row.status == 0) {
        EXPECT_FALSE(result) << "a whole answer came: " << (result ? result->status : 0);
        return;
    }
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, row.status);
    EXPECT_EQ(result->get_header_value("Content-Type").rfind(row.type, 0), 0u)
        << result->get_header_value("Content-Type");
    if (row.whole_file) {
        // The announced length is what lets a client notice that a download was cut short.
        EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(installer.size()));
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print 300 KB of binary data
        // twice.
        EXPECT_TRUE(result->body == installer);
    }
}

using devleague::DownloadFault;
// Error mode turns the download page into a 503 but leaves an offered file alone, so a download
// can be tested while the league's other calls fail. The html fault still answers 200, which means
// the status alone doesn't tell a client that it got the installer.
INSTANTIATE_TEST_SUITE_P(
    Offers, DevServerDownload,
    ::testing::Values(
        DownloadCase{"NothingOfferedThePage", DownloadFault::none, false, false, 200, "text/html",
                     false},
        DownloadCase{"NothingOfferedErrorMode", DownloadFault::none, false, true, 503,
                     "application/json", false},
        DownloadCase{"Offered", DownloadFault::none, true, false, 200, "application/octet-stream",
                     true},
        DownloadCase{"OfferedWhileInErrorMode", DownloadFault::none, true, true, 200,
                     "application/octet-stream", true},
        DownloadCase{"AnHtmlPage", DownloadFault::html, true, false, 200, "text/html", false},
        DownloadCase{"Missing", DownloadFault::missing, true, false, 404, "application/json",
                     false},
        DownloadCase{"DroppedHalfWay", DownloadFault::drop, true, false, 0, "", false}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

// Names are matched with their case, so "Drop" names no fault.
TEST(DevServer, DownloadFaultsAreReadByName) {
    EXPECT_EQ(devleague::download_fault_from_text("drop"), DownloadFault::drop);
    EXPECT_EQ(devleague::download_fault_from_text("missing"), DownloadFault::missing);
    EXPECT_FALSE(devleague::download_fault_from_text("Drop"));
}

}  // namespace
}  // namespace velmora::test
