#!/usr/bin/python3
"""A headless Chromium for the web page's tests, driven one command a line.

Reads JSON commands from standard input, one a line, and answers each with
one JSON line on standard output:
  {"open": URL}          loads the page            -> {"ok": true}
  {"eval": EXPRESSION}   the expression's value    -> {"value": ...}
  {"screenshot": PATH}   a PNG of the window       -> {"ok": true}
A failure answers {"error": TEXT}. End of input quits the browser.
The profile lives in the folder given as the first argument; the driver is
Debian's /usr/bin/chromedriver (nothing is downloaded), started here on a
loopback port and stopped by its process."""
import json
import socket
import subprocess
import sys
import time

from selenium import webdriver


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_driver(profile):
    """chromedriver on a loopback port of its own, reached by address: Selenium's
    own Service looks for it at "localhost", and chromedriver for the browser it
    starts, which a system without /etc/hosts (a fresh debootstrap) does not
    resolve; so the browser is started here too, and attached to by address.
    Returns the process and its URL."""
    port = free_port()
    driver = subprocess.Popen(["/usr/bin/chromedriver", "--port=%d" % port,
                               "--log-path=" + profile + "/chromedriver.log"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    give_up = time.monotonic() + 30
    while time.monotonic() < give_up and driver.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return driver, "http://127.0.0.1:%d" % port
        except OSError:
            time.sleep(0.1)
    stop_process(driver)
    raise RuntimeError("chromedriver did not listen on 127.0.0.1:%d within 30 s" % port)


def stop_process(process):
    """Ends a process this script started, by its PID."""
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def start_chromium(profile):
    """Headless Chromium with its DevTools on a loopback port it picks, which
    it writes to DevToolsActivePort in its profile. Returns the process and
    the address chromedriver attaches to."""
    browser = subprocess.Popen(["/usr/bin/chromium", "--headless=new", "--no-sandbox",
                                "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                                "--disable-extensions", "--disable-background-networking",
                                "--disable-component-update", "--window-size=1100,1300",
                                "--remote-debugging-address=127.0.0.1",
                                "--remote-debugging-port=0", "--user-data-dir=" + profile,
                                "about:blank"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    give_up = time.monotonic() + 30
    while time.monotonic() < give_up and browser.poll() is None:
        try:
            with open(profile + "/DevToolsActivePort") as f:
                port = f.readline().strip()
            if port:
                return browser, "127.0.0.1:" + port
        except OSError:
            pass
        time.sleep(0.1)
    stop_process(browser)
    raise RuntimeError("chromium did not open its DevTools port within 30 s")


def main():
    profile = sys.argv[1]
    chromium, devtools = start_chromium(profile)
    try:
        driver, url = start_driver(profile)
    except Exception:
        stop_process(chromium)
        raise
    options = webdriver.ChromeOptions()
    options.debugger_address = devtools
    try:
        browser = webdriver.Remote(command_executor=url, options=options)
    except Exception:
        stop_process(driver)
        stop_process(chromium)
        raise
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
        stop_process(driver)
        stop_process(chromium)


if __name__ == "__main__":
    main()
