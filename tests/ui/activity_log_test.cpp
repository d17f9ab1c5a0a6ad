#include "app_harness.hpp"

#include <QPlainTextEdit>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <thread>

namespace velmora::test {
namespace {

class ActivityLog : public testing::Test {
protected:
    void SetUp() override { app = harness.make_app(Json::object()); }

    void log_numbered(int from, int to) {
        for (int i = from; i <= to; ++i) app->_log_msg(QString::number(i));
    }

    Harness harness;
    std::unique_ptr<App> app;
};

// The colour a line was inserted in; invalid when it carries none of its own.
QColor line_colour(const App& app, int line) {
    const QTextBlock block = app._log->document()->findBlockByNumber(line);
    const QTextCharFormat format = block.begin().fragment().charFormat();
    if (!format.hasProperty(QTextFormat::ForegroundBrush)) return {};
    return format.foreground().color();
}

TEST_F(ActivityLog, StartsWithItsEmptyBottomLineOnly) {
    EXPECT_EQ(log_lines(*app), std::vector<QString>{QString()});
}

TEST_F(ActivityLog, LevelsChooseTheColour) {
    const struct {
        const char* level;
        QColor colour;  // invalid: the log's own colour
    } cases[] = {
        {"success", QColor("#4caf7d")},
        {"error", QColor("#e05555")},
        {"info", QColor("#5b9cf6")},
        {"result", QColor("#e2e2e2")},
        {"wr", QColor("#ffd700")},
        {"", QColor()},
        {"Error", QColor()},
        {"sucess", QColor()},
        {"warning", QColor()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        app->_log_msg(QStringLiteral("line at ") + c.level, QString::fromLatin1(c.level));
        EXPECT_EQ(log_lines(*app).front(), QStringLiteral("line at ") + c.level);
        EXPECT_EQ(line_colour(*app, 0), c.colour);
    }
    app->_log->ensurePolished();
    EXPECT_EQ(app->_log->palette().color(QPalette::Text), QColor("#666666"));
}

TEST_F(ActivityLog, NewestOnTopWithTheEmptyLineBelow) {
    app->_log_msg(QStringLiteral("first"), QStringLiteral("info"));
    app->_log_msg(QStringLiteral("second"));
    app->_log_msg(QString());
    EXPECT_EQ(log_lines(*app), (std::vector<QString>{"", "second", "first", ""}));
}

TEST_F(ActivityLog, MarkupIsShownAsItIs) {
    app->_log_msg(QStringLiteral("<b>bold</b> &amp;"), QStringLiteral("error"));
    EXPECT_EQ(log_lines(*app).front(), QStringLiteral("<b>bold</b> &amp;"));
}

TEST_F(ActivityLog, FirstTrimAtTheThreeHundredthMessage) {
    log_numbered(1, 299);
    auto lines = log_lines(*app);
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines.front(), "299");
    EXPECT_EQ(lines[298], "1");
    EXPECT_EQ(lines.back(), "");

    log_numbered(300, 300);
    lines = log_lines(*app);
    ASSERT_EQ(lines.size(), 299u);
    EXPECT_EQ(lines.front(), "300");
    EXPECT_EQ(lines.back(), "2");  // the oldest and the empty line went

    log_numbered(301, 301);
    lines = log_lines(*app);
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines.back(), "2");

    log_numbered(302, 302);
    lines = log_lines(*app);
    ASSERT_EQ(lines.size(), 299u);
    EXPECT_EQ(lines.front(), "302");
    EXPECT_EQ(lines.back(), "4");  // two went at once

    log_numbered(303, 1000);
    lines = log_lines(*app);
    EXPECT_EQ(lines.size(), 299u);
    EXPECT_EQ(lines.front(), "1000");
    EXPECT_EQ(lines.back(), "702");
    // Nothing grows behind the lines: no undo history.
    EXPECT_EQ(app->_log->document()->availableUndoSteps(), 0);
}

TEST_F(ActivityLog, ALineBreakMakesTwoLinesAndATrimMayCutOneOfThem) {
    app->_log_msg(QStringLiteral("upper\nlower"));
    log_numbered(2, 298);  // 297 more: 299 message lines and the empty line
    auto lines = log_lines(*app);
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines[297], "upper");
    EXPECT_EQ(lines[298], "lower");

    log_numbered(299, 299);
    lines = log_lines(*app);
    ASSERT_EQ(lines.size(), 299u);
    EXPECT_EQ(lines.back(), "upper");
}

// Only a line feed (alone or after a CR) breaks a line; a server's text may hold the others.
TEST_F(ActivityLog, OtherBreakCharactersStayInTheirOneLine) {
    const struct {
        const char* name;
        QString message;
        std::vector<QString> lines;  // newest first, the empty bottom line included
    } cases[] = {
        {"lone CR", QStringLiteral("a\rb"), {QStringLiteral("a b"), QString()}},
        {"CR at the end", QStringLiteral("a\r"), {QStringLiteral("a "), QString()}},
        {"paragraph separator", QStringLiteral("a\u2029b"), {QStringLiteral("a b"), QString()}},
        {"frame marks", QStringLiteral("a\uFDD0b\uFDD1c"), {QStringLiteral("a b c"), QString()}},
        {"CR LF is one break",
         QStringLiteral("a\r\nb"),
         {QStringLiteral("a"), QStringLiteral("b"), QString()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness fresh;
        auto log_app = fresh.make_app(Json::object());
        log_app->_log_msg(c.message, QStringLiteral("error"));
        EXPECT_EQ(log_lines(*log_app), c.lines);
    }
}

TEST_F(ActivityLog, ALongMessageWrapsButCountsAsOneLine) {
    app->_log_msg(QString(40, QLatin1Char('a')) + QStringLiteral(" ") + QString(300, 'b'));
    EXPECT_EQ(log_lines(*app).size(), 2u);
}

TEST_F(ActivityLog, SinkCallsFromAnotherThreadArriveInOrder) {
    const EventSink sink = app->event_sink();
    std::thread sender([&] {
        for (int i = 0; i < 50; ++i) sink(std::to_string(i), "info");
    });
    sender.join();
    EXPECT_EQ(log_lines(*app).size(), 1u);  // nothing runs before the event loop does
    ASSERT_TRUE(wait_until([&] { return log_lines(*app).size() == 51; }));
    const auto lines = log_lines(*app);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[49 - i], QString::number(i));
    EXPECT_EQ(line_colour(*app, 0), QColor("#5b9cf6"));
}

}  // namespace
}  // namespace velmora::test
