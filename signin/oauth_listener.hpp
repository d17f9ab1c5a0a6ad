#pragma once

#include "signin/oauth_handler.hpp"

#include <httplib.h>

#include <atomic>
#include <thread>

namespace velmora {

// The loopback listener of one sign-in: bound to 127.0.0.1 only, answering through the
// handler on its own threads from construction until destruction, which frees the port.
class OAuthListener {
public:
    // port 0 takes any free port (tests).
    OAuthListener(OAuthHandler& handler, int port);
    ~OAuthListener();
    OAuthListener(const OAuthListener&) = delete;
    OAuthListener& operator=(const OAuthListener&) = delete;

    bool listening() const { return _port > 0; }
    int port() const { return _port; }

private:
    httplib::Server _server;
    std::thread _thread;
    std::atomic<bool> _ended{false};
    int _port = 0;
};

}  // namespace velmora
