// browser for the web page's tests: a headless Chromium driven by
// page_driver.py (selenium and Debian's chromedriver), one command at a time.
//
// page_driver_start starts the script in a process group of its own (its
// chromedriver and Chromium in it), with the browser's profile in a new
// temporary folder; page_driver_stop ends that group by its id. Every
// command waits at most its bound for the answer.
#pragma once

#include <string>
#include <sys/types.h>

struct page_driver {
    pid_t pid = -1;     // the script's, and its process group's
    int to_driver = -1; // commands
    int from_driver = -1;
    std::string profile;
    std::string pending; // bytes read past the last answer
};

// Whether this machine has the browser, its driver and selenium (the
// reason in why when not).
bool page_driver_available(std::string* why);

// Starts the browser; false (stopped again) when it did not answer ready in 60 s.
bool page_driver_start(page_driver* driver);
void page_driver_stop(page_driver* driver);

// One command (a JSON object on one line); the answer's line, "" when none
// came within timeout_ms.
std::string page_command(page_driver* driver, const std::string& json, int timeout_ms);

// Loads url; true when the page loaded.
bool page_open(page_driver* driver, const std::string& url);

// The value of a JavaScript expression in the page, as JSON text ("" when
// the command failed or timed out).
std::string page_eval(page_driver* driver, const std::string& expression);

// A PNG of the window at path.
bool page_screenshot(page_driver* driver, const std::string& path);

// A JSON string literal of text.
std::string json_quote(const std::string& text);
