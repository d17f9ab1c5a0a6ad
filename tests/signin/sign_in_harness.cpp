#include "sign_in_harness.hpp"

#include "signin/form_encoding.hpp"

#include <gtest/gtest.h>

namespace velmora::test {

FakeHelix::FakeHelix() {
    _server.server().Get("/helix/users",
                         [this](const httplib::Request& request, httplib::Response& response) {
                             const std::lock_guard lock(_mutex);
                             ++_calls;
                             _authorization = request.get_header_value("Authorization");
                             _client_id = request.get_header_value("Client-Id");
                             response.status = _status;
                             response.set_content(_body, "application/json");
                         });
    _server.start();
}

void FakeHelix::answer(int status, std::string body) {
    const std::lock_guard lock(_mutex);
    _status = status;
    _body = std::move(body);
}

int FakeHelix::calls() const {
    const std::lock_guard lock(_mutex);
    return _calls;
}

std::string FakeHelix::authorization() const {
    const std::lock_guard lock(_mutex);
    return _authorization;
}

std::string FakeHelix::client_id() const {
    const std::lock_guard lock(_mutex);
    return _client_id;
}

SignInRun::SignInRun(std::string client_id, SignInOptions options, OpenBrowser then)
    : _cancel(options.cancel ? options.cancel : std::make_shared<SignInCancel>()),
      _opened_url(_opened.get_future()) {
    options.cancel = _cancel;
    OpenBrowser browser = [this, then = std::move(then)](const std::string& url) {
        if (_browser_calls++ == 0) _opened.set_value(url);
        return then ? then(url) : true;
    };
    _result = std::async(
        std::launch::async,
        [client_id = std::move(client_id), browser = std::move(browser),
         options = std::move(options)] { return twitch_login(client_id, browser, options); });
}

SignInRun::~SignInRun() {
    _cancel->cancel();
    if (_result.valid()) _result.wait();
}

bool SignInRun::wait_for_browser(std::chrono::seconds limit) {
    if (_opened_url.wait_for(limit) != std::future_status::ready) return false;
    _url = _opened_url.get();
    const std::size_t mark = _url.find('?');
    if (mark == std::string::npos) return false;
    const FormMembers query = parse_form_query(std::string_view(_url).substr(mark + 1));
    const std::string* state = first_value(query, "state");
    const std::string* redirect = first_value(query, "redirect_uri");
    if (!state || !redirect) return false;
    _state = *state;
    const std::string prefix = "http://localhost:";
    if (!redirect->starts_with(prefix)) return false;
    _port = std::stoi(redirect->substr(prefix.size()));
    return true;
}

int SignInRun::browser_calls() const {
    return _browser_calls.load();
}

httplib::Result SignInRun::get(const std::string& target) const {
    httplib::Client client("127.0.0.1", _port);
    client.set_url_encode(false);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    return client.Get(target);
}

bool SignInRun::finished_within(std::chrono::milliseconds limit) const {
    return _result.wait_for(limit) == std::future_status::ready;
}

std::optional<TwitchAccount> SignInRun::result() {
    return _result.get();
}

IdleConnection::IdleConnection(int port) : _socket(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (_socket == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _connected = ::connect(_socket, reinterpret_cast<const sockaddr*>(&address),
                           static_cast<int>(sizeof(address))) == 0;
}

IdleConnection::~IdleConnection() {
    if (_socket == INVALID_SOCKET) return;
#ifdef _WIN32
    ::closesocket(_socket);
#else
    ::close(_socket);
#endif
}

int free_loopback_port() {
    LocalServer probe;
    probe.start();
    return probe.port();
}

bool accepts_connections(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(2));
    const httplib::Result result = client.Get("/probe");
    return result || result.error() != httplib::Error::Connection;
}

SignInOptions test_options(const FakeHelix& helix, std::chrono::milliseconds bound) {
    SignInOptions options;
    options.authorize_base = "http://127.0.0.1:9";  // the tests play the browser themselves
    options.helix_base = helix.url();
    options.port = 0;
    options.wait_bound = bound;
    return options;
}

}  // namespace velmora::test
