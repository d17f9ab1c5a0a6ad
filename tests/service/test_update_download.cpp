/*
 * Runs download_update against real servers on the loopback address and looks at two things: the
 * result it returns and what it leaves in the target folder. DownloadServers offers one route for
 * each way a download can go, request_for points a request at a route, and the tables pair routes
 * with the reason expected. Routes are registered before their server starts, and the bytes served
 * are compared with PROGRAM afterwards. Further tests cover leftovers of earlier downloads, a
 * blocked final name, the address rules, https, and servers that stall or trickle.
 */
#include "service/update_download.hpp"

#include "support/gate.hpp"
#include "support/local_server.hpp"
#include "support/secure_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Gate;
using test::LocalServer;
using test::TempDir;

// An installer-like file: starts as a Windows program does, with every byte value in it.
std::string program_bytes(std::size_t size) {
    std::string bytes = "MZ";
    // 7 has no factor in common with 256, so any 256 neighbouring values of i give each byte value
    // once: i = 2 gives 14, i = 37 gives 259 % 256 = 3, i = 256 gives 0. Zero bytes and line ends
    // are among them, so a file saved as text or cut at a null would not compare equal. The result
    // has at least the two letters of "MZ", even for a smaller size.
    for (std::size_t i = 2; i < size; ++i) bytes += static_cast<char>(i * 7 % 256);
    return bytes;
}

// 65,536 bytes, built once. Being at namespace scope, it can be used by the route handlers without
// a capture and outlives every server in these tests.
const std::string PROGRAM = program_bytes(64 * 1024);
constexpr std::uint64_t SMALL_LIMIT = 1000;

// A folder that does not exist gives an empty list, not an exception, so a download that failed
// before making its folder also counts as leaving nothing. The order is whatever the file system
// returns; a caller expecting several names has to sort.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The download page and whatever can go wrong with it, on 127.0.0.1; a second server stands
// for another plain-http host.
class DownloadServers {
public:
    // The routes are in place before either server starts, so no request meets a half-filled
    // table. Handlers that need a port or an address ask for it when a request arrives, by which
    // time both servers are running.
    DownloadServers() {
        auto& s = main.server();
        s.Get("/exe", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(PROGRAM, "application/octet-stream");
        });
        s.Get("/exact-limit", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(program_bytes(SMALL_LIMIT), "application/octet-stream");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("not found", "text/plain");
        });
        s.Get("/page", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<!doctype html><html><body>Download</body></html>",
                                 "text/html; charset=utf-8");
        });
        s.Get("/zip", [](const httplib::Request&, httplib::Response& response) {
            // Sent with the same content type as the real program, so only the first bytes, "PK"
            // where "MZ" belongs, can give it away.
            response.set_content("PK\x03\x04 not a program", "application/octet-stream");
        });
        s.Get("/announced-too-large", [](const httplib::Request&, httplib::Response& response) {
            // 1001 bytes, one more than allowed, and announced as such in Content-Length: the
            // counterpart of /exact-limit, which must still land.
            response.set_content(program_bytes(SMALL_LIMIT + 1), "application/octet-stream");
        });
        // No Content-Length: only the bytes themselves tell the size.
        s.Get("/streamed-too-large", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                    // Parts of 500 bytes go out at offsets 0 to 4000, nine in all or 4500 bytes,
                    // before the stream would end properly. The limit of 1000 is passed with the
                    // third part, so the client has to stop by counting what has arrived.
                    if (offset > 4 * SMALL_LIMIT) {
                        sink.done();
                        return true;
                    }
                    const std::string part = program_bytes(SMALL_LIMIT / 2);
                    return sink.write(part.data(), part.size());
                });
        });
        // Announces more than it sends, then closes the connection.
        s.Get("/dropped", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(PROGRAM.size(), "application/octet-stream",
                                          [](size_t offset, size_t, httplib::DataSink& sink) {
                                              // The first call sends 100 bytes of the 65,536
                                              // announced; the next comes with offset 100 and
                                              // returns false, which makes httplib give up the
                                              // response.
                                              return offset == 0 && sink.write(PROGRAM.data(), 100);
                                          });
        });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(PROGRAM.size(), "application/octet-stream",
                                          [](size_t offset, size_t, httplib::DataSink& sink) {
                                              // 64 pieces with a pause before each make the whole
                                              // file take over three seconds, which leaves time to
                                              // cancel while it is still moving.
                                              std::this_thread::sleep_for(50ms);
                                              const size_t size =
                                                  std::min<size_t>(1024, PROGRAM.size() - offset);
                                              return sink.write(PROGRAM.data() + offset, size);
                                          });
        });
        s.Get("/redirect-within", [](const httplib::Request&, httplib::Response& response) {
            // First of two hops, each with a relative target: this one is a path from the root,
            // and the next, "../exe" seen from /moved/exe, comes out as /exe. The second also uses
            // status 301 in place of the default.
            response.set_redirect("/moved/exe");
        });
        s.Get("/moved/exe", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("../exe", 301);
        });
        s.Get("/redirect-other-port", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(other.url() + "/exe");
        });
        s.Get("/redirect-other-name", [this](const httplib::Request&, httplib::Response& response) {
            // Leads back to this very server and port under another name. It must be refused all
            // the same, so the host counts as it is written and not by where it leads.
            response.set_redirect("http://localhost:" + std::to_string(main.port()) + "/exe");
        });
        // Followed, as https is: nothing listens there, so nothing answers.
        s.Get("/redirect-https", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("https://127.0.0.1:1/exe");
        });
        s.Get("/redirect-ftp", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("ftp://127.0.0.1/exe");
        });
        s.Get("/loop", [](const httplib::Request&, httplib::Response& response) {
            // Redirects to itself without end, so only the client's own bound on redirects
            // finishes the download.
            response.set_redirect("/loop");
        });
        other.server().Get("/exe", [this](const httplib::Request&, httplib::Response& response) {
            // Counted before answering, so a test can tell that a forbidden address was not even
            // contacted, which the refusal reason alone would not show.
            ++other_requests;
            response.set_content(PROGRAM, "application/octet-stream");
        });
        main.start();
        other.start();
    }

    LocalServer main;
    LocalServer other;
    // Atomic because a server thread raises it while the test's thread reads it.
    std::atomic<int> other_requests{0};
};

// Makes the server the league's own as well as the source of the file, which is what permits plain
// http here. Tests of the address rules overwrite server_address afterwards. Limits that are not
// set here keep their defaults.
UpdateDownloadRequest request_for(const LocalServer& server, const std::string& path,
                                  const fs::path& folder) {
    UpdateDownloadRequest request;
    request.server_address = server.url();
    request.url = server.url() + path;
    request.folder = folder;
    request.timeout_seconds = 5;
    return request;
}

struct DownloadCase {
    const char* name;
    const char* path;
    std::uint64_t max_bytes;
    // True makes the progress callback return false from its first call on.
    bool cancel;
    const char* reason;  // empty: the download lands
};

class Download : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(Download, LandsWholeOrLeavesNothing) {
    const DownloadCase& c = GetParam();
    DownloadServers servers;
    TempDir temp;
    const fs::path folder = temp / "updates" / "new";  // made by the download
    UpdateDownloadRequest request = request_for(servers.main, c.path, folder);
    request.max_bytes = c.max_bytes;
    std::uint64_t last_received = 0;
    std::uint64_t last_total = 0;

    // The callback's return value decides whether the download goes on. It also keeps the latest
    // figures, so that after a success the last report can be compared with the full size.
    const UpdateDownload result =
        download_update(request, [&](std::uint64_t received, std::uint64_t total) {
            last_received = received;
            last_total = total;
            return !c.cancel;
        });

    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.cancelled, c.cancel);
    if (std::string(c.reason).empty()) {
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.file.parent_path(), folder);
        EXPECT_EQ(result.file.extension(), ".exe");
        // Among the rows that land, only /exact-limit uses the small limit, so the limit tells
        // which body was served.
        const std::string expected =
            c.max_bytes == SMALL_LIMIT ? program_bytes(SMALL_LIMIT) : PROGRAM;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings, up to 64
        // KiB each, on a mismatch.
        EXPECT_TRUE(test::read_or_empty(result.file) == expected) << "not the bytes served";
        EXPECT_EQ(last_received, expected.size());
        EXPECT_EQ(last_total, expected.size());
        // The temporary file became the program: nothing else is left.
        EXPECT_EQ(folder_entries(folder),
                  std::vector<std::string>{result.file.filename().string()});
    } else {
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.file.empty());
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{});
    }
    // Holds for the row that redirects to the other port too: the target must be judged before it
    // is contacted, not after.
    EXPECT_EQ(servers.other_requests, 0);
}

// 209,715,200 bytes, far above the size of PROGRAM, so the limit plays no part in the rows that
// use it.
constexpr std::uint64_t LIMIT = 200ull * 1024 * 1024;

// Both oversized rows expect the same words, whether the size was announced or counted. The https
// row expects "no answer from the server", which shows that the redirect was accepted and tried; a
// refused one would give the "not https" reason.
INSTANTIATE_TEST_SUITE_P(
    UpdateDownload, Download,
    ::testing::Values(
        DownloadCase{"Lands", "/exe", LIMIT, false, ""},
        DownloadCase{"LandsAtExactlyTheLimit", "/exact-limit", SMALL_LIMIT, false, ""},
        DownloadCase{"RedirectWithinThePlainServerIsFollowed", "/redirect-within", LIMIT, false,
                     ""},
        DownloadCase{"ErrorStatus", "/missing", LIMIT, false,
                     "the server answered with status 404"},
        DownloadCase{"WebPage", "/page", LIMIT, false,
                     "the server sent a web page instead of the program"},
        DownloadCase{"NotAProgram", "/zip", LIMIT, false, "the download is not a Windows program"},
        DownloadCase{"TooLargeByItsContentLength", "/announced-too-large", SMALL_LIMIT, false,
                     "the download is larger than 1000 bytes"},
        DownloadCase{"TooLargeAsItArrives", "/streamed-too-large", SMALL_LIMIT, false,
                     "the download is larger than 1000 bytes"},
        DownloadCase{"DroppedInTheMiddle", "/dropped", LIMIT, false, "the download was cut short"},
        DownloadCase{"RedirectToAnotherPlainPort", "/redirect-other-port", LIMIT, false,
                     "the download was redirected to an address that is not https"},
        DownloadCase{"RedirectToAnotherPlainHostName", "/redirect-other-name", LIMIT, false,
                     "the download was redirected to an address that is not https"},
        DownloadCase{"RedirectToAnotherProtocol", "/redirect-ftp", LIMIT, false,
                     "the download was redirected to an address that is not https"},
        DownloadCase{"RedirectToHttpsIsFollowed", "/redirect-https", LIMIT, false,
                     "no answer from the server"},
        DownloadCase{"RedirectLoop", "/loop", LIMIT, false,
                     "the download was redirected too many times"},
        DownloadCase{"CancelledWhileItMoves", "/slow", LIMIT, true, "cancelled"}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) {
        return std::string(info.param.name);
    });

// A program killed mid-download leaves its partial file, an earlier update its installer; the
// next download clears them, and only them.
TEST(UpdateDownload, FilesOfEarlierDownloadsAreCleared) {
    DownloadServers servers;
    TempDir temp;
    // Two leftovers that follow the download's own naming, then two files that do not. setup.exe
    // shows that the .exe ending alone must not be enough for removal.
    test::write_bytes(temp / "download-0123456789abcdef.part", "half a program");
    test::write_bytes(temp / "download-fedcba9876543210.exe", "MZ an earlier installer");
    test::write_bytes(temp / "notes.txt", "kept");
    test::write_bytes(temp / "setup.exe", "MZ kept");
    std::vector<std::string> expected = {"notes.txt", "setup.exe"};
#ifdef _WIN32
    // An installer still running is in use: it stays, and the download goes on.
    const fs::path running = temp / "download-0000000000000001.exe";
    test::write_bytes(running, "MZ a running installer");
    // Opened without FILE_SHARE_DELETE, so Windows refuses to delete the file while this handle is
    // open, much as it would for a program that is running.
    HANDLE held = CreateFileW(running.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    expected.push_back(running.filename().string());
#endif
    const UpdateDownload result = download_update(request_for(servers.main, "/exe", temp.path()));
#ifdef _WIN32
    // Closed before the assertion below, which would return early on failure and leave the file
    // locked when the temporary folder is to be removed.
    CloseHandle(held);
#endif
    ASSERT_TRUE(result.ok) << result.reason;
    // The new file's name is not known beforehand, so it is taken from the result.
    expected.push_back(result.file.filename().string());
    std::vector<std::string> left = folder_entries(temp.path());
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// Something that holds the final name for a moment (a virus scanner, say) costs the download
// nothing; one that holds it past the retries leaves nothing behind. A folder stands in the way.
TEST(UpdateDownload, TheFinishedFileIsSavedOnceItsNameIsFree) {
    const struct {
        const char* name;
        bool freed;  // the way is cleared while the rename is still tried
        // How long saving may be retried, not a fixed delay. In the first row the way is clear
        // after about 200 ms of the 60 s allowed; in the second, 100 ms run out with the folder
        // still there.
        std::chrono::milliseconds retry;
        const char* reason;
    } rows[] = {
        {"freed in time", true, 60s, ""},
        {"never freed", false, 100ms, "the download could not be saved"},
    };
    DownloadServers servers;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir temp;
        UpdateDownloadRequest request = request_for(servers.main, "/exe", temp.path());
        request.save_retry = row.retry;
        // Both live outside the callback because they are needed after the download: the path to
        // compare or clean up, the thread to join.
        fs::path blocker;
        std::thread clearer;
        const UpdateDownload result =
            download_update(request, [&](std::uint64_t received, std::uint64_t total) {
                // The last call, once the whole file is in: block the name it is about to take.
                if (total == 0 || received < total || !blocker.empty()) return true;
                // The name is not known in advance, but the partial file is already in the folder
                // and differs from the final one only in its extension. The comparison of
                // result.file with blocker further down confirms this.
                for (const std::string& name : folder_entries(temp.path())) {
                    if (name.ends_with(".part"))
                        blocker = temp.path() / fs::path(name).replace_extension(".exe");
                }
                // One call makes the blocker and a folder inside it. Not being empty, the blocker
                // cannot be cleared by a plain remove either; it takes remove_all.
                fs::create_directories(blocker / "in the way");
                if (row.freed) {
                    // Clearing has to happen on another thread, since the rename is tried only
                    // after this callback has returned. The path is captured by copy, so the
                    // thread shares no variable with the test.
                    clearer = std::thread([blocker] {
                        std::this_thread::sleep_for(200ms);
                        // An exception leaving the thread would end the whole test program, so a
                        // failed removal is swallowed here and shows up as a failed download.
                        std::error_code ignored;
                        fs::remove_all(blocker, ignored);
                    });
                }
                return true;
            });
        // Joined before the assertion that may return early: destroying a std::thread that is
        // still joinable terminates the program. In the row that is never freed no thread was
        // started.
        if (clearer.joinable()) clearer.join();
        // Makes sure the callback really saw the finished file and blocked its name; otherwise the
        // first row would pass without having tested a thing.
        ASSERT_FALSE(blocker.empty());
        EXPECT_EQ(result.reason, row.reason);
        EXPECT_EQ(result.ok, std::string(row.reason).empty());
        if (result.ok) {
            EXPECT_EQ(result.file, blocker);
            EXPECT_TRUE(test::read_or_empty(result.file) == PROGRAM);
        } else {
            // The test's own obstacle goes first, so whatever is still listed afterwards was left
            // by the download, such as its partial file.
            fs::remove_all(blocker);
            EXPECT_EQ(folder_entries(temp.path()), std::vector<std::string>{});
        }
    }
}

TEST(UpdateDownload, NoServerIsNoAnswer) {
    TempDir temp;
    UpdateDownloadRequest request;
    // Nothing is expected to listen on port 1, so the connection fails at once or, at the latest,
    // when the two seconds are over.
    request.server_address = "http://127.0.0.1:1";
    request.url = request.server_address + "/companion/download/exe";
    request.folder = temp.path();
    request.timeout_seconds = 2;
    const UpdateDownload result = download_update(request);
    EXPECT_EQ(result.reason, "no answer from the server");
    EXPECT_EQ(folder_entries(temp.path()), std::vector<std::string>{});
}

// The first address follows the same rule as a redirect: plain http only on the server's own.
TEST(UpdateDownload, PlainAddressOffTheServerIsRefusedBeforeAnyRequest) {
    DownloadServers servers;
    TempDir temp;
    UpdateDownloadRequest request = request_for(servers.other, "/exe", temp.path());
    // The file's address now belongs to a different host than the league's. That server is running
    // and would answer, so the count of zero below means it was not asked.
    request.server_address = "https://velmora.example";
    const UpdateDownload result = download_update(request);
    EXPECT_EQ(result.reason, "the download address is not https");
    EXPECT_EQ(servers.other_requests, 0);
}

// One click needs https, or plain http on this machine: the dev league.
TEST(UpdateDownload, OneClickOnlyFromHttpsOrThisMachine) {
    const struct {
        const char* address;
        bool allowed;
    } rows[] = {
        {"https://velmora.example", true},
        {"HTTPS://velmora.example:8443/league/", true},
        {"https://127.0.0.1:8443", true},
        {"http://127.0.0.1:8000", true},
        {"http://localhost:8000/", true},
        {"http://LOCALHOST", true},
        {"http://[::1]:8000", true},
        {"http://velmora.example", false},
        {"http://192.168.1.20:8000", false},
        {"http://127.0.0.1.velmora.example", false},
        {"http://localhost.velmora.example", false},
        {"http://localhost@velmora.example", false},
        {"http://127.0.0.1@velmora.example:8000", false},
        {"ftp://127.0.0.1", false},
        {"velmora.example", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(one_click_allowed(row.address), row.allowed);
    }
}

// A plain-http league off this machine gets no request for the file at all.
TEST(UpdateDownload, PlainLeagueElsewhereIsRefusedBeforeAnyRequest) {
    DownloadServers servers;
    TempDir temp;
    UpdateDownloadRequest request = request_for(servers.other, "/exe", temp.path());
    // Both addresses name the same host, so the rule about the server's own address would let the
    // file through. What must stop it is that the league itself is plain http and not on this
    // machine.
    request.server_address = "http://velmora.example";
    request.url = "http://velmora.example/companion/download/exe";
    const UpdateDownload result = download_update(request);
    EXPECT_EQ(result.reason, "the league's address is not https");
    EXPECT_EQ(folder_entries(temp.path()), std::vector<std::string>{});
}

// Over https with a certificate trusted for the test: an http download page may send the
// download on to https, and an https one never back to plain http.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
TEST(UpdateDownload, HttpsOnlyOnceOnHttps) {
    test::SecureServer secure;
    // Without openssl there is no certificate to serve, which is a gap in the machine and skips
    // the test; any other problem fails it on the next line.
    if (secure.openssl_missing()) GTEST_SKIP() << secure.problem();
    ASSERT_TRUE(secure.valid()) << secure.problem();
    // Filled in further down, once the plain server has its port. The handler holds a reference
    // and reads it only when a request comes, so it has to be set before the first download.
    std::string plain_target;
    secure.server().Get("/exe", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(PROGRAM, "application/octet-stream");
    });
    secure.server().Get("/to-plain", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(plain_target);
    });
    ASSERT_TRUE(secure.start()) << secure.problem();
    LocalServer plain;
    plain.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(secure.url() + "/exe");
    });
    plain.server().Get("/exe", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(PROGRAM, "application/octet-stream");
    });
    plain.start();
    plain_target = plain.url() + "/exe";

    struct Step {
        const char* name;
        std::string server_address;
        std::string url;
        const char* reason;
    };
    const std::vector<Step> steps = {
        {"plain server on to https", plain.url(), plain.url() + "/to-https", ""},
        {"https server back to plain http", secure.url(), secure.url() + "/to-plain",
         "the download was redirected to an address that is not https"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        TempDir temp;
        UpdateDownloadRequest request;
        request.server_address = step.server_address;
        request.url = step.url;
        request.folder = temp.path();
        // Set for both steps, so the handshake succeeds and the second refusal is about the
        // redirect, not about an unknown certificate.
        request.ca_file = secure.cert();
        const UpdateDownload result = download_update(request);
        EXPECT_EQ(result.reason, step.reason);
        if (result.ok) {
            EXPECT_TRUE(test::read_or_empty(result.file) == PROGRAM);
        }
    }
}
#endif

// A server that stops sending ends the download after the wait, the time-out injected short.
struct StallCase {
    const char* name;
    bool send_headers;  // false: accepts the request and never answers
    const char* reason;
};

class StalledDownload : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledDownload, EndsAfterTheWaitAndLeavesNothing) {
    const StallCase& c = GetParam();
    // Declared before the server, so it outlives the server whose handlers wait on it.
    Gate gate;
    LocalServer server;
    server.server().Get("/exe", [&](const httplib::Request&, httplib::Response& response) {
        if (!c.send_headers) {
            gate.wait();
            return;
        }
        response.set_content_provider(PROGRAM.size(), "application/octet-stream",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          // Ten bytes start the download, then nothing follows
                                          // although 65,536 were announced. The connection stays
                                          // open, so the client has to notice the silence itself,
                                          // unlike with /dropped, where the server hangs up.
                                          if (offset == 0) return sink.write(PROGRAM.data(), 10);
                                          gate.wait();
                                          return false;
                                      });
    });
    server.start();
    TempDir temp;
    UpdateDownloadRequest request = request_for(server, "/exe", temp.path());
    request.timeout_seconds = 1;

    const auto started = std::chrono::steady_clock::now();
    const UpdateDownload result = download_update(request);
    const auto took = std::chrono::steady_clock::now() - started;
    // Lets the waiting handler return, so that the server can shut down at the end of the scope.
    // It comes after the time was taken, so the download had to end while the server was still
    // silent.
    gate.open();

    EXPECT_EQ(result.reason, c.reason);
    EXPECT_LT(took, 10s);  // generous: only that it ends, not how fast
    EXPECT_EQ(folder_entries(temp.path()), std::vector<std::string>{});
}

// The reason depends on how far the server got: silence before the headers counts as no answer,
// silence after them as a stopped download, with the injected wait named in the text.
INSTANTIATE_TEST_SUITE_P(
    UpdateDownload, StalledDownload,
    ::testing::Values(StallCase{"BeforeTheAnswer", false, "no answer from the server"},
                      StallCase{"InTheMiddleOfTheFile", true, "the download stopped for 1 second"}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// A server that keeps sending, slowly, is ended by the overall bound.
TEST(UpdateDownload, TricklingDownloadEndsAtTheOverallBound) {
    Gate gate;
    LocalServer server;
    server.server().Get("/exe", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(PROGRAM.size(), "application/octet-stream",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          // One byte every 100 ms never leaves a gap near the 5
                                          // seconds of silence that request_for allows, while the
                                          // whole file would take 65,536 * 0.1 s, or about 109
                                          // minutes. Only a bound on the total time can end this.
                                          std::this_thread::sleep_for(100ms);
                                          return sink.write(PROGRAM.data() + offset, 1);
                                      });
    });
    server.start();
    TempDir temp;
    UpdateDownloadRequest request = request_for(server, "/exe", temp.path());
    // Reached after roughly ten bytes. The expected text has the singular "second", so the wording
    // follows the number.
    request.overall_seconds = 1;

    const UpdateDownload result = download_update(request);

    EXPECT_EQ(result.reason, "the download took longer than 1 second");
    EXPECT_EQ(folder_entries(temp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora
