/*
 * Answers HTTP requests over raw sockets as a callback decides, and keeps a record of how each
 * exchange ended. _listen() starts one acceptor thread, which hands every connection to a detached
 * thread running _serve(): read the request, ask _decide, stall if told to, send all or part of
 * the answer, record. _mutex guards _listener, _active and _exchanges. Since detached threads
 * cannot be joined, stop() relies on _active falling to zero, so each path out of _serve() has to
 * lower that count once.
 */
#include "support/scripted_server.hpp"

#include "support/loopback_socket.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace velmora::test {

namespace {

using namespace std::chrono_literals;

constexpr auto REQUEST_LIMIT = 30s;  // a client that never finishes its request is dropped

// Codes without a phrase of their own still get a word, which keeps the status line in its usual
// three parts.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Reads one request (line, headers, Content-Length body); false when the client gave up.
bool read_request(Socket connection, const std::atomic<bool>& stopping, Request& out) {
    std::string data;
    std::size_t header_end = std::string::npos;
    std::size_t wanted = std::string::npos;
    const auto give_up = Clock::now() + REQUEST_LIMIT;
    char buffer[16384];
    while (Clock::now() < give_up && !stopping) {
        if (header_end != std::string::npos && data.size() >= wanted) break;
        // Waiting in 50 ms slices lets the loop notice stop() and the time limit while the client
        // is silent.
        if (!wait_readable(connection, 50ms)) continue;
        const long got = receive(connection, buffer, sizeof buffer);
        if (got <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(got));
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            std::size_t length = 0;
            std::size_t line = data.find("\r\n");
            // Walks from one line end to the next; the last field ends at header_end, which stops
            // the loop. For "POST /a HTTP/1.1" with the single field "Content-Length: 5", line
            // starts at 16, the field spans 18 to 35, header_end is 35 and wanted becomes 35 + 4 +
            // 5 = 44. Without that field length stays 0 and the request ends at the blank line.
            while (line < header_end) {
                const std::size_t next = data.find("\r\n", line + 2);
                const std::string field = data.substr(line + 2, next - line - 2);
                const std::size_t colon = field.find(':');
                if (colon != std::string::npos &&
                    lower(field.substr(0, colon)) == "content-length") {
                    length = std::stoul(field.substr(colon + 1));
                }
                line = next;
            }
            wanted = header_end + 4 + length;
        }
    }
    // The loop also ends on the time limit or stop(), so completeness is checked again; a request
    // that was whole by then still counts.
    if (header_end == std::string::npos || data.size() < wanted) return false;
    const std::string first = data.substr(0, data.find("\r\n"));
    const std::size_t space = first.find(' ');
    const std::size_t second = first.find(' ', space + 1);
    out.method = first.substr(0, space);
    out.target = first.substr(space + 1, second - space - 1);
    out.body = data.substr(header_end + 4, wanted - header_end - 4);
    out.arrived = Clock::now();
    return true;
}

}  // namespace

std::string answer_text(const Reply& reply) {
    // Content-Length gives the full body size even if the reply is to be cut, so the client can
    // tell that bytes are missing.
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    text += reply.body;
    return text;
}

ScriptedServer::ScriptedServer(std::function<Reply(const Request&)> decide)
    : _decide(std::move(decide)) {
    _listen();
}

ScriptedServer::~ScriptedServer() {
    stop();
}

std::string ScriptedServer::url() const {
    return "http://127.0.0.1:" + std::to_string(_port);
}

void ScriptedServer::_listen() {
    Socket listener = NO_SOCKET;
    // The same port again after set_up(false): it may take a moment to be free.
    for (int attempt = 0; attempt < 100 && listener == NO_SOCKET; ++attempt) {
        // _port is 0 the first time, which lets the system choose; local_port() then fills it in,
        // and later calls ask for that same number. The pauses add up to about 5 seconds before
        // giving up.
        listener = listen_on_loopback(_port);
        if (listener == NO_SOCKET) std::this_thread::sleep_for(50ms);
    }
    if (listener == NO_SOCKET) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(_port));
    }
    _port = local_port(listener);
    const std::lock_guard lock(_mutex);
    _listener = listener;
    _acceptor = std::thread([this, listener] { _accept_loop(listener); });
}

void ScriptedServer::_accept_loop(Socket listener) {
    for (;;) {
        {
            const std::lock_guard lock(_mutex);
            // set_up(false) retires this loop by changing _listener; the 20 ms wait below bounds
            // how long that goes unnoticed.
            if (_listener != listener || _stopping) break;
        }
        if (!wait_readable(listener, 20ms)) continue;
        const Socket connection = accept_connection(listener);
        if (connection == NO_SOCKET) continue;
        {
            const std::lock_guard lock(_mutex);
            // Counted before the thread exists: if _serve() did it, stop() could see zero and
            // return with a connection just accepted.
            ++_active;
        }
        std::thread([this, connection] { _serve(connection); }).detach();
    }
    // Connections still waiting in the backlog are reset, as by a server that went away.
    close_socket(listener);
}

void ScriptedServer::set_up(bool up) {
    if (up == this->up() || (up && _stopping)) return;
    if (up) {
        _listen();
        return;
    }
    std::thread acceptor;
    {
        const std::lock_guard lock(_mutex);
        _listener = NO_SOCKET;
        // The thread is moved out under the lock but joined after it is released, because the
        // accept loop needs the same mutex to see that it should end.
        acceptor = std::move(_acceptor);
    }
    if (acceptor.joinable()) acceptor.join();
}

bool ScriptedServer::up() const {
    const std::lock_guard lock(_mutex);
    return _listener != NO_SOCKET;
}

std::vector<Exchange> ScriptedServer::exchanges(std::size_t from) const {
    const std::lock_guard lock(_mutex);
    // Also covers from equal to the size, so a test can take exchange_count() first and later ask
    // for just what came after it.
    if (from >= _exchanges.size()) return {};
    return std::vector<Exchange>(_exchanges.begin() + static_cast<std::ptrdiff_t>(from),
                                 _exchanges.end());
}

std::size_t ScriptedServer::exchange_count() const {
    const std::lock_guard lock(_mutex);
    return _exchanges.size();
}

void ScriptedServer::stop() {
    // Set first, so that reads and pauses in progress end early. Once set_up(false) has joined the
    // acceptor nothing can raise _active, and the wait below can finish.
    _stopping = true;
    set_up(false);
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _active == 0; });
}

void ScriptedServer::_record(Exchange exchange) {
    {
        const std::lock_guard lock(_mutex);
        _exchanges.push_back(std::move(exchange));
        // Lowered under the same lock as the push, so when stop() sees zero the last exchange is
        // already in the list.
        --_active;
    }
    _changed.notify_all();
}

// Waits, watching for the client to leave; false when it left or the server stops.
bool ScriptedServer::_pause(std::chrono::milliseconds length, Socket connection,
                            bool* client_left) {
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        // A stop also gives false but leaves client_left alone, so the record does not blame the
        // client.
        if (_stopping) return false;
        if (wait_readable(connection, 20ms) && peer_left(connection)) {
            *client_left = true;
            return false;
        }
    }
    return true;
}

void ScriptedServer::_serve(Socket connection) {
    Exchange exchange;
    // A request that never became whole leaves no exchange behind, yet its connection must still
    // be taken off the count.
    if (!read_request(connection, _stopping, exchange.request)) {
        close_socket(connection);
        const std::lock_guard lock(_mutex);
        --_active;
        _changed.notify_all();
        return;
    }
    const Reply reply = _decide(exchange.request);
    exchange.status = reply.status;

    // The stall comes before the test of reply.answer, so a reply can keep silent for a while and
    // then close without a byte. Such an exchange is recorded with status 0.
    bool go_on = reply.stall.count() == 0 || _pause(reply.stall, connection, &exchange.client_left);
    if (!reply.answer || !go_on) {
        close_socket(connection);
        exchange.status = 0;
        exchange.ended = Clock::now();
        _record(std::move(exchange));
        return;
    }

    const std::string text = answer_text(reply);
    // cut_after counts from the status line, not from the body: with status 200 that line takes 17
    // bytes, so a cut at 20 stops three bytes into the first header. A cut beyond the end sends
    // everything.
    const std::size_t limit = std::min(text.size(), reply.cut_after.value_or(text.size()));
    exchange.answer_started = Clock::now();
    bool sent = true;
    if (reply.byte_gap.count() > 0) {
        for (std::size_t i = 0; i < limit && sent; ++i) {
            // No pause follows the last byte: 200 bytes with a 10 ms gap take 199 pauses, about 2
            // seconds.
            sent = send_all(connection, std::string_view(text).substr(i, 1)) &&
                   (i + 1 == limit || _pause(reply.byte_gap, connection, &exchange.client_left));
        }
    } else {
        sent = send_all(connection, std::string_view(text).substr(0, limit));
    }
    // A failed send counts as the client leaving, unless the server is stopping, which interrupts
    // a trickle by itself.
    if (!sent && !_stopping) exchange.client_left = true;
    exchange.whole = sent && limit == text.size();
    // reset is true by default, so it is heeded just for an answer that was cut or interrupted; a
    // whole one gets an orderly close.
    if (!exchange.whole && reply.reset) {
        close_with_reset(connection);
    } else {
        shutdown_sending(connection);
        close_socket(connection);
    }
    exchange.ended = Clock::now();
    _record(std::move(exchange));
}

}  // namespace velmora::test
