/*
 * Makes a throwaway certificate with the openssl command and serves HTTPS with it from a
 * background thread. The constructor does the fallible setup without throwing: on failure _server
 * stays null and _problem holds the reason. Handlers go on server() between a valid construction
 * and start(), which binds the port and launches the thread that the destructor stops and joins.
 */
#include "support/secure_server.hpp"

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT

#include <cstdlib>

namespace velmora::test {

SecureServer::SecureServer() : _cert((_dir / "cert.pem").string()) {
    const std::string key = (_dir / "key.pem").string();
    const std::string said = (_dir / "openssl.txt").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout \"" +
        key + "\" -out \"" + _cert + "\" >\"" + said + "\" 2>&1";
    if (const int status = std::system(command.c_str()); status != 0) {
        // Told apart from a failing openssl, which must not pass for a missing one.
        if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
            _openssl_missing = true;
            _problem = "the openssl command is not available";
        } else {
            _problem = "openssl could not make the test certificate (status " +
                       std::to_string(status) + "): " + read_or_empty(said);
        }
        // _server is still null here, so valid() and start() both give false.
        return;
    }
    _server = std::make_unique<httplib::SSLServer>(_cert.c_str(), key.c_str());
    if (!_server->is_valid()) {
        // Dropped so that valid() has one meaning: a server whose certificate and key loaded.
        _server.reset();
        _problem = "the HTTPS server could not load the certificate openssl made";
    }
}

SecureServer::~SecureServer() {
    if (_thread.joinable()) {
        // listen_after_bind() returns only after stop(), so joining first would hang.
        _server->stop();
        _thread.join();
    }
}

bool SecureServer::start() {
    if (!_server) return false;
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) {
        _problem = "the HTTPS server could not listen on 127.0.0.1";
        return false;
    }
    // The port is bound before the thread starts, so url() is right as soon as start() returns;
    // the loop below waits until the server is running.
    _thread = std::thread([this] { _server->listen_after_bind(); });
    while (!_server->is_running()) std::this_thread::yield();
    return true;
}

std::string SecureServer::url() const {
    return "https://127.0.0.1:" + std::to_string(_port);
}

}  // namespace velmora::test

#endif
