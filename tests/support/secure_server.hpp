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
// server() before start(); without the openssl command there is no server and start() is false.
class SecureServer {
public:
    SecureServer();
    ~SecureServer();
    SecureServer(const SecureServer&) = delete;
    SecureServer& operator=(const SecureServer&) = delete;

    bool valid() const { return _server != nullptr; }
    httplib::SSLServer& server() { return *_server; }
    bool start();
    int port() const { return _port; }
    std::string url() const;  // "https://127.0.0.1:{port}"
    const std::string& cert() const { return _cert; }

private:
    TempDir _dir;
    std::string _cert;
    std::unique_ptr<httplib::SSLServer> _server;
    std::thread _thread;
    int _port = 0;
};

}  // namespace velmora::test

#endif
