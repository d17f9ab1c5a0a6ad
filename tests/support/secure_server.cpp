#include "support/secure_server.hpp"

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT

#include <cstdlib>

namespace velmora::test {

SecureServer::SecureServer() : _cert((_dir / "cert.pem").string()) {
    const std::string key = (_dir / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout \"" +
        key + "\" -out \"" + _cert + "\" >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    _server = std::make_unique<httplib::SSLServer>(_cert.c_str(), key.c_str());
    if (!_server->is_valid()) _server.reset();
}

SecureServer::~SecureServer() {
    if (_thread.joinable()) {
        _server->stop();
        _thread.join();
    }
}

bool SecureServer::start() {
    if (!_server) return false;
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) return false;
    _thread = std::thread([this] { _server->listen_after_bind(); });
    while (!_server->is_running()) std::this_thread::yield();
    return true;
}

std::string SecureServer::url() const {
    return "https://127.0.0.1:" + std::to_string(_port);
}

}  // namespace velmora::test

#endif
