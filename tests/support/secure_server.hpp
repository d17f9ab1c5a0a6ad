#pragma once

// The HTTPS test server needs cpp-httplib built with OpenSSL, which the Windows build leaves out.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT

#include "support/temp_dir.hpp"

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace velmora::test {

// A real HTTPS server on 127.0.0.1 at an ephemeral port, with a certificate for 127.0.0.1 made
// for the test: its own CA, trusted only by a request handed `cert()`. Register handlers on
// server() before start(). When no server could be made, problem() says why: a test skips only
// when openssl_missing(), for anything else is a fault of the machine or of this helper.
class SecureServer {
public:
    SecureServer();
    ~SecureServer();
    SecureServer(const SecureServer&) = delete;
    SecureServer& operator=(const SecureServer&) = delete;

    bool valid() const { return _server != nullptr; }
    bool openssl_missing() const { return _openssl_missing; }
    const std::string& problem() const { return _problem; }
    httplib::SSLServer& server() { return *_server; }
    bool start();  // false, with problem() set, when the server could not listen
    int port() const { return _port; }
    std::string url() const;  // "https://127.0.0.1:{port}"
    const std::string& cert() const { return _cert; }

private:
    TempDir _dir;
    std::string _cert;
    std::unique_ptr<httplib::SSLServer> _server;
    std::thread _thread;
    int _port = 0;
    bool _openssl_missing = false;
    std::string _problem;
};

}  // namespace velmora::test

#endif
