#include "signin/client_id.hpp"
#include "ui/signin_flow.hpp"

#include <mutex>

namespace velmora {
namespace {

class TwitchSignIn final : public SignInFlow {
public:
    std::string fetch_client_id(const std::string& server) override {
        return velmora::fetch_client_id(server);
    }

    std::optional<TwitchAccount> login(const std::string& client_id,
                                       const OpenBrowser& open_browser) override {
        SignInOptions options;
        options.cancel = std::make_shared<SignInCancel>();
        {
            const std::lock_guard lock(_mutex);
            if (_ended) return std::nullopt;
            _current = options.cancel;
        }
        auto result = twitch_login(client_id, open_browser, options);
        const std::lock_guard lock(_mutex);
        if (_current == options.cancel) _current.reset();
        return result;
    }

    void cancel() override {
        const std::lock_guard lock(_mutex);
        _ended = true;
        if (_current) _current->cancel();
    }

private:
    std::mutex _mutex;
    std::shared_ptr<SignInCancel> _current;  // the sign-in now waiting, if any
    bool _ended = false;                     // the window is gone: no further sign-in
};

}  // namespace

std::shared_ptr<SignInFlow> make_twitch_sign_in() {
    return std::make_shared<TwitchSignIn>();
}

}  // namespace velmora
