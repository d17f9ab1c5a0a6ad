/*
 * Checks the main window as it is drawn and laid out: colours, fonts, sizes, positions and the
 * order of its controls. Each test gets a new window from SetUp, which shows it and lets events
 * run so that the layout is done before anything is measured. Text colours come from the palette,
 * while backgrounds are read from a picture of the widget, which therefore needs some size.
 * Positions are turned into window coordinates where widgets with different parents are compared.
 * Tests that change a text run the events again before measuring.
 */
#include "app_harness.hpp"
#include "settings/program_version.hpp"
#include "ui/click_label.hpp"
#include "ui/qt_text.hpp"

#include <QFontInfo>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace velmora::test {
namespace {

// Polishing applies the style first; before it the palette may still hold the default colours.
QColor text_colour(QWidget* widget) {
    widget->ensurePolished();
    return widget->palette().color(widget->foregroundRole());
}

// The colour that covers most of the widget as drawn: its background. `pressed` shows a
// button held down, which has the look it has under the pointer.
QColor background(QWidget* widget, bool pressed = false) {
    // For anything but a button the cast gives null and `pressed` has no effect.
    auto* button = qobject_cast<QPushButton*>(widget);
    if (button != nullptr) button->setDown(pressed);
    const QImage image = widget->grab().toImage();
    if (button != nullptr) button->setDown(false);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    }
    // Text usually covers fewer pixels than the area behind it, so the most frequent colour is
    // taken as the background. An empty picture would leave no entry to read, so the widget must
    // have a size. On a tie the lower colour value wins, as the map is sorted.
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; });
    return QColor(most->first);
}

// For labels reached by what they say rather than by a member. The text has to match exactly; the
// first match is returned, or null if there is none.
QWidget* find_label(App& app, const QString& text) {
    for (QLabel* label : app.findChildren<QLabel*>()) {
        if (label->text() == text) return label;
    }
    return nullptr;
}

class WindowLook : public testing::Test {
protected:
    void SetUp() override {
        // Port 1 on this machine, so the tests do not reach a real league.
        app = harness.make_app(Json{{"server_url", "http://127.0.0.1:1"}});
        app->show();
        ASSERT_TRUE(wait_until([&] { return app->isVisible(); }));
        pump(std::chrono::milliseconds(20));
    }
    Harness harness;
    std::unique_ptr<App> app;
};

TEST_F(WindowLook, TitleAndFixedSize) {
    EXPECT_EQ(app->windowTitle(), QStringLiteral("Velmora  v" VELMORA_PROGRAM_VERSION));
    EXPECT_EQ(app->size(), QSize(420, 600));
    EXPECT_EQ(app->minimumSize(), QSize(420, 600));
    EXPECT_EQ(app->maximumSize(), QSize(420, 600));
    // The fixed size alone keeps the user from resizing; the Windows fixed-size hint would also
    // keep the window at its native size on a screen of other scaling.
    EXPECT_FALSE(app->windowFlags().testFlag(Qt::MSWindowsFixedSizeDialogHint));
    EXPECT_EQ(background(app.get()), QColor("#0d0d0d"));
}

struct LabelCase {
    const char* name;
    // Called inside the loop, so a label that is not found is reported under its own row's name.
    std::function<QWidget*(App&)> widget;
    QString text;
    QColor colour;
    QColor back;
    int points;
    bool bold;
};

TEST_F(WindowLook, LabelsShowTheirTextColourAndFont) {
    const QColor bg("#0d0d0d"), surface("#181818"), muted("#666666");
    const std::vector<LabelCase> cases = {
        {"title", [](App& a) { return find_label(a, "Velmora"); }, "Velmora", QColor("#f5a623"),
         surface, 11, true},
        {"version", [](App& a) { return a._ver_lbl; }, "v" VELMORA_PROGRAM_VERSION, muted, surface,
         8, false},
        {"status text", [](App& a) { return a._status_lbl; }, "Connecting\u2026", muted, surface, 8,
         false},
        {"status dot", [](App& a) { return a._status_dot; }, "\u25CF", muted, surface, 9, true},
        {"account", [](App& a) { return a._account_lbl; }, "Not logged in", muted, bg, 9, false},
        {"folder", [](App& a) { return a._folder_lbl; }, "Detecting\u2026", muted, bg, 8, false},
        {"watch", [](App& a) { return a._watch_lbl; }, "", muted, bg, 8, false},
        {"chat", [](App& a) { return a._chat_lbl; }, "", muted, bg, 8, false},
        {"section 1", [](App& a) { return find_label(a, "TWITCH ACCOUNT"); }, "TWITCH ACCOUNT",
         muted, bg, 7, true},
        {"section 2", [](App& a) { return find_label(a, "SAVE FOLDER"); }, "SAVE FOLDER", muted, bg,
         7, true},
        {"section 3", [](App& a) { return find_label(a, "OBS TEXT FILES"); }, "OBS TEXT FILES",
         muted, bg, 7, true},
        {"section 4", [](App& a) { return find_label(a, "ACTIVITY"); }, "ACTIVITY", muted, bg, 7,
         true},
        {"file names", [](App& a) { return a._files_lbl; },
         "Velmora_TotalPoints.txt  \u2022  Velmora_PointsToday.txt  \u2022  "
         "Velmora_WorldRecords.txt  \u2022  Velmora_AvgPointsPerRace.txt",
         muted, bg, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* widget = c.widget(*app);
        ASSERT_NE(widget, nullptr);
        auto* label = qobject_cast<QLabel*>(widget);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), c.text);
        // Plain text, so a folder or account name with angle brackets is shown as it is and not
        // read as markup.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(text_colour(widget), c.colour);
        // The watch and chat labels are empty at this point and may have no area to draw, so the
        // picture is taken only where there is something to see.
        if (widget->isVisible() && widget->width() > 2 && widget->height() > 2) {
            EXPECT_EQ(background(widget), c.back);
        }
        EXPECT_EQ(widget->font().pointSize(), c.points);
        EXPECT_EQ(widget->font().bold(), c.bold);
        EXPECT_FALSE(QFontInfo(widget->font()).fixedPitch());
    }
}

TEST_F(WindowLook, ProgramFolderLabelShowsTheFolderInNativeForm) {
    EXPECT_EQ(app->_obs_lbl->text(), native_separators(path_qtext(harness.program)));
    EXPECT_EQ(text_colour(app->_obs_lbl), QColor("#666666"));
    EXPECT_EQ(app->_obs_lbl->font().pointSize(), 8);
}

struct ButtonCase {
    const char* name;
    std::function<QPushButton*(App&)> button;
    QString text;
    QColor colour;
    QColor back;
    QColor hover;  // invalid: same as `back`
    int points;
    bool bold;
};

TEST_F(WindowLook, ButtonsAreFlatWithTheirColoursAndHover) {
    const QColor accent("#f5a623"), surface("#181818"), border("#2a2a2a"), dark("#111111"),
        text("#e2e2e2");
    const std::vector<ButtonCase> cases = {
        {"login",
         [](App& a) { return a._login_btn; },
         "Login with Twitch",
         dark,
         accent,
         {},
         9,
         true},
        {"browse", [](App& a) { return a._browse_btn; }, "Browse", text, surface, border, 8, false},
        {"auto find", [](App& a) { return a._autofind_btn; }, "Auto Find Save Folder", dark, accent,
         QColor("#ffd700"), 9, true},
        {"open folder", [](App& a) { return a._open_folder_btn; }, "Open Folder", text, surface,
         border, 8, false},
        {"dashboard", [](App& a) { return a._dashboard_btn; }, "Open Dashboard", text, surface,
         border, 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPushButton* button = c.button(*app);
        EXPECT_EQ(button->text(), c.text);
        EXPECT_TRUE(button->isEnabled());
        EXPECT_EQ(text_colour(button), c.colour);
        EXPECT_EQ(background(button), c.back);
        // The login row leaves the hover colour invalid, so its background has to stay the same
        // when held down. The others change, Browse for one from #181818 to #2a2a2a.
        EXPECT_EQ(background(button, true), c.hover.isValid() ? c.hover : c.back);
        EXPECT_EQ(button->font().pointSize(), c.points);
        EXPECT_EQ(button->font().bold(), c.bold);
    }
}

TEST_F(WindowLook, NoticesAreHiddenAndTakeNoRoom) {
    for (ClickLabel* notice : {app->_token_warn, app->_update_warn}) {
        EXPECT_FALSE(notice->isVisible());
        EXPECT_EQ(notice->textFormat(), Qt::PlainText);
        EXPECT_TRUE(notice->wordWrap());
        EXPECT_EQ(notice->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_EQ(notice->font().pointSize(), 8);
    }
    EXPECT_EQ(text_colour(app->_token_warn), QColor("#f5a623"));
    EXPECT_EQ(text_colour(app->_update_warn), QColor("#5b9cf6"));
    // Hiding the notices alone would not do: their container also has to shrink to nothing, or a
    // gap would stay in the body.
    EXPECT_EQ(app->_notices->height(), 0);
    // The ACTIVITY header follows the file names line directly (6 below it, 4 above itself).
    QWidget* activity = find_label(*app, "ACTIVITY");
    // bottom() is the last row inside the label, so 1 is added to get the first below it. A label
    // at y 100 with height 20 has bottom 119, and the header then starts at 130. Both are measured
    // in their parents' coordinates, so the two need the same parent.
    EXPECT_EQ(activity->y(), app->_files_lbl->geometry().bottom() + 1 + 6 + 4);
}

TEST_F(WindowLook, ShownNoticesStretchAcrossTheBodyAndWrapTheirText) {
    // Two hundred characters with a space in sixth place: five letters, a break, then 194 without
    // one, far wider than the body.
    app->_token_warn->setText(QString(200, QLatin1Char('w')).replace(5, 1, " "));
    app->_token_warn->show();
    app->_update_warn->setText(QStringLiteral("short"));
    app->_update_warn->show();
    pump(std::chrono::milliseconds(20));
    EXPECT_EQ(background(app->_token_warn), QColor("#2a1500"));
    EXPECT_EQ(background(app->_update_warn), QColor("#0a1a2a"));
    for (ClickLabel* notice : {app->_token_warn, app->_update_warn}) {
        // The body is the window less 12 on each side, 396.
        EXPECT_EQ(notice->width(), 420 - 2 * 12);
        EXPECT_EQ(notice->mapTo(app.get(), QPoint(0, 0)).x(), 12);
    }
    EXPECT_LT(app->_token_warn->y(), app->_update_warn->y());
    EXPECT_GT(app->_token_warn->height(), app->_update_warn->height());  // wrapped
}

TEST_F(WindowLook, ControlsStackInOrderWithTheirPlaces) {
    auto top = [&](QWidget* w) { return w->mapTo(app.get(), QPoint(0, 0)).y(); };
    auto left = [&](QWidget* w) { return w->mapTo(app.get(), QPoint(0, 0)).x(); };
    // One past the last pixel, unlike QRect::right(), so widgets that touch give equal numbers. A
    // margin of 12 in a window of 420 gives 408.
    auto right = [&](QWidget* w) { return left(w) + w->width(); };
    const std::vector<QWidget*> order = {
        app->_status_lbl,
        find_label(*app, "TWITCH ACCOUNT"),
        app->_account_lbl,
        find_label(*app, "SAVE FOLDER"),
        app->_folder_lbl,
        app->_autofind_btn,
        app->_watch_lbl,
        app->_chat_lbl,
        find_label(*app, "OBS TEXT FILES"),
        app->_obs_lbl,
        app->_files_lbl,
        find_label(*app, "ACTIVITY"),
        app->_log,
        app->_dashboard_btn,
    };
    // Each top must lie strictly below the one before. Tops alone are compared, so this shows the
    // order but not that nothing overlaps.
    for (std::size_t i = 1; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(top(order[i - 1]), top(order[i]));
    }
    // Header: title 12 from the left, the dot 12 from the right, the status text left of it.
    EXPECT_EQ(left(find_label(*app, "Velmora")), 12);
    EXPECT_EQ(right(app->_status_dot), 420 - 12);
    EXPECT_EQ(right(app->_status_lbl), left(app->_status_dot) - 4);
    // Body: 12 on each side; buttons at the right end, the dashboard at the left.
    EXPECT_EQ(left(app->_account_lbl), 12);
    EXPECT_EQ(right(app->_login_btn), 420 - 12);
    EXPECT_EQ(right(app->_browse_btn), 420 - 12);
    EXPECT_EQ(right(app->_autofind_btn), 420 - 12);
    EXPECT_EQ(right(app->_open_folder_btn), 420 - 12);
    EXPECT_EQ(left(app->_dashboard_btn), 12);
    // No gap between them: the folder text runs right up to the button.
    EXPECT_EQ(right(app->_folder_lbl), left(app->_browse_btn));
    EXPECT_EQ(left(app->_log), 12);
    EXPECT_EQ(app->_log->width(), 420 - 24);
    // Narrower than the 396 of the body, so the text wraps before it reaches the right margin.
    EXPECT_EQ(app->_files_lbl->width(), 390);
    EXPECT_TRUE(app->_files_lbl->wordWrap());
    // The log ends 8 above the footer.
    EXPECT_EQ(top(app->_dashboard_btn), top(app->_log) + app->_log->height() + 8);
}

TEST_F(WindowLook, ActivityLogLook) {
    QPlainTextEdit* log = app->_log;
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_FALSE(log->isUndoRedoEnabled());
    EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(text_colour(log), QColor("#666666"));
    EXPECT_EQ(background(log), QColor("#181818"));
    EXPECT_EQ(log->font().pointSize(), 8);
    EXPECT_TRUE(QFontInfo(log->font()).fixedPitch());
    // The height follows the font: 14 lines and 8 more, so a line spacing of 13 gives 190.
    const int line = QFontMetrics(log->font()).lineSpacing();
    EXPECT_EQ(log->height(), 14 * line + 8);
}

TEST_F(WindowLook, LongFolderTextDoesNotWidenTheWindow) {
    // Four hundred letters with no space between them would ask for more than the window's width
    // if the label passed the size of its text on to the layout.
    app->_folder_lbl->setText(QString(400, QLatin1Char('x')));
    pump(std::chrono::milliseconds(20));
    EXPECT_EQ(app->width(), 420);
    // The button's right edge, which has to stay at 408 and not be pushed out of the window.
    EXPECT_EQ(app->_browse_btn->mapTo(app.get(), QPoint(app->_browse_btn->width(), 0)).x(),
              420 - 12);
}

}  // namespace
}  // namespace velmora::test
