#include "status_harness.hpp"

#include "settings/config.hpp"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPlainTextEdit>

namespace velmora::test {

ScriptedServer::ScriptedServer() {
    auto route = [this](const httplib::Request& request, httplib::Response& response) {
        serve(request, response);
    };
    _server.server().Get(".*", route);
    _server.server().Post(".*", route);
    _server.start();
}

ScriptedServer::~ScriptedServer() {
    stop();
}

void ScriptedServer::stop() {
    std::vector<std::shared_ptr<Gate>> gates;
    {
        const std::lock_guard lock(_mutex);
        gates = _gates;
    }
    for (const auto& gate : gates) gate->open();
    _server.stop();
}

void ScriptedServer::answer(const std::string& path, Answer answer) {
    handle(path, [answer](const httplib::Request&) { return answer; });
}

void ScriptedServer::answer_json(const std::string& path, const Json& body, int status) {
    answer(path, Answer{status, body.dump(), "application/json"});
}

void ScriptedServer::handle(const std::string& path, Handler handler) {
    const std::lock_guard lock(_mutex);
    _handlers[path] = std::move(handler);
}

std::shared_ptr<Gate> ScriptedServer::gate() {
    const std::lock_guard lock(_mutex);
    return _gates.emplace_back(std::make_shared<Gate>());
}

int ScriptedServer::count(const std::string& path) const {
    const std::lock_guard lock(_mutex);
    const auto found = _received.find(path);
    return found == _received.end() ? 0 : static_cast<int>(found->second.size());
}

std::vector<std::string> ScriptedServer::bodies(const std::string& path) const {
    const std::lock_guard lock(_mutex);
    const auto found = _received.find(path);
    return found == _received.end() ? std::vector<std::string>{} : found->second;
}

void ScriptedServer::serve(const httplib::Request& request, httplib::Response& response) {
    Handler handler;
    {
        const std::lock_guard lock(_mutex);
        _received[request.path].push_back(request.body);
        const auto found = _handlers.find(request.path);
        if (found != _handlers.end()) handler = found->second;
    }
    if (!handler) {
        response.status = 404;
        return;
    }
    const Answer answer = handler(request);  // may wait on a gate: outside the lock
    response.status = answer.status;
    response.set_content(answer.body, answer.content_type);
}

AppHarness::AppHarness() : _opened_store(std::make_shared<std::vector<QUrl>>()) {
    std::filesystem::create_directories(save_folder());
    options.config_path = _dir / "config.json";
    options.default_save_path = _dir / "missing-default";
    options.program_folder = _dir.path();
    options.resource_folder = _dir.path();
    options.watcher.queue_path = _dir / "outbox.json";
    options.watcher.program_folder = _dir.path();
    options.first_check_delay = std::chrono::milliseconds(1);
    options.first_watcher_delay = std::chrono::hours(1);
    options.choose_folder = [](QWidget*, const QString&) { return QString(); };
    options.search_folder = [] { return SearchResult{}; };
    options.open_url = [store = _opened_store](const QUrl& url) {
        store->push_back(url);
        return true;
    };
}

std::unique_ptr<App> AppHarness::make_app(const Json& cfg) {
    save_cfg(cfg, options.config_path);
    return std::make_unique<App>(options);
}

QString log_text(const App& app) {
    return app._log->toPlainText();
}

int count_of(const QString& text, const QString& part) {
    return static_cast<int>(text.count(part));
}

bool hand_cursor(const QWidget* widget) {
    return widget->testAttribute(Qt::WA_SetCursor) &&
           widget->cursor().shape() == Qt::PointingHandCursor;
}

bool styled(const QWidget* widget, const char* colour) {
    return widget->styleSheet().contains(QStringLiteral("{ color: %1;").arg(QLatin1String(colour)));
}

void left_click(QWidget* widget) {
    const QPointF at(2, 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
}

}  // namespace velmora::test
