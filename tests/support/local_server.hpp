#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace velmora::test {

// A real HTTP server on 127.0.0.1 at an ephemeral port, running on its own thread.
// Register handlers on server() before start().
class LocalServer {
public:
    LocalServer() = default;
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    httplib::Server& server() { return _server; }
    void start();
    void stop();
    int port() const { return _port; }
    std::string url() const;  // "http://127.0.0.1:{port}"

private:
    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
};

}  // namespace velmora::test
