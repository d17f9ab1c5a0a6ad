// The dashboard page as a real browser builds it: hostile names stay text.
#include "league_fixture.hpp"

#include "service/endpoints.hpp"
#include "support/child_process.hpp"
#include "support/headless_chromium.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora::test {
namespace {

// One stored race carries markup in its login, map name and player name. Headless Chromium then
// loads the dashboard and dumps the DOM it built, so the searches below show what the parser made
// of the names and not just what the server sent.
TEST(DashboardInChromium, HostileStreamerAndMapNamesShowAsText) {
#ifdef _WIN32
    GTEST_SKIP() << "the headless browser test starts a POSIX child process";
#else
    if (!std::filesystem::exists(CHROMIUM)) {
        GTEST_SKIP() << CHROMIUM << " is not installed: the dashboard is NOT tested in a browser";
    }
    RunningLeague league;
    const std::string login = "<b id=\"login-injected\">ann</b>";
    // Put raw into a title element, this name would close it early, and its script would then set
    // the title to x. The exact title check below would catch that.
    const std::string map =
        "</title><b id=\"map-injected\">Loop</b><script>document.title='x'</script>";
    const HttpResponse stored = post_ingest(
        league.url(), "race",
        race_payload(login, "SnapshotId,Player,Points,WorldRecord\r\nabc,'\"<i>,7,1\r\n",
                     "MapName\r\n" + map + "\r\n"));
    ASSERT_EQ(stored.status, 200);

    TempDir dir;
    const auto dom = dir / "dom.html";
    ChildProcess browser(headless_chromium(dir / "profile", {"--dump-dom", league.url() + "/"}),
                         ChildOptions{dom, {}, {}});
    ASSERT_TRUE(browser.started());
    // The dump is read only after the browser has exited, so the searches never run on a
    // half-written file.
    ASSERT_EQ(browser.wait_for_exit(std::chrono::seconds(90)), 0);
    const std::string page = read_bytes(dom);

    EXPECT_NE(page.find("<title>Velmora dev league</title>"), std::string::npos) << page;
    for (const char* element : {"id=\"login-injected\"", "id=\"map-injected\""}) {
        const std::string text = element;
        // As text, the browser keeps the tag's angle brackets escaped in the dumped DOM.
        EXPECT_EQ(page.find("<b " + text), std::string::npos) << text;
        // The escaped form must be present too, because the check above would also pass on a page
        // that left the name out.
        EXPECT_NE(page.find("&lt;b " + text + "&gt;"), std::string::npos) << text;
    }
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_NE(page.find("Total points"), std::string::npos);
#endif
}

}  // namespace
}  // namespace velmora::test
