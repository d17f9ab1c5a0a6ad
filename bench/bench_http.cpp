// CPU time the HTTP client spends per request, against servers on 127.0.0.1 that run in a
// child process (Linux: fork, getrusage), so only the client's own work is counted:
//   - GET and POST, each from one thread and each from a fresh thread per request, as the
//     watcher's heartbeat and the short-lived status workers send them;
//   - against servers that would keep a connection open as long as the client wants;
//   - plain HTTP and HTTPS (a self-signed certificate made with the openssl command, trusted
//     through a CA file that also holds the system's bundle, so that loading it costs what
//     loading the system's store costs; skipped without the command);
//   - by host name where this machine's name resolves to 127.0.0.1.
// With each scheme, the idle traffic's cost per hour: a heartbeat POST and a chat-status GET on
// a fresh thread every 30 s. And the wall time of an 8 MB ingest POST to a server that reads
// 16 KB every 50 ms (a large result over an uplink that the stream already fills), with the
// ingest's time-out. Arguments: a part of the names of the figures to run, and the
// requests per figure (to profile one case, say).

#include "service/http_client.hpp"
#include "support/slow_reader.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

int requests = 200;
int failed_figures = 0;
constexpr int WARM_UP = 5;
constexpr int IDLE_REQUESTS_PER_HOUR = 3600 / 30;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Folder {
    fs::path path =
        fs::temp_directory_path() / ("velmora-bench-http-" + std::to_string(::getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

bool make_certificate(const fs::path& cert, const fs::path& key) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout \"" +
        key.string() + "\" -out \"" + cert.string() + "\" >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The system's bundle, where there is one, followed by the test certificate.
bool make_ca_file(const fs::path& ca_file, const fs::path& cert) {
    std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
    for (const fs::path& part : {fs::path("/etc/ssl/certs/ca-certificates.crt"), cert}) {
        std::ifstream in(part, std::ios::binary);
        if (in) out << in.rdbuf() << "\n";
    }
    return static_cast<bool>(out);
}

void add_routes(httplib::Server& server) {
    server.Get("/ingest/ping/.*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\"chat_connected\": true, \"last_seen_seconds\": 4}",
                             "application/json");
    });
    server.Post("/ingest/ping", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\"ok\": true}", "application/json");
    });
}

// Ports of the child's servers, which keep connections open as long as a client wants.
struct Ports {
    int http = 0;
    int https = 0;
};

[[noreturn]] void serve(int pipe_out, const fs::path& cert, const fs::path& key, bool tls) {
    httplib::Server plain;
    std::unique_ptr<httplib::SSLServer> secure;
    if (tls) secure = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    Ports ports;
    std::vector<std::thread> threads;
    for (httplib::Server* server : {&plain, static_cast<httplib::Server*>(secure.get())}) {
        if (server == nullptr) continue;
        server->set_keep_alive_max_count(100000);
        server->set_keep_alive_timeout(600);
        // As servers in front of web services do: no wait for an ACK before the body.
        server->set_tcp_nodelay(true);
        add_routes(*server);
        if (server == &plain) {
            static velmora::test::SlowReader slow_reader;
            velmora::test::SlowReader::keep_receive_buffer_small(*server);
            slow_reader.add_route(*server, "/ingest/race");
        }
        (server == &plain ? ports.http : ports.https) = server->bind_to_any_port("127.0.0.1");
        threads.emplace_back([server] { server->listen_after_bind(); });
    }
    if (write(pipe_out, &ports, sizeof(ports)) != static_cast<ssize_t>(sizeof(ports))) _exit(1);
    for (;;) pause();
}

struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Figures {
    double cpu_us = 0;
    double wall_us = 0;
    int failures = 0;
};

// A request that is meant to fail counts as a failure when it gets an answer.
Figures measure(const HttpRequest& request, bool fresh_thread, bool meant_to_fail = false) {
    int failures = 0;
    const auto send = [&] {
        const HttpResponse response = http_send(request);
        const bool answered = response.answered() && response.status == 200;
        if (answered == meant_to_fail) {
            if (failures++ == 0) std::fprintf(stderr, "failed: %s\n", response.error.c_str());
        }
    };
    const auto once = [&] {
        if (fresh_thread) {
            std::thread(send).join();
        } else {
            send();
        }
    };
    for (int i = 0; i < WARM_UP; ++i) once();
    failures = 0;
    const double cpu_start = cpu_seconds();
    const auto wall_start = Clock::now();
    for (int i = 0; i < requests; ++i) once();
    const std::chrono::duration<double, std::micro> wall = Clock::now() - wall_start;
    return {(cpu_seconds() - cpu_start) * 1e6 / requests, wall.count() / requests, failures};
}

HttpRequest request_for(bool post, const std::string& base, const std::string& ca_file) {
    HttpRequest request;
    request.method = post ? "POST" : "GET";
    request.url = base + (post ? "/ingest/ping" : "/ingest/ping/some_streamer");
    if (post) request.body = "{\"streamer\":\"some_streamer\",\"version\":\"0.5.6.0\"}";
    request.timeout_seconds = 5;
    request.ca_file = ca_file;
    return request;
}

// This machine's name, where it resolves (as the system resolver sees it) to 127.0.0.1.
std::string loopback_host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
    bool loopback_only = found != nullptr;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (entry->ai_family != AF_INET || ntohl(ipv4->sin_addr.s_addr) != INADDR_LOOPBACK) {
            loopback_only = false;
        }
    }
    freeaddrinfo(found);
    return loopback_only ? std::string(name) : std::string();
}

void print(const std::string& name, const Figures& figures) {
    std::printf("%s_cpu: %.1f us/request\n", name.c_str(), figures.cpu_us);
    std::printf("%s_wall: %.1f us/request\n", name.c_str(), figures.wall_us);
    if (figures.failures > 0) {
        std::printf("%s_failures: %d requests\n", name.c_str(), figures.failures);
        ++failed_figures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (argc > 2) requests = std::max(1, std::atoi(argv[2]));
    const auto wanted = [&](const std::string& name) {
        return name.find(only) != std::string::npos;
    };
    const Folder folder;
    const fs::path cert = folder.path / "cert.pem";
    const fs::path key = folder.path / "key.pem";
    const fs::path ca_file = folder.path / "ca.pem";
    const bool tls = make_certificate(cert, key) && make_ca_file(ca_file, cert);

    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return 1;
    Child child;
    child.pid = fork();
    if (child.pid < 0) return 1;
    if (child.pid == 0) {
        close(pipe_ends[0]);
        serve(pipe_ends[1], cert, key, tls);
    }
    close(pipe_ends[1]);
    Ports ports;
    if (read(pipe_ends[0], &ports, sizeof(ports)) != static_cast<ssize_t>(sizeof(ports)) ||
        ports.http <= 0) {
        std::fprintf(stderr, "the servers did not start\n");
        return 1;
    }
    close(pipe_ends[0]);

    std::printf("requests_per_figure: %d requests\n", requests);
    struct Scheme {
        std::string name;
        int port;
        std::string ca_file;
    };
    std::vector<Scheme> schemes = {{"http", ports.http, ""}};
    if (tls && ports.https > 0) {
        schemes.push_back({"https", ports.https, ca_file.string()});
    } else {
        std::fprintf(stderr, "no TLS figures: the openssl command or TLS server failed\n");
    }

    for (const Scheme& scheme : schemes) {
        const std::string base = scheme.name + "://127.0.0.1:" + std::to_string(scheme.port);
        double idle_us = 0;
        int idle_parts = 0;
        for (const bool post : {false, true}) {
            for (const bool fresh : {false, true}) {
                const std::string name = scheme.name + (post ? "_post" : "_get") +
                                         (fresh ? "_fresh_thread" : "_same_thread");
                if (!wanted(name)) continue;
                const Figures figures = measure(request_for(post, base, scheme.ca_file), fresh);
                print(name, figures);
                // Idle: the heartbeat from the watcher's thread, the chat status from a fresh
                // worker.
                if (post != fresh) {
                    idle_us += figures.cpu_us;
                    ++idle_parts;
                }
            }
        }
        if (idle_parts == 2) {
            std::printf("%s_idle_traffic_cpu: %.3f s/hour\n", scheme.name.c_str(),
                        idle_us * IDLE_REQUESTS_PER_HOUR / 1e6);
        }
        const std::string untrusted = "https_get_system_store_untrusted_same_thread";
        if (!scheme.ca_file.empty() && wanted(untrusted)) {
            // With the system's own trust store, which the test certificate is not in: the
            // handshake fails after the store has been loaded and the certificate checked.
            print(untrusted, measure(request_for(false, base, ""), false, true));
        }
    }

    if (const std::string name = "http_post_8mb_slow_reader"; wanted(name)) {
        HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(ports.http) + "/ingest/race";
        request.body = std::string(8 * 1024 * 1024, 'x');
        request.timeout_seconds = 15;  // the ingest's
        const auto started = Clock::now();
        const HttpResponse response = http_send(request);
        const std::chrono::duration<double> took = Clock::now() - started;
        std::printf("%s_wall: %.1f s\n", name.c_str(), took.count());
        if (!response.answered() || response.status != 200) {
            std::printf("%s_failures: 1 requests\n", name.c_str());
            std::fprintf(stderr, "8 MB upload failed: %s\n", response.error.c_str());
            ++failed_figures;
        }
    }

    if (const std::string host = loopback_host_name(); !host.empty()) {
        for (const bool fresh : {false, true}) {
            const std::string name =
                std::string("http_get_by_name") + (fresh ? "_fresh_thread" : "_same_thread");
            if (!wanted(name)) continue;
            const HttpRequest request =
                request_for(false, "http://" + host + ":" + std::to_string(ports.http), "");
            print(name, measure(request, fresh));
        }
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_resident: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return failed_figures == 0 ? 0 : 1;
}
