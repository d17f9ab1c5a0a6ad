#include "app_harness.hpp"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump(std::chrono::milliseconds span) {
    wait_until([] { return false; }, span);
}

void Gate::open() {
    {
        const std::lock_guard lock(_mutex);
        _open = true;
    }
    _changed.notify_all();
}

void Gate::wait() {
    std::unique_lock lock(_mutex);
    _waiting = true;
    _changed.wait(lock, [&] { return _open; });
    _waiting = false;
}

std::string FakeSignIn::fetch_client_id(const std::string& server) {
    const std::lock_guard lock(mutex);
    asked_server = server;
    return client_id;
}

std::optional<TwitchAccount> FakeSignIn::login(const std::string& id,
                                               const OpenBrowser& open_browser) {
    ++logins;
    EXPECT_EQ(id, client_id);
    open_browser(browser_url);
    if (gate) gate->wait();
    if (cancelled) return std::nullopt;
    return account;
}

void FakeSignIn::cancel() {
    cancelled = true;
    if (gate) gate->open();
}

AppOptions Harness::options() {
    AppOptions out;
    out.config_path = config_path;
    out.default_save_path = default_save;
    out.program_folder = program;
    out.resource_folder = dir / "resources";
    out.watcher.queue_path = dir / "app" / "Velmora" / "outbox.json";
    out.watcher.program_folder = program;
    out.watcher.poll_interval = std::chrono::milliseconds(20);
    // The server status has its own tests; here it stays quiet.
    out.first_check_delay = std::chrono::hours(1);
    out.first_watcher_delay = std::chrono::milliseconds(1);
    out.choose_folder = [this](QWidget* parent, const QString& title) {
        ++chooser_calls;
        chooser_parent = parent;
        chooser_title = title;
        return chooser_answer;
    };
    out.search_folder = [this] { return search(); };
    out.sign_in = sign_in;
    out.open_url = [this](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    return out;
}

void Harness::save_settings(Json record) {
    if (!record.contains("server_url")) record["server_url"] = server;
    ASSERT_FALSE(save_cfg(record, config_path).has_value());
}

std::unique_ptr<App> Harness::make_app() {
    return std::make_unique<App>(options());
}

std::vector<QString> log_lines(const App& app) {
    std::vector<QString> lines;
    const QTextDocument* doc = app._log->document();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        lines.push_back(block.text());
    }
    return lines;
}

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace velmora::test
