#!/usr/bin/python3
"""A headless Chromium for the web page's tests, driven one command a line.

Reads JSON commands from standard input, one a line, and answers each with
one JSON line on standard output:
  {"open": URL}          loads the page            -> {"ok": true}
  {"eval": EXPRESSION}   the expression's value    -> {"value": ...}
  {"screenshot": PATH}   a PNG of the window       -> {"ok": true}
A failure answers {"error": TEXT}. End of input quits the browser.
The profile lives in the folder given as the first argument; the driver is
Debian's /usr/bin/chromedriver (nothing is downloaded)."""
import json
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def main():
    profile = sys.argv[1]
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     "--disable-component-update", "--window-size=1100,1300",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    service = Service(executable_path="/usr/bin/chromedriver", log_path=profile + "/chromedriver.log")
    browser = webdriver.Chrome(service=service, options=options)
    browser.set_page_load_timeout(20)
    browser.set_script_timeout(10)
    print(json.dumps({"ok": True, "ready": True}), flush=True)
    try:
        for line in sys.stdin:
            try:
                command = json.loads(line)
                if "open" in command:
                    browser.get(command["open"])
                    answer = {"ok": True}
                elif "eval" in command:
                    answer = {"value": browser.execute_script("return " + command["eval"])}
                elif "screenshot" in command:
                    answer = {"ok": browser.save_screenshot(command["screenshot"])}
                else:
                    answer = {"error": "unknown command"}
            except Exception as e:  # the test reads the reason
                answer = {"error": str(e).splitlines()[0] if str(e) else type(e).__name__}
            print(json.dumps(answer), flush=True)
    finally:
        browser.quit()


if __name__ == "__main__":
    main()
