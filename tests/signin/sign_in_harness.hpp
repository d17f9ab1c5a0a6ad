#pragma once

#include "signin/twitch_login.hpp"
#include "support/local_server.hpp"

#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::test {

// Twitch's users endpoint on 127.0.0.1, recording what reached it.
class FakeHelix {
public:
    FakeHelix();
    void answer(int status, std::string body);
    std::string url() const { return _server.url(); }
    int calls() const;
    std::string authorization() const;  // of the last call
    std::string client_id() const;      // of the last call

private:
    mutable std::mutex _mutex;
    int _status = 200;
    std::string _body = R"({"data": [{"id": "1", "login": "marbler", "display_name": "Marbler"}]})";
    int _calls = 0;
    std::string _authorization;
    std::string _client_id;
    LocalServer _server;  // last: stops before the fields it reads go away
};

// One twitch_login on its own thread. The browser callable records the address and then
// does `then` (by default: reports success and does nothing).
class SignInRun {
public:
    SignInRun(std::string client_id, SignInOptions options, OpenBrowser then = {});
    ~SignInRun();  // cancels a sign-in still running and waits for it
    SignInRun(const SignInRun&) = delete;
    SignInRun& operator=(const SignInRun&) = delete;

    // False when the browser was not opened within the limit.
    bool wait_for_browser(std::chrono::seconds limit = std::chrono::seconds(10));
    int browser_calls() const;
    const std::string& url() const { return _url; }
    int port() const { return _port; }
    const std::string& state() const { return _state; }

    // A plain GET of the listener, target sent as given.
    httplib::Result get(const std::string& target) const;

    bool finished_within(std::chrono::milliseconds limit) const;
    std::optional<TwitchAccount> result();
    void cancel() { _cancel->cancel(); }

private:
    std::shared_ptr<SignInCancel> _cancel;
    std::promise<std::string> _opened;
    std::future<std::string> _opened_url;
    std::atomic<int> _browser_calls{0};
    std::future<std::optional<TwitchAccount>> _result;
    std::string _url;
    std::string _state;
    int _port = 0;
};

// A TCP connection to 127.0.0.1:port that never sends anything, as browsers keep spare.
class IdleConnection {
public:
    explicit IdleConnection(int port);
    ~IdleConnection();
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;
    bool connected() const { return _connected; }

private:
    socket_t _socket;
    bool _connected = false;
};

// A loopback port that was free a moment ago.
int free_loopback_port();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts_connections(int port);

// Options for a test sign-in: any free port, Helix faked, authorization never reached.
SignInOptions test_options(const FakeHelix& helix,
                           std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace velmora::test
