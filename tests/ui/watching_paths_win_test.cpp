// The folder texts in Windows' own path forms: backslashes, forward slashes, drive roots, shares.

#include <QString>

#include <gtest/gtest.h>

#include <algorithm>

#include "app_harness.hpp"
#include "ui/app.hpp"
#include "ui/click_label.hpp"

namespace velmora::test {
namespace {

// The label takes the last part of the path and the log the whole path, so C:/Games/SaveGames
// gives SaveGames in one and C:\Games\SaveGames in the other. A drive root has no last folder, so
// the label ends after "Watching ".
TEST(WatchingOnWindows, LabelNamesTheLastFolderAndTheLogTheWholePathWithBackslashes) {
    const struct {
        const char* name;
        const char* saved;
        QString label;
        QString logged;
    } cases[] = {
        {"backslashes", "C:\\Games\\My Saves", QStringLiteral("\u25CF Watching My Saves"),
         QStringLiteral("Watching C:\\Games\\My Saves")},
        {"forward slashes", "C:/Games/SaveGames", QStringLiteral("\u25CF Watching SaveGames"),
         QStringLiteral("Watching C:\\Games\\SaveGames")},
        {"drive root", "D:\\", QStringLiteral("\u25CF Watching "), QStringLiteral("Watching D:\\")},
        {"drive root, forward slash", "D:/", QStringLiteral("\u25CF Watching "),
         QStringLiteral("Watching D:\\")},
        {"network share", "\\\\nas\\games\\Saves", QStringLiteral("\u25CF Watching Saves"),
         QStringLiteral("Watching \\\\nas\\games\\Saves")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each row keeps one row's settings and log out of the next.
        Harness h;
        auto app = h.make_app(Json{{"save_folder", c.saved}, {"twitch_login", "ann"}});
        app->_start_watcher();
        EXPECT_EQ(app->_watch_lbl->text(), c.label);
        const auto lines = log_lines(*app);
        // Looked for among all lines, as the start may have logged others; the first line is
        // printed only to help when it is missing.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end())
            << "log: " << (lines.empty() ? std::string() : lines.front().toStdString());
        app->_on_close();
    }
}

}  // namespace
}  // namespace velmora::test
