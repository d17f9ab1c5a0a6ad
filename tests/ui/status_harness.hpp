#pragma once

#include "app_harness.hpp"
#include "settings/json_text.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "ui/app.hpp"

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

// A loopback server (gates from app_harness.hpp) whose answers the test changes as it goes. Unknown
// paths get 404 with an empty body.
class ScriptedServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };
    using Handler = std::function<Answer(const httplib::Request&)>;

    ScriptedServer();
    ~ScriptedServer();

    void answer(const std::string& path, Answer answer);
    void answer_json(const std::string& path, const Json& body, int status = 200);
    void handle(const std::string& path, Handler handler);
    // A gate opened at the latest when the server stops.
    std::shared_ptr<Gate> gate();

    int count(const std::string& path) const;
    std::vector<std::string> bodies(const std::string& path) const;
    std::string url() const { return _server.url(); }
    void stop();

private:
    void serve(const httplib::Request& request, httplib::Response& response);

    mutable std::mutex _mutex;
    std::map<std::string, Handler> _handlers;
    std::map<std::string, std::vector<std::string>> _received;
    std::vector<std::shared_ptr<Gate>> _gates;
    LocalServer _server;
};

// The window with its files in a temporary folder and every interval the test's to choose.
// The first watcher start is left to the test.
class AppHarness {
public:
    AppHarness();
    AppOptions options;
    // Addresses handed to the browser.
    const std::vector<QUrl>& opened() const { return *_opened_store; }

    std::unique_ptr<App> make_app(const Json& cfg);
    std::filesystem::path save_folder() const { return _dir / "SaveGames"; }

private:
    TempDir _dir;
    std::shared_ptr<std::vector<QUrl>> _opened_store;
};

QString log_text(const App& app);
int count_of(const QString& text, const QString& part);
bool hand_cursor(const QWidget* widget);
bool styled(const QWidget* widget, const char* colour);  // text colour of a label
void left_click(QWidget* widget);

}  // namespace velmora::test
