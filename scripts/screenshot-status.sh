#!/usr/bin/env bash
# Renders docs/status-page.png: the service's status page (--http) in headless Chromium, with
# four bridges: two echo devices with clients and traffic, one whose device is absent and one
# that cannot start because its TCP port is taken.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh chromium chromium-driver python3-selenium fonts-liberation2
BUILD_TARGETS=quaylink scripts/build.sh

/usr/bin/python3 - "$root/build/bin/quaylink" "$root/docs/status-page.png" <<'PY'
import os, re, socket, subprocess, sys, tempfile, threading, time
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

program, picture = sys.argv[1], sys.argv[2]
work = tempfile.TemporaryDirectory()

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]

taken = socket.socket()
taken.bind(("127.0.0.1", 0))
taken.listen()
ports = {"plc": free_port(), "gps": free_port()}
config = os.path.join(work.name, "quaylink.conf")
with open(config, "w") as f:
    f.write(f"[plc]\nserial = loop://\ntcp-port = {ports['plc']}\nbind = 127.0.0.1\nbaud = 115200\n"
            f"[gps]\nserial = loop://\ntcp-port = {ports['gps']}\nbind = 127.0.0.1\nbaud = 9600\n"
            f"[zigbee]\nserial = /dev/serial/by-id/usb-ITead_Sonoff_Zigbee_3.0-if00-port0\n"
            f"tcp-port = {free_port()}\nbind = 127.0.0.1\nbaud = 115200\n"
            f"[console]\nserial = loop://\ntcp-port = {taken.getsockname()[1]}\nbind = 127.0.0.1\n")
service = subprocess.Popen([program, "--config", config, "--control",
                            os.path.join(work.name, "control"), "--http", "127.0.0.1:0"],
                           stdout=subprocess.PIPE, text=True)
try:
    page = None
    for line in service.stdout:
        found = re.match(r"Status page at (\S+)", line)
        if found:
            page = found.group(1)
            break
    threading.Thread(target=lambda: [None for _ in service.stdout], daemon=True).start()

    def traffic(port, size, pause, seconds):
        client = socket.create_connection(("127.0.0.1", port), 5)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            client.sendall(os.urandom(size).replace(b"\0", b"x"))
            got = 0
            while got < size:
                got += len(client.recv(65536))
            time.sleep(pause * (1.5 + (time.monotonic() % 7) / 7))
    runs = [threading.Thread(target=traffic, args=(ports["plc"], 3000, 0.05, 75)),
            threading.Thread(target=traffic, args=(ports["gps"], 120, 0.1, 75))]
    for run in runs:
        run.start()
    time.sleep(70)

    profile = tempfile.TemporaryDirectory()
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile.name}", "--window-size=1200,640",
                 "--font-render-hinting=none"):
        options.add_argument(flag)
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    browser.get(page)
    time.sleep(3)
    browser.save_screenshot(picture)
    browser.quit()
    for run in runs:
        run.join()
finally:
    service.terminate()
    service.wait(10)
print(f"wrote {picture}")
PY
