#include "signin/oauth_listener.hpp"

#include "settings/thread_guard.hpp"
#include "signin/platform.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace velmora {
namespace {

// The server's pool threads run the handler: each guards itself with its first task.
class GuardedTasks : public httplib::TaskQueue {
public:
    GuardedTasks() : _pool(std::make_unique<httplib::ThreadPool>(CPPHTTPLIB_THREAD_POOL_COUNT)) {}
    void enqueue(std::function<void()> task) override {
        _pool->enqueue([task = std::move(task)] {
            guard_this_thread();
            task();
        });
    }
    void shutdown() override { _pool->shutdown(); }
    void on_idle() override { _pool->on_idle(); }

private:
    std::unique_ptr<httplib::ThreadPool> _pool;
};

}  // namespace

OAuthListener::OAuthListener(OAuthHandler& handler, int port) {
    _server.new_task_queue = [] { return new GuardedTasks(); };
    _server.set_socket_options(set_exclusive_listener_options);
    _server.set_address_family(AF_INET);
    // One request per connection, and a connection that sends nothing (browsers open spare
    // ones) is dropped after a second: closing the listener waits for every connection.
    _server.set_keep_alive_max_count(1);
    _server.set_keep_alive_timeout(1);
    _server.set_pre_routing_handler(
        [&handler](const httplib::Request& request, httplib::Response& response) {
            if (request.method != "GET" && request.method != "HEAD") {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            handler.do_GET(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
    // No logger is set: nothing about a request is ever written anywhere.

    const bool bound = port == 0 ? (port = _server.bind_to_any_port("127.0.0.1")) > 0
                                 : _server.bind_to_port("127.0.0.1", port);
    if (!bound) return;

    _thread = std::thread([this] {
        guard_this_thread();
        _server.listen_after_bind();
        _ended = true;
    });
    // stop() is only heard once the accept loop runs.
    while (!_server.is_running() && !_ended) std::this_thread::yield();
    if (!_ended) _port = port;
}

OAuthListener::~OAuthListener() {
    if (_thread.joinable()) {
        _server.stop();
        _thread.join();
    }
}

}  // namespace velmora
