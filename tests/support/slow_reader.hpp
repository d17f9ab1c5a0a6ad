#pragma once

// A POST route that takes in the request body as a server behind a full uplink gets it:
// 16 KB every 50 ms (about 320 KB/s). Header-only, so that benchmarks can use it too.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace velmora::test {

struct SlowReader {
    static constexpr std::size_t PORTION = 16 * 1024;
    static constexpr std::chrono::milliseconds PAUSE{50};

    std::atomic<std::size_t> bytes_read{0};
    // steady_clock ticks when the whole body had been read; 0 before.
    std::atomic<std::chrono::steady_clock::rep> whole_at{0};

    // Reads the whole body at that pace; gives its size.
    std::size_t read(const httplib::ContentReader& content) {
        std::size_t total = 0;
        content([&](const char*, std::size_t length) {
            const std::size_t before = total;
            total += length;
            bytes_read = total;
            // The library hands the body over in smaller pieces; pause at each 16 KB mark.
            for (std::size_t mark = (before / PORTION + 1) * PORTION; mark <= total;
                 mark += PORTION) {
                std::this_thread::sleep_for(PAUSE);
            }
            return true;
        });
        whole_at = std::chrono::steady_clock::now().time_since_epoch().count();
        return total;
    }

    // Keeps what the server has taken in but not yet read small (its connections' receive
    // buffer), so that the rest of a body waits on the sender's side, as it does behind a slow
    // link, rather than in the server's memory. Call before the server binds.
    static void keep_receive_buffer_small(httplib::Server& server) {
        server.set_socket_options([](socket_t socket) {
            httplib::default_socket_options(socket);
            const int size = 64 * 1024;
            setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
                       sizeof(size));
        });
    }

    // Registers `pattern`, answering {"received": N} once the body is read. Must outlive the
    // server.
    void add_route(httplib::Server& server, const std::string& pattern) {
        server.Post(pattern, [this](const httplib::Request&, httplib::Response& response,
                                    const httplib::ContentReader& content) {
            const std::size_t total = read(content);
            response.set_content("{\"received\": " + std::to_string(total) + "}",
                                 "application/json");
        });
    }

    std::chrono::steady_clock::time_point whole() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(whole_at));
    }
};

}  // namespace velmora::test
