#pragma once

// Plain sockets, so that a test can break a connection in ways an HTTP library never would
// (a reset mid-answer, a stall, a trickle, no answer at all).

#include "support/loopback_socket.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

using Clock = std::chrono::steady_clock;

struct Request {
    std::string method;
    std::string target;
    std::string body;
    Clock::time_point arrived;
};

// What the server does with one request.
struct Reply {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers;
    bool answer = true;                     // false: close without sending a byte
    std::chrono::milliseconds stall{0};     // silence before the first byte
    std::optional<std::size_t> cut_after;   // break the connection after this many bytes
    bool reset = true;                      // a break is a reset (RST) rather than a close
    std::chrono::milliseconds byte_gap{0};  // send one byte at a time, this far apart

    static Reply json(int status, std::string body) {
        Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }
    static Reply none() {
        Reply reply;
        reply.answer = false;
        return reply;
    }
    static Reply redirect(int status, std::string location) {
        Reply reply = json(status, "{}");
        reply.headers.emplace_back("Location", std::move(location));
        return reply;
    }
};

// One request and what came of its answer.
struct Exchange {
    Request request;
    int status = 0;
    bool whole = false;  // the complete answer was handed to the client's connection
    std::optional<Clock::time_point> answer_started;
    Clock::time_point ended;
    bool client_left = false;  // the client went away before the answer was whole
};

// An HTTP/1.1 server on 127.0.0.1 at an ephemeral port; every connection carries one
// request. `decide` runs on the connection's own thread, so it may block.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<Reply(const Request&)> decide);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return _port; }
    std::string url() const;  // "http://127.0.0.1:{port}"

    // Down: the port refuses connections (requests already in hand still get their answer).
    // Up: listens again on the same port.
    void set_up(bool up);
    bool up() const;

    // Finished exchanges from the `from`-th on, in the order they ended.
    std::vector<Exchange> exchanges(std::size_t from = 0) const;
    std::size_t exchange_count() const;

    void stop();  // ends stalls and trickles, waits for every connection

private:
    void _listen();
    void _accept_loop(Socket listener);
    void _serve(Socket connection);
    void _record(Exchange exchange);
    bool _pause(std::chrono::milliseconds length, Socket connection, bool* client_left);

    std::function<Reply(const Request&)> _decide;
    int _port = 0;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    Socket _listener = NO_SOCKET;
    std::thread _acceptor;
    std::atomic<bool> _stopping{false};
    int _active = 0;  // connections being served
    std::vector<Exchange> _exchanges;
};

// Writes one whole answer (status line, headers, body) as the server would send it.
std::string answer_text(const Reply& reply);

}  // namespace velmora::test
