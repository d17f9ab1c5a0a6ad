#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The two pages of the loopback listener, byte for byte.
inline constexpr std::string_view CALLBACK_PAGE =
    "<script>var p=new URLSearchParams(location.hash.slice(1));location='/token?'+p;</script>";
inline constexpr std::string_view TOKEN_PAGE =
    "<h2 style='font-family:sans-serif'>Logged in! You can close this tab.</h2>";

// Answers the loopback listener's requests for one sign-in and holds what they decided.
// Requests arrive on the listener's threads; the sign-in waits on another.
class OAuthHandler {
public:
    explicit OAuthHandler(std::string state);

    void do_GET(const httplib::Request& request, httplib::Response& response);

    // Requests are never logged: their addresses carry the token.
    void log_message() const {}

    // Blocks until a request with this sign-in's state decides it, the deadline passes, or
    // `stopped` is true when checked (at the start and after every wake()). The received
    // token, if one came and the sign-in was decided by it.
    std::optional<std::string> wait(std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& stopped);

    // Makes wait() check `stopped` again.
    void wake();

private:
    bool _state_matches(const std::string* state) const;
    void _finish(std::optional<std::string> received);

    const std::string _state;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _finished = false;
    std::optional<std::string> token;  // written once, by the request that decides
};

}  // namespace velmora
