#!/usr/bin/env python3
"""The status page of a running service in headless Chromium: every bridge is there, a byte
counter grows and the state changes when a client connects to the echo bridge.

Usage: statuspage_browser.py URL ECHO_PORT BRIDGE...  (exit 0 when all holds)"""
import re
import socket
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

url, echo_port, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]


def wait_for(what, test, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.2)
    sys.exit(f"gave up waiting for {what}")


profile = tempfile.TemporaryDirectory()
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile.name}", "--window-size=420,900", "--lang=en-US"):
    options.add_argument(flag)
browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    browser.get(url)

    def card(name):
        found = browser.find_elements(By.CSS_SELECTOR, f'section.bridge[data-bridge="{name}"]')
        return found[0] if found else None

    for name in names:
        wait_for(f"the card of {name}", lambda: card(name))
    echo = names[0]

    def classes(name):
        return card(name).get_attribute("class").split()

    def counter(name):
        return card(name).find_element(By.CSS_SELECTOR, ".bytes-line-to-client").text

    wait_for(f"{echo} listening", lambda: "listening" in classes(echo))
    # The header's clock as the cards give times: 24-hour, also where the locale says AM/PM.
    clock = browser.find_element(By.ID, "updated").text
    if not re.fullmatch(r"updated \d\d:\d\d:\d\d", clock):
        sys.exit(f"header clock: {clock!r}")
    for name in names[1:]:
        wait_for(f"{name} standing out", lambda: set(classes(name)) & {"device_absent", "cannot_start"})
        colour = card(name).value_of_css_property("background-color")
        if colour in ("rgba(255, 255, 255, 1)", "rgb(255, 255, 255)"):
            sys.exit(f"{name} does not stand out: {colour}")
    before = counter(echo)

    client = socket.create_connection(("127.0.0.1", echo_port), 5)
    wait_for(f"{echo} showing its client", lambda: "client" in classes(echo))
    state = card(echo).find_element(By.CSS_SELECTOR, ".state").text
    if not state.startswith("client 127.0.0.1 since "):
        sys.exit(f"state of {echo}: {state!r}")
    sent = 0
    for _ in range(3):
        client.sendall(b"x" * 20000)
        sent += 20000
        got = 0
        while got < 20000:
            got += len(client.recv(65536))
        shown = counter(echo)
        wait_for("the counter to grow", lambda: counter(echo) != shown, 10)
    after = counter(echo)
    if after == before:
        sys.exit(f"the counter stayed at {before}")
    print(f"ok: {echo} {before!r} -> {after!r}")
    client.close()
finally:
    browser.quit()
