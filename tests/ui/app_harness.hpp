#pragma once

#include "settings/config.hpp"
#include "support/temp_dir.hpp"
#include "ui/app.hpp"

#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// Runs the event loop until `done` holds or the time is up; returns `done()`.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the event loop for a while.
void pump(std::chrono::milliseconds span);

// A gate a worker waits at until the test opens it.
class Gate {
public:
    void open();
    void wait();
    bool waiting() const { return _waiting.load(); }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    std::atomic<bool> _waiting{false};
};

// A sign-in double: answers as told, records what it was asked.
class FakeSignIn : public SignInFlow {
public:
    std::string client_id = "cid";
    std::optional<TwitchAccount> account;
    std::string browser_url = "https://id.twitch.tv/oauth2/authorize?client_id=cid";
    std::shared_ptr<Gate> gate;  // when set, login() waits here (or until cancelled)

    std::atomic<int> logins{0};
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::string asked_server;

    std::string fetch_client_id(const std::string& server) override;
    std::optional<TwitchAccount> login(const std::string& id,
                                       const OpenBrowser& open_browser) override;
    void cancel() override;
};

// One window with its own temporary folders and doubles for chooser, search and browser.
class Harness {
public:
    TempDir dir;
    std::filesystem::path config_path = dir / "app" / "Velmora" / "config.json";
    std::filesystem::path default_save = dir / "local" / "MarblesOnStream" / "Saved" / "SaveGames";
    std::filesystem::path program = dir / "program";
    // Port 1 on the loopback refuses at once: checks fail fast and nothing leaves the host.
    std::string server = "http://127.0.0.1:1";

    std::shared_ptr<FakeSignIn> sign_in = std::make_shared<FakeSignIn>();
    QString chooser_answer;
    QString chooser_title;
    QWidget* chooser_parent = nullptr;
    int chooser_calls = 0;
    std::function<SearchResult()> search = [] { return SearchResult{}; };
    std::vector<QUrl> opened;

    AppOptions options();
    // Writes the settings file (the server address is added unless `record` has one).
    void save_settings(Json record);
    std::unique_ptr<App> make_app();
    std::unique_ptr<App> make_app(Json record) {
        save_settings(std::move(record));
        return make_app();
    }
};

// The log's lines, top first; the empty bottom line appears as "".
std::vector<QString> log_lines(const App& app);
std::string file_text(const std::filesystem::path& file);

}  // namespace velmora::test
