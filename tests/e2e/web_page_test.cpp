// web page in real browsers: the real binary on two simulated dongles (one
// unplugged after a while, one with a keyed carrier), a real icecast2 that is
// stopped and started again, and the page opened in headless Chromium,
// driven through selenium; a Firefox ESR smoke test beside it. The
// screenshot of the page is kept in the build tree (web-page.png).
#include "icecast.h"
#include "page_driver.h"
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A page expression's value, polled every 100 ms until it equals want, at
// most timeout_ms; the last value seen in *last.
bool page_until(page_driver* page, const std::string& expression, const std::string& want,
                int timeout_ms, std::string* last)
{
    return wait_until(
        [&] {
            *last = page_eval(page, expression);
            return *last == want;
        },
        timeout_ms);
}

// The attribute of the channel row of mount, or null.
std::string row_data(const std::string& mount, const std::string& key)
{
    return "(r => r ? r.dataset." + key +
           " : null)(document.querySelector('tr.channel[data-mount=\"" + mount + "\"]'))";
}

// The text of the stream cell of mount.
std::string stream_cell(const std::string& mount)
{
    return "(r => r ? r.querySelector('td.stream').textContent : null)(document.querySelector('"
           "tr.channel[data-mount=\"" +
           mount + "\"]'))";
}

// A digest of the waterfall canvas of device place: the count of its pixels
// that are not black, and a sum over all of them, as "lit:sum".
std::string waterfall_digest(int place)
{
    return "(c => { if (!c) return null; const d = c.getContext('2d').getImageData(0, 0, c.width, "
           "c.height).data; let lit = 0, sum = 0; for (let i = 0; i < d.length; i += 4) { const v "
           "= d[i] + d[i + 1] + d[i + 2]; if (v) lit++; sum = (sum * 31 + v) % 1000000007; } "
           "return lit + ':' + sum; })(document.querySelector('section.device[data-place=\"" +
           std::to_string(place) + "\"] canvas.waterfall'))";
}

int lit_pixels(const std::string& digest)
{
    // The value is a JSON string: "lit:sum".
    return digest.size() > 2 ? std::atoi(digest.c_str() + 1) : 0;
}

struct page_run {
    icecast_server server;
    std::string dir;
    int port = 0;
    child_process amcast;
};

// Dongle 0: "keyed" (a carrier keyed on 3 s, off 3 s) and "steady" (a
// carrier all along) on the server; dongle 1: "other", unplugged after 12 s.
bool start_run(page_run* r)
{
    if (!icecast_start(&r->server))
        return false;
    r->dir = make_temp_dir("amcast-page");
    r->port = free_port();
    auto line = [&](const char* mount, int frequency) {
        return "127.0.0.1 " + std::to_string(r->server.port) + " " + mount + " " +
               std::to_string(frequency) + " source " + r->server.source_password + "\n";
    };
    write_file(r->dir + "/config.txt", "2\n0 2 300 120000000 0\n" + line("keyed", 120100000) +
                                           line("steady", 120500000) + "1 1 250 130000000 0\n" +
                                           line("other", 130200000));
    write_file(r->dir + "/amcast.ini",
               "[web]\nlisten = 127.0.0.1:" + std::to_string(r->port) + "\n");
    r->amcast = amcast_start(r->dir,
                             "dongles 2\ndongle 0\nserial ALPHA\nnoise 0.5\n"
                             "signal 120100000 30 tone 500 0.5 key 3 3 1\n"
                             "signal 120500000 10 tone 800 0.5\n"
                             "dongle 1\nserial BRAVO\nnoise 0.5\nend_after 192\n",
                             {"--quiet"});
    return true;
}

TEST(web_page, shows_the_spectrum_squelch_streams_and_a_lost_dongle_in_chromium)
{
    std::string why;
    if (!page_driver_available(&why))
        GTEST_SKIP() << why;
    page_run r;
    ASSERT_TRUE(start_run(&r));
    page_driver page;
    ASSERT_TRUE(page_driver_start(&page)) << read_file(page.profile + "/driver.err");
    ASSERT_TRUE(page_open(&page, "http://127.0.0.1:" + std::to_string(r.port) + "/"));
    std::string last;

    // Both dongles and their channels, the streams up, the version.
    EXPECT_TRUE(page_until(&page, row_data("steady", "stream"), "\"up\"", 20000, &last)) << last;
    EXPECT_TRUE(page_until(&page, row_data("other", "stream"), "\"up\"", 10000, &last)) << last;
    EXPECT_EQ(page_eval(&page, "document.getElementById('version').textContent"),
              "\"" AMCAST_VERSION "\"");
    EXPECT_EQ(page_eval(&page, "document.querySelectorAll('section.device').length"), "2");

    // The waterfall draws and moves on.
    std::string first;
    EXPECT_TRUE(wait_until(
        [&] {
            first = page_eval(&page, waterfall_digest(0));
            return lit_pixels(first) > 1024 * 5;
        },
        10000))
        << first;
    std::string later;
    EXPECT_TRUE(wait_until(
        [&] {
            later = page_eval(&page, waterfall_digest(0));
            return !later.empty() && later != first && lit_pixels(later) > lit_pixels(first);
        },
        5000))
        << first << " " << later;

    // The keyed channel's squelch opens while keyed and shuts after.
    EXPECT_TRUE(page_until(&page, row_data("keyed", "squelch"), "\"open\"", 10000, &last)) << last;
    EXPECT_TRUE(page_until(&page, row_data("keyed", "squelch"), "\"closed\"", 10000, &last))
        << last;
    EXPECT_TRUE(page_until(&page, row_data("keyed", "squelch"), "\"open\"", 10000, &last)) << last;

    // Dongle 1 unplugged: lost, its channel down with the reason.
    EXPECT_TRUE(page_until(
        &page, "document.querySelector('section.device[data-place=\"1\"]').dataset.state",
        "\"lost\"", 20000, &last))
        << last;
    EXPECT_TRUE(page_until(&page, stream_cell("other"), "\"down: dongle lost\"", 5000, &last))
        << last;
    // The event lines of what happened.
    EXPECT_NE(page_eval(&page, "document.getElementById('events').textContent").find("lost"),
              std::string::npos);

    // The picture, taken while the keyed carrier is on.
    page_until(&page, row_data("keyed", "squelch"), "\"open\"", 8000, &last);
    std::string shot = std::filesystem::current_path().string() + "/web-page.png";
    EXPECT_TRUE(page_screenshot(&page, shot));
    struct stat st;
    EXPECT_TRUE(stat(shot.c_str(), &st) == 0 && st.st_size > 20000) << shot;

    // The server stopped: the channel shows down with its reason within 2 s.
    icecast_stop(&r.server);
    auto stopped = std::chrono::steady_clock::now();
    bool down = page_until(&page, row_data("steady", "stream"), "\"down\"", 2000, &last);
    EXPECT_TRUE(down) << last << " after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - stopped)
                             .count()
                      << " ms";
    std::string reason = page_eval(&page, stream_cell("steady"));
    EXPECT_EQ(reason.rfind("\"down: ", 0), 0u) << reason;
    EXPECT_GT(reason.size(), std::string("\"down: \"").size()) << reason;

    // Back up once the server is (the reconnection thread's next scan).
    ASSERT_TRUE(icecast_start(&r.server));
    EXPECT_TRUE(page_until(&page, row_data("steady", "stream"), "\"up\"", 40000, &last)) << last;
    EXPECT_EQ(page_eval(&page, stream_cell("steady")), "\"up\"");

    page_driver_stop(&page);
    EXPECT_FALSE(process_wait(&r.amcast, 0)) << read_file(r.amcast.err_path);
    process_stop(&r.amcast);
    icecast_stop(&r.server);
}

// "WIDTH HEIGHT DARK" of a PNG (tests/support/png_pixels.py), "" when it cannot be read.
std::string png_pixels(const std::string& dir, const std::string& png)
{
    child_process p = process_start(
        {"/usr/bin/python3", AMCAST_SOURCE_DIR "/tests/support/png_pixels.py", png}, dir);
    if (!process_wait(&p, 60000))
        process_stop(&p);
    std::string out = read_file(p.out_path);
    return out.empty() ? out : out.substr(0, out.find('\n'));
}

TEST(web_page, renders_in_firefox_esr)
{
    const char* firefox = "/usr/bin/firefox-esr";
    if (access(firefox, X_OK) != 0)
        GTEST_SKIP() << firefox << " is not installed (scripts/install-deps.sh)";
    page_run r;
    ASSERT_TRUE(start_run(&r));
    ASSERT_TRUE(wait_until(
        [&] {
            std::string body;
            return icecast_http_get(r.port, "/status.json", "", 2000, &body) == 200 &&
                   body.find("\"stream\":\"up\"") != std::string::npos;
        },
        20000));
    // Its own profile and home, so that nothing of this machine's is used.
    std::string home = make_temp_dir("amcast-firefox");
    std::string shot = std::filesystem::current_path().string() + "/web-page-firefox.png";
    unlink(shot.c_str());
    child_process ff = process_start({firefox, "--headless", "--no-remote", "--profile", home,
                                      "--window-size=1100,900", "--screenshot", shot,
                                      "http://127.0.0.1:" + std::to_string(r.port) + "/"},
                                     home, {"HOME=" + home, "MOZ_HEADLESS=1"});
    bool ended = process_wait(&ff, 90000);
    if (!ended)
        process_stop(&ff);
    std::string err = read_file(ff.err_path);
    process_stop(&r.amcast);
    icecast_stop(&r.server);
    if (err.find("as root") != std::string::npos && err.find("not supported") != std::string::npos)
        GTEST_SKIP() << "firefox-esr does not run as root here: " << err;
    ASSERT_TRUE(ended) << err;
    // The page as its first document drew it: the devices' black spectrum
    // and waterfall canvases (each 1024 x 360) fill much of the window.
    const std::string pixels = png_pixels(home, shot);
    int width = 0, height = 0, dark = 0;
    std::sscanf(pixels.c_str(), "%d %d %d", &width, &height, &dark);
    EXPECT_EQ(width, 1100) << pixels << err;
    EXPECT_GT(height, 0);
    EXPECT_GT(dark, 200000) << pixels;
}

} // namespace
