#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::test {

LocalServer::~LocalServer() {
    stop();
}

void LocalServer::start() {
    _port = _server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(_port, 0) << "cannot bind a loopback port";
    _thread = std::thread([this] { _server.listen_after_bind(); });
    while (!_server.is_running()) std::this_thread::yield();
}

void LocalServer::stop() {
    if (_thread.joinable()) {
        _server.stop();
        _thread.join();
    }
}

std::string LocalServer::url() const {
    return "http://127.0.0.1:" + std::to_string(_port);
}

}  // namespace velmora::test
