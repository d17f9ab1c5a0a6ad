#include "service/http_client.hpp"
#include "service/platform.hpp"
#include "settings/program_version.hpp"

#include "support/gate.hpp"
#include "support/local_server.hpp"
#include "support/secure_server.hpp"
#include "support/slow_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test::LocalServer;
using test::TempDir;

struct Received {
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;
    std::string user_agent;
    std::string expect;
    std::string authorization;
};

class Recorder {
public:
    void add(const httplib::Request& request) {
        std::lock_guard lock(_mutex);
        _received.push_back(
            {request.method, request.target, request.body, request.get_header_value("Content-Type"),
             request.get_header_value("User-Agent"), request.get_header_value("Expect"),
             request.get_header_value("Authorization")});
    }
    std::vector<Received> all() const {
        std::lock_guard lock(_mutex);
        return _received;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Received> _received;
};

using SocketHandle = decltype(socket(AF_INET, SOCK_STREAM, 0));

class Socket {
public:
    Socket() : _handle(socket(AF_INET, SOCK_STREAM, 0)) {}
    explicit Socket(SocketHandle handle) : _handle(handle) {}
    ~Socket() {
#ifdef _WIN32
        closesocket(_handle);
#else
        close(_handle);
#endif
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    SocketHandle get() const {
        return _handle;
    }

    // Binds to an ephemeral loopback port; its number, or 0 on failure.
    int bind_loopback() {
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (bind(_handle, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(_handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 0;
        }
        return ntohs(address.sin_port);
    }
    bool connect_loopback(int port) {
        sockaddr_in address = loopback(port);
        return connect(_handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<unsigned short>(port));
        return address;
    }

    SocketHandle _handle;
};

// A loopback port that is bound but not listening, so connections to it are refused.
class RefusingPort {
public:
    RefusingPort() : _port(_socket.bind_loopback()) {}
    int port() const { return _port; }

private:
    Socket _socket;
    int _port;
};

// A loopback listener that never answers a new connection: its accept queue (backlog 0) is
// already full with one connection nobody accepts, so Linux drops every further SYN and the
// client's connection attempt runs into its time-out.
class UnansweredListener {
public:
    UnansweredListener() {
        const int port = _listener.bind_loopback();
        if (port > 0 && listen(_listener.get(), 0) == 0 && _filler.connect_loopback(port)) {
            _port = port;
        }
    }
    int port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
    Socket _listener;
    Socket _filler;
    int _port = 0;
};

HttpRequest get_request(const std::string& url, int timeout_seconds = 2) {
    HttpRequest request;
    request.url = url;
    request.timeout_seconds = timeout_seconds;
    return request;
}

TEST(HttpSend, GetReachesTheServerAsSent) {
    Recorder recorder;
    LocalServer server;
    server.server().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        recorder.add(request);
        response.set_content("{}", "application/json");
    });
    server.start();

    const HttpResponse response = http_send(get_request(server.url() + "/config?x=1"));

    ASSERT_TRUE(response.answered()) << response.error;
    const auto received = recorder.all();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].target, "/config?x=1");
    EXPECT_EQ(received[0].user_agent, "Velmora-Companion/" VELMORA_PROGRAM_VERSION);
}

TEST(HttpSend, PostCarriesBodyBytesAndJsonContentType) {
    Recorder recorder;
    LocalServer server;
    server.server().Post("/ingest/race",
                         [&](const httplib::Request& request, httplib::Response& response) {
                             recorder.add(request);
                             response.set_content("{\"ok\": true}", "application/json");
                         });
    server.start();
    // Long enough that libcurl would otherwise hold it back for "100 Continue".
    const std::string body = "{\"text\": \"zo\xC3\xAB " + std::string(4000, 'x') + "\"}";

    const HttpResponse response = http_post_json(server.url() + "/ingest/race", body, 2);

    ASSERT_TRUE(response.answered()) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\": true}");
    const auto received = recorder.all();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, body);
    EXPECT_EQ(received[0].content_type, "application/json");
    EXPECT_EQ(received[0].user_agent, "Velmora-Companion/" VELMORA_PROGRAM_VERSION);
    EXPECT_EQ(received[0].expect, "");
}

TEST(HttpSend, AnyStatusIsAnAnswerWithItsBody) {
    struct Case {
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, "{\"entries_saved\": 3}"},
        {409, "{\"detail\": \"offline\"}"},
        {503, "Service Unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        LocalServer server;
        server.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, "text/plain");
        });
        server.start();

        const HttpResponse response = http_send(get_request(server.url() + "/"));

        EXPECT_EQ(response.failure, HttpFailure::none) << response.error;
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
}

TEST(HttpSend, InvalidHeadersAreRefusedBeforeSending) {
    Recorder recorder;
    LocalServer server;
    server.server().Get(
        ".*", [&](const httplib::Request& request, httplib::Response&) { recorder.add(request); });
    server.start();
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer abc\r\nX-Injected: 1"},
        {"Authorization", "Bearer abc\nX-Injected: 1"},
        {"Bad Name", "x"},
        {"", "x"},
    };
    for (const auto& header : headers) {
        SCOPED_TRACE(header.first + ": " + header.second);
        const HttpResponse response = http_get(server.url() + "/", 2, {header});
        EXPECT_EQ(response.failure, HttpFailure::other);
        EXPECT_FALSE(response.error.empty());
    }
    EXPECT_TRUE(recorder.all().empty());
}

// Each wait for answer data is bounded by the time-out from the moment the request went out
// or the last byte came in, whatever the method and however much was sent or received before.
struct StallCase {
    const char* name;
    const char* method;
    std::size_t request_bytes;  // POST body
    std::size_t answer_bytes;   // sent before the stall; 0: no answer at all
};

class StalledServer : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledServer, GivesUpWithinTheTimeOutPlusOneSecond) {
    const StallCase& c = GetParam();
    constexpr int TIMEOUT_SECONDS = 2;
    Gate gate;
    LocalServer server;
    // When the server had the whole request: sending a megabyte may take its own time on a
    // slow machine (under Wine, seconds), and only the wait after it is bounded.
    std::atomic<std::chrono::steady_clock::rep> received{0};
    const auto handle = [&](const httplib::Request&, httplib::Response& response) {
        received = std::chrono::steady_clock::now().time_since_epoch().count();
        if (c.answer_bytes == 0) {
            gate.wait();
            return;
        }
        response.set_content_provider(2 * c.answer_bytes, "text/plain",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0) {
                                              const std::string part(c.answer_bytes, 'x');
                                              return sink.write(part.data(), part.size());
                                          }
                                          gate.wait();
                                          return false;
                                      });
    };
    server.server().Get("/", handle);
    server.server().Post("/", handle);
    server.start();

    HttpRequest request = get_request(server.url() + "/", TIMEOUT_SECONDS);
    request.method = c.method;
    request.body = std::string(c.request_bytes, 'b');
    const auto started = std::chrono::steady_clock::now();
    const HttpResponse response = http_send(request);
    const auto ended = std::chrono::steady_clock::now();
    gate.open();
    const auto waited = ended - started;
    const std::chrono::steady_clock::time_point sent{std::chrono::steady_clock::duration(received)};
    const auto waited_after_sending = ended - std::max(started, sent);

    EXPECT_EQ(response.failure, HttpFailure::timed_out) << response.error;
    EXPECT_FALSE(response.error.empty());
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    RecordProperty("gave_up_after_ms", std::to_string(waited_ms));
    EXPECT_GE(waited, std::chrono::seconds(TIMEOUT_SECONDS) - 50ms);
    EXPECT_LE(waited_after_sending, std::chrono::seconds(TIMEOUT_SECONDS + 1));
}

constexpr std::size_t MEGABYTE = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    HttpSend, StalledServer,
    ::testing::Values(StallCase{"GetNeverAnswered", "GET", 0, 0},
                      StallCase{"SmallPostNeverAnswered", "POST", 100, 0},
                      StallCase{"MegabytePostNeverAnswered", "POST", MEGABYTE, 0},
                      StallCase{"GetStallsAfterAMegabyteOfAnswer", "GET", 0, MEGABYTE},
                      StallCase{"SmallPostStallsAfterPartOfTheAnswer", "POST", 100, 10},
                      StallCase{"MegabytePostStallsAfterAMegabyteOfAnswer", "POST", MEGABYTE,
                                MEGABYTE}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST(HttpSend, ConnectionLostInTheMiddleOfTheBodyCannotConnect) {
    LocalServer server;
    server.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(100, "text/plain",
                                      [](size_t offset, size_t, httplib::DataSink& sink) {
                                          return offset == 0 && sink.write("0123456789", 10);
                                      });
    });
    server.start();

    const HttpResponse response = http_send(get_request(server.url() + "/"));

    EXPECT_EQ(response.failure, HttpFailure::cannot_connect) << response.error;
}

// Takes one connection, reads its request and sends `prefix` of an answer, then ends the
// connection: an ordinary close, or a reset.
class BrokenOffServer {
public:
    BrokenOffServer(std::string prefix, bool reset)
        : _port(_listener.bind_loopback()),
          _listening(_port != 0 && listen(_listener.get(), 1) == 0),
          _thread([this, prefix = std::move(prefix), reset] {
              if (_listening) _serve(prefix, reset);
          }) {}
    ~BrokenOffServer() { _thread.join(); }
    BrokenOffServer(const BrokenOffServer&) = delete;
    BrokenOffServer& operator=(const BrokenOffServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

private:
    void _serve(const std::string& prefix, bool reset) {
        const Socket connection(accept(_listener.get(), nullptr, nullptr));
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto got = recv(connection.get(), buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        send(connection.get(), prefix.data(), static_cast<int>(prefix.size()), 0);
        if (reset) {
            const linger hard{1, 0};
            setsockopt(connection.get(), SOL_SOCKET, SO_LINGER,
                       reinterpret_cast<const char*>(&hard), sizeof hard);
        }
    }

    Socket _listener;
    int _port;
    bool _listening;
    std::thread _thread;
};

struct BrokenOffCase {
    const char* name;
    const char* prefix;
    bool reset;
};

class AnswerBrokenOffInItsHeaders : public ::testing::TestWithParam<BrokenOffCase> {};

// A status line alone is no answer: taking it for a 200 would drop a result never saved.
TEST_P(AnswerBrokenOffInItsHeaders, CannotConnect) {
    const BrokenOffCase& c = GetParam();
    const BrokenOffServer server(c.prefix, c.reset);

    const HttpResponse response = http_send(get_request(server.url()));

    EXPECT_EQ(response.failure, HttpFailure::cannot_connect) << response.error;
    EXPECT_FALSE(response.answered());
}

INSTANTIATE_TEST_SUITE_P(
    HttpSend, AnswerBrokenOffInItsHeaders,
    ::testing::Values(BrokenOffCase{"ClosedAfterTheStatusLine", "HTTP/1.1 200 OK\r\n", false},
                      BrokenOffCase{"ResetAfterTheStatusLine", "HTTP/1.1 200 OK\r\n", true},
                      BrokenOffCase{"ClosedInsideTheHeaders",
                                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", false},
                      BrokenOffCase{"ClosedInsideAHeaderLine", "HTTP/1.1 200 OK\r\nContent-Le",
                                    false}),
    [](const ::testing::TestParamInfo<BrokenOffCase>& info) {
        return std::string(info.param.name);
    });

// Answers GET / with `bytes` bytes of "x", one every 300 ms.
void serve_a_byte_every_300ms(LocalServer& server, std::size_t bytes) {
    server.server().Get("/", [bytes](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain",
                                              [bytes](size_t offset, httplib::DataSink& sink) {
                                                  if (offset >= bytes) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  std::this_thread::sleep_for(300ms);
                                                  return sink.write("x", 1);
                                              });
    });
    server.start();
}

// The time-out bounds each wait for data, not the whole transfer: 3.6 s of steady data
// against 2 s (the wait is checked about once a second, so 1 s would be too tight to test).
TEST(HttpSend, SteadyAnswerLongerThanTheTimeOutArrives) {
    LocalServer server;
    serve_a_byte_every_300ms(server, 12);

    const HttpResponse response = http_send(get_request(server.url() + "/", 2));

    ASSERT_TRUE(response.answered()) << response.error;
    EXPECT_EQ(response.body, std::string(12, 'x'));
}

// Steady data never lets one wait reach the 1-s time-out; the request as a whole still
// ends, as a time-out, long before the 30-s answer would.
TEST(HttpSend, AnAnswerThatTricklesWithoutEndIsBoundedAsAWhole) {
    LocalServer server;
    serve_a_byte_every_300ms(server, 100);

    const auto started = std::chrono::steady_clock::now();
    const HttpResponse response = http_send(get_request(server.url() + "/", 1));

    EXPECT_EQ(response.failure, HttpFailure::timed_out) << response.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// Linux and Windows tell how many bytes of a connection are still on their way; Wine refuses
// the request, so there the end of a large request held in its buffers looks like a stall.
bool os_should_tell_what_is_under_way() {
#if defined(__linux__) || defined(_WIN32)
    return !test::under_wine();
#else
    return false;
#endif
}

TEST(HttpSend, TheOsTellsHowMuchOfAConnectionIsUnderWay) {
    if (!os_should_tell_what_is_under_way()) GTEST_SKIP() << "this OS does not tell";
    Socket listener;
    const int port = listener.bind_loopback();
    ASSERT_NE(port, 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    Socket client;
    ASSERT_TRUE(client.connect_loopback(port));
    EXPECT_EQ(bytes_not_yet_acknowledged(client.get()), std::optional<std::uint64_t>(0));
}

// The time-outs bound the connection and each wait, never a transfer that moves: a body that
// takes about five time-outs to reach a server reading 320 KB/s arrives whole.
TEST(HttpSend, UploadThatKeepsMovingLongerThanThreeTimeOutsIsDelivered) {
    if (!os_should_tell_what_is_under_way()) {
        GTEST_SKIP() << "this OS does not tell how much of a request is still on its way, so "
                        "the end of a large request held in its buffers looks like a stall";
    }
    test::SlowReader reader;
    LocalServer server;
    test::SlowReader::keep_receive_buffer_small(server.server());
    reader.add_route(server.server(), "/ingest/race");
    server.start();
    HttpRequest request = get_request(server.url() + "/ingest/race", 1);
    request.method = "POST";
    request.body = std::string(1536 * 1024, 'x');

    const auto started = std::chrono::steady_clock::now();
    const HttpResponse response = http_send(request);
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(response.answered())
        << response.error << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
        << reader.bytes_read << " bytes read";
    EXPECT_EQ(response.body, "{\"received\": 1572864}");
    EXPECT_GT(took, 3s) << "the upload was too quick to show anything";
}

// After a slow upload, an answer that trickles without end is still cut: three time-outs after
// the request went out whole, not three time-outs after the start.
TEST(HttpSend, AnswerTricklingAfterASlowUploadIsCutThreeTimeOutsAfterTheRequest) {
    if (!os_should_tell_what_is_under_way()) {
        GTEST_SKIP() << "this OS does not tell how much of a request is still on its way";
    }
    test::SlowReader reader;
    LocalServer server;
    test::SlowReader::keep_receive_buffer_small(server.server());
    server.server().Post("/", [&](const httplib::Request&, httplib::Response& response,
                                  const httplib::ContentReader& content) {
        reader.read(content);
        response.set_chunked_content_provider("text/plain",
                                              [](size_t offset, httplib::DataSink& sink) {
                                                  if (offset >= 100) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  std::this_thread::sleep_for(300ms);
                                                  return sink.write("x", 1);
                                              });
    });
    server.start();
    HttpRequest request = get_request(server.url() + "/", 1);
    request.method = "POST";
    request.body = std::string(1536 * 1024, 'x');

    const auto started = std::chrono::steady_clock::now();
    const HttpResponse response = http_send(request);
    const auto ended = std::chrono::steady_clock::now();

    EXPECT_EQ(response.failure, HttpFailure::timed_out) << response.error;
    ASSERT_NE(reader.whole_at, 0) << response.error;
    EXPECT_GT(reader.whole() - started, 3s) << "the upload was too quick to show anything";
    // The client had sent it all a little before the server had read it all.
    EXPECT_GE(ended - reader.whole(), 2s) << response.error;
    EXPECT_LE(ended - reader.whole(), 4s) << response.error;
}

TEST(HttpSend, RefusedPortCannotConnect) {
    RefusingPort refusing;
    ASSERT_GT(refusing.port(), 0);

    const HttpResponse response =
        http_send(get_request("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"));

    EXPECT_EQ(response.failure, HttpFailure::cannot_connect);
    EXPECT_FALSE(response.error.empty());
}

TEST(HttpSend, TimeOutWhileConnectingCannotConnect) {
    UnansweredListener listener;
    ASSERT_GT(listener.port(), 0) << "cannot set up the unanswered listener";

    const auto started = std::chrono::steady_clock::now();
    const HttpResponse response = http_send(get_request(listener.url() + "/", 1));

    EXPECT_EQ(response.failure, HttpFailure::cannot_connect) << response.error;
    // Got there by the connection time-out, not by a refusal.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << response.error;
}

TEST(HttpSend, TimeOutWhileConnectingAfterARedirectCannotConnect) {
    UnansweredListener listener;
    ASSERT_GT(listener.port(), 0) << "cannot set up the unanswered listener";
    LocalServer server;
    server.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(listener.url() + "/elsewhere");
    });
    server.start();

    const HttpResponse response = http_send(get_request(server.url() + "/", 1));

    EXPECT_EQ(response.failure, HttpFailure::cannot_connect) << response.error;
}

// The HTTPS test server needs cpp-httplib built with OpenSSL, which the Windows build leaves out
// (and Wine's Schannel does not check certificate chains, so trust could not be judged there).
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// An HTTPS server with a certificate made for the test and trusted by nobody.
class SelfSignedServer {
public:
    // False, with problem() saying why, when there is no server.
    bool start() {
        if (!_tls.valid()) return false;
        _tls.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{}", "application/json");
        });
        // Takes the head of an upload and then stops reading until the server is stopped.
        _tls.server().Post("/stalled", [this](const httplib::Request&, httplib::Response& response,
                                              const httplib::ContentReader&) {
            _release.wait();
            response.status = 500;
        });
        if (!_tls.start()) return false;
        cert = _tls.cert();
        port = _tls.port();
        return true;
    }
    ~SelfSignedServer() { _release.open(); }
    std::string url() const { return _tls.url() + "/"; }
    bool openssl_missing() const { return _tls.openssl_missing(); }
    const std::string& problem() const { return _tls.problem(); }

    std::string cert;
    int port = 0;

private:
    Gate _release;
    test::SecureServer _tls;  // stops before the gate goes
};

TEST(HttpSend, SelfSignedCertificateCannotConnect) {
    SelfSignedServer server;
    if (server.openssl_missing()) GTEST_SKIP() << server.problem();
    ASSERT_TRUE(server.start()) << server.problem();

    const HttpResponse response = http_send(get_request(server.url()));

    EXPECT_EQ(response.failure, HttpFailure::cannot_connect) << response.error;
    EXPECT_FALSE(response.error.empty());
}

// Over TLS too, an upload that the server stops reading ends as a time-out after a wait or two.
TEST(HttpSend, HttpsUploadTheServerStopsReadingEndsAsATimeOut) {
    SelfSignedServer server;
    if (server.openssl_missing()) GTEST_SKIP() << server.problem();
    ASSERT_TRUE(server.start()) << server.problem();
    constexpr int TIMEOUT_SECONDS = 1;
    HttpRequest request = get_request(server.url() + "stalled", TIMEOUT_SECONDS);
    request.method = "POST";
    request.body = std::string(8 * MEGABYTE, 'x');
    request.ca_file = server.cert;

    const auto started = std::chrono::steady_clock::now();
    const HttpResponse response = http_send(request);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(response.failure, HttpFailure::timed_out) << response.error;
    EXPECT_LE(took, std::chrono::seconds(3 * TIMEOUT_SECONDS + 1)) << response.error;
}

// Requests after one another reuse what libcurl kept from the ones before; the trust given
// to one request must not carry over to the next.
TEST(HttpSend, CertificateTrustedForOneRequestOnlyCountsForIt) {
    SelfSignedServer server;
    if (server.openssl_missing()) GTEST_SKIP() << server.problem();
    ASSERT_TRUE(server.start()) << server.problem();

    struct Step {
        const char* name;
        bool trusted;
        HttpFailure expected;
    };
    const std::vector<Step> steps = {
        {"trusted", true, HttpFailure::none},
        {"system store", false, HttpFailure::cannot_connect},
        {"trusted again", true, HttpFailure::none},
        {"system store again", false, HttpFailure::cannot_connect},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        HttpRequest request = get_request(server.url());
        if (step.trusted) request.ca_file = server.cert;
        HttpResponse response;
        std::thread([&] { response = http_send(request); }).join();
        EXPECT_EQ(response.failure, step.expected) << response.error;
    }
}
#else
TEST(HttpSend, SelfSignedCertificateCases) {
    GTEST_SKIP() << "no HTTPS test server in this build (cpp-httplib without OpenSSL)";
}
#endif

TEST(HttpSend, NothingOfOneRequestCarriesIntoTheNext) {
    Recorder recorder;
    LocalServer server;
    const auto record = [&](const httplib::Request& request, httplib::Response& response) {
        recorder.add(request);
        response.set_content("{}", "application/json");
    };
    server.server().Get("/.*", record);
    server.server().Post("/.*", record);
    server.start();

    struct Step {
        std::string method;
        std::string authorization;
        std::string body;
    };
    const std::vector<Step> steps = {
        {"POST", "Bearer first", "{\"a\": 1}"},
        {"GET", "", ""},
        {"GET", "Bearer third", ""},
        {"POST", "", "{}"},
        {"GET", "", ""},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        HttpRequest request = get_request(server.url() + "/" + std::to_string(i));
        request.method = steps[i].method;
        request.body = steps[i].body;
        if (!steps[i].authorization.empty()) {
            request.headers = {{"Authorization", steps[i].authorization}};
        }
        HttpResponse response;
        // Each from a thread of its own, as the status workers send them.
        std::thread([&] { response = http_send(request); }).join();
        ASSERT_TRUE(response.answered()) << i << ": " << response.error;
    }

    const auto received = recorder.all();
    ASSERT_EQ(received.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].target, "/" + std::to_string(i));
        EXPECT_EQ(received[i].method, steps[i].method);
        EXPECT_EQ(received[i].authorization, steps[i].authorization);
        EXPECT_EQ(received[i].body, steps[i].body);
        EXPECT_EQ(received[i].content_type, steps[i].method == "POST" ? "application/json" : "");
    }
}

// Reads up to the end of a request's head; enough for a GET.
bool read_request_head(SocketHandle socket) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto got = recv(socket, buffer, static_cast<int>(sizeof(buffer)), 0);
        if (got <= 0) return false;
        head.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

void set_receive_timeout(SocketHandle socket, int seconds) {
#ifdef _WIN32
    const DWORD timeout = static_cast<DWORD>(seconds) * 1000;
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
#else
    const timeval timeout{seconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
#endif
}

// Takes one connection, reads the head of its request, then takes in its body as told: not at
// all, or a byte at a time with a pause after each. Its receive buffer is kept as small as the
// OS allows, so the rest of the body waits on the client's side.
class ReluctantReader {
public:
    explicit ReluctantReader(std::chrono::microseconds byte_gap) : _byte_gap(byte_gap) {
        const int smallest = 1;
        setsockopt(_listener.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&smallest),
                   sizeof smallest);
        _port = _listener.bind_loopback();
        if (_port != 0 && listen(_listener.get(), 1) == 0) {
            _thread = std::thread([this] { _serve(); });
        }
    }
    ~ReluctantReader() {
        _done = true;
        if (_thread.joinable()) {
            if (!_accepted) Socket().connect_loopback(_port);  // lets accept return
            _thread.join();
        }
    }
    ReluctantReader(const ReluctantReader&) = delete;
    ReluctantReader& operator=(const ReluctantReader&) = delete;

    bool listening() const { return _thread.joinable(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }
    std::size_t body_bytes_read() const { return _read; }

private:
    void _serve() {
        const Socket connection(accept(_listener.get(), nullptr, nullptr));
        _accepted = true;
        if (_done || !read_request_head(connection.get())) return;
        set_receive_timeout(connection.get(), 1);
        while (!_done) {
            if (_byte_gap.count() == 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            char byte = 0;
            const auto got = recv(connection.get(), &byte, 1, 0);
            if (got == 0) return;  // the client gave up
            if (got > 0) ++_read;
            std::this_thread::sleep_for(_byte_gap);
        }
    }

    const std::chrono::microseconds _byte_gap;
    Socket _listener;
    int _port = 0;
    std::atomic<bool> _done{false};
    std::atomic<bool> _accepted{false};
    std::atomic<std::size_t> _read{0};
    std::thread _thread;
};

struct ReluctantCase {
    const char* name;
    std::chrono::microseconds byte_gap;  // 0: never reads the body
};

class UploadTheServerHardlyTakes : public ::testing::TestWithParam<ReluctantCase> {};

// A server that stops reading, or reads so slowly that some byte moves within every wait
// (here about a kilobyte a second against a two-second wait), ends the request as a time-out
// after a wait or two, long before the whole-request bound of an 8-MB body (over half an hour).
TEST_P(UploadTheServerHardlyTakes, EndsAsATimeOutWithinAFewWaits) {
    const ReluctantCase& c = GetParam();
    constexpr int TIMEOUT_SECONDS = 2;
    ReluctantReader server(c.byte_gap);
    ASSERT_TRUE(server.listening());
    HttpRequest request = get_request(server.url(), TIMEOUT_SECONDS);
    request.method = "POST";
    request.body = std::string(8 * 1024 * 1024, 'x');

    const auto started = std::chrono::steady_clock::now();
    const HttpResponse response = http_send(request);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(response.failure, HttpFailure::timed_out) << response.error;
    EXPECT_NE(response.error.find("Operation timed out"), std::string::npos) << response.error;
    RecordProperty(
        "gave_up_after_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty("body_bytes_read", std::to_string(server.body_bytes_read()));
    EXPECT_LE(took, std::chrono::seconds(3 * TIMEOUT_SECONDS + 1))
        << response.error << "; the server read " << server.body_bytes_read() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(HttpSend, UploadTheServerHardlyTakes,
                         ::testing::Values(ReluctantCase{"StopsReading", 0us},
                                           ReluctantCase{"ReadsAByteAtATime", 500us}),
                         [](const ::testing::TestParamInfo<ReluctantCase>& info) {
                             return std::string(info.param.name);
                         });

struct LargeAnswerCase {
    const char* name;
    int status;
    std::size_t bytes;  // of the answer's body
    std::size_t kept;
};

class LargeAnswer : public ::testing::TestWithParam<LargeAnswerCase> {};

// The callers read small JSON objects: of an answer far larger, the status and its first
// mebibyte count, and the transfer ends there rather than failing (a 2xx to an ingest means
// the result was saved; a failure would send it again).
TEST_P(LargeAnswer, CountsAsAnsweredWithItsStartKept) {
    const LargeAnswerCase& c = GetParam();
    std::string body(c.bytes, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
    LocalServer server;
    server.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.status = c.status;
        response.set_content(body, "application/json");
    });
    server.start();

    const HttpResponse response = http_send(get_request(server.url() + "/", 2));

    ASSERT_TRUE(response.answered()) << response.error;
    EXPECT_EQ(response.status, c.status);
    ASSERT_EQ(response.body.size(), c.kept);
    EXPECT_TRUE(response.body == body.substr(0, c.kept)) << "the kept part differs";
}

INSTANTIATE_TEST_SUITE_P(
    HttpSend, LargeAnswer,
    ::testing::Values(LargeAnswerCase{"OkFarAboveTheCap", 200, 16 * MEGABYTE, MEGABYTE},
                      LargeAnswerCase{"ServerErrorFarAboveTheCap", 503, 16 * MEGABYTE, MEGABYTE},
                      LargeAnswerCase{"OkJustAboveTheCap", 200, MEGABYTE + 1, MEGABYTE},
                      LargeAnswerCase{"OkExactlyTheCapIsWhole", 200, MEGABYTE, MEGABYTE}),
    [](const ::testing::TestParamInfo<LargeAnswerCase>& info) {
        return std::string(info.param.name);
    });

// A kept connection would hold one of the server's workers (and a test server's shutdown)
// until the server's keep-alive runs out; the idle traffic's gaps outlast most of those anyway.
TEST(HttpSend, EachRequestClosesItsConnection) {
    Socket listener;
    const int port = listener.bind_loopback();
    ASSERT_GT(port, 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    std::atomic<long long> after_answer{-2};  // what reading returned once the answer was out
    std::thread server([&] {
        Socket connection(accept(listener.get(), nullptr, nullptr));
        if (!read_request_head(connection.get())) return;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        send(connection.get(), answer.data(), static_cast<int>(answer.size()), 0);
        set_receive_timeout(connection.get(), 5);
        char byte = 0;
        after_answer = recv(connection.get(), &byte, 1, 0);
    });

    const HttpResponse response =
        http_send(get_request("http://127.0.0.1:" + std::to_string(port) + "/"));
    if (!response.answered()) Socket().connect_loopback(port);  // lets the server thread end
    server.join();

    ASSERT_TRUE(response.answered()) << response.error;
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(after_answer, 0) << "the connection stayed open after the answer";
}

TEST(HttpSend, RedirectIsFollowedAndTheFinalStatusCounts) {
    Recorder recorder;
    LocalServer server;
    server.server().Get("/start", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/final");
    });
    server.server().Get("/final",
                        [&](const httplib::Request& request, httplib::Response& response) {
                            recorder.add(request);
                            response.status = 201;
                            response.set_content("done", "text/plain");
                        });
    server.start();

    const HttpResponse response = http_send(get_request(server.url() + "/start"));

    ASSERT_TRUE(response.answered()) << response.error;
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "done");
    EXPECT_EQ(recorder.all().size(), 1u);
}

// A server that moved (http to https, say) answers 301 or 302; turning the POST into a body-less
// GET would get the result rejected and dropped. Only 303 asks for a GET.
TEST(HttpSend, PostKeepsItsBodyAcrossRedirectsExceptSeeOther) {
    for (const int status : {301, 302, 307, 308, 303}) {
        SCOPED_TRACE(status);
        Recorder recorder;
        LocalServer server;
        server.server().Post("/ingest/race",
                             [&](const httplib::Request&, httplib::Response& response) {
                                 response.set_redirect("/moved/ingest/race", status);
                             });
        const auto record = [&](const httplib::Request& request, httplib::Response& response) {
            recorder.add(request);
            response.set_content("{}", "application/json");
        };
        server.server().Post("/moved/ingest/race", record);
        server.server().Get("/moved/ingest/race", record);
        server.start();

        const HttpResponse response =
            http_post_json(server.url() + "/ingest/race", "{\"csv_content\": \"a\"}", 2);

        ASSERT_TRUE(response.answered()) << response.error;
        const auto received = recorder.all();
        ASSERT_EQ(received.size(), 1u);
        if (status == 303) {
            EXPECT_EQ(received[0].method, "GET");
        } else {
            EXPECT_EQ(received[0].method, "POST");
            EXPECT_EQ(received[0].body, "{\"csv_content\": \"a\"}");
        }
    }
}

TEST(HttpSend, OnlyHttpAndHttpsAreEverUsed) {
    TempDir dir;
    test::write_bytes(dir / "secret.txt", "top secret");
    const std::string file_url = "file://" + (dir / "secret.txt").generic_string();
    LocalServer server;
    server.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(file_url);
    });
    server.start();

    for (const std::string& url : {file_url, server.url() + "/"}) {
        SCOPED_TRACE(url);
        const HttpResponse response = http_send(get_request(url));
        EXPECT_EQ(response.failure, HttpFailure::other) << response.error;
        EXPECT_EQ(response.body.find("secret"), std::string::npos);
    }
}

TEST(HttpSend, MalformedAddressIsOtherFailure) {
    for (const std::string& url : std::vector<std::string>{
             "", "not a url", "ftp://127.0.0.1/", std::string("http://127.0.0.1\0/x", 19)}) {
        SCOPED_TRACE(url);
        const HttpResponse response = http_send(get_request(url));
        EXPECT_EQ(response.failure, HttpFailure::other);
        EXPECT_FALSE(response.error.empty());
    }
}

TEST(StripTrailingSlashes, RemovesEverySlashAtTheEndOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://velmora.example", "https://velmora.example"},
        {"https://velmora.example/", "https://velmora.example"},
        {"https://velmora.example//", "https://velmora.example"},
        {"https://velmora.example/api///", "https://velmora.example/api"},
        {"///", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(strip_trailing_slashes(input), expected) << input;
    }
}

TEST(EncodePathSegment, KeepsOnlyUnreservedCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Streamer_01-x.y~z", "Streamer_01-x.y~z"},
        {"a/b?c#d", "a%2Fb%3Fc%23d"},
        {"100% sure", "100%25%20sure"},
        {"zo\xC3\xAB", "zo%C3%AB"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xFF", "%FF"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(encode_path_segment(input), expected) << input;
    }
}

}  // namespace
}  // namespace velmora
