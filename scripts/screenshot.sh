#!/usr/bin/env bash
# Renders docs/screenshot.png: the real window under a virtual X server, just after start-up
# (left) and running on the built-in echo device with a client connected and bytes flowing
# (right); docs/monitor.png: that running window beside its traffic monitor; and
# docs/settings.png: the dialogs its "Settings..." button opens beside each other. Fonts are
# pinned to Liberation Sans and Liberation Mono so that the pictures do not depend on what else
# is installed. Installs what it needs itself (Xvfb, xdotool, ImageMagick).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh xvfb x11-utils x11-apps xdotool imagemagick python3
scripts/build.sh

work=$(mktemp -d)
display=:${SCREENSHOT_DISPLAY:-97}
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Only the Liberation fonts, with the usual Windows names mapped onto them.
cat >"$work/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/liberation2</dir>
  <cachedir>$work/fontcache</cachedir>
  <alias binding="same"><family>Arial</family><prefer><family>Liberation Sans</family></prefer></alias>
  <alias binding="same"><family>sans-serif</family><prefer><family>Liberation Sans</family></prefer></alias>
  <alias binding="same"><family>Courier New</family><prefer><family>Liberation Mono</family></prefer></alias>
  <alias binding="same"><family>monospace</family><prefer><family>Liberation Mono</family></prefer></alias>
</fontconfig>
CONF

Xvfb "$display" -screen 0 1320x400x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    xdpyinfo -display "$display" >/dev/null 2>&1 && break
    sleep 0.1
done
xdpyinfo -display "$display" >/dev/null

DISPLAY=$display FONTCONFIG_FILE=$work/fonts.conf QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
    python3 - "$root/build/bin/quaylink" "$work" <<'PY'
import os, socket, subprocess, sys, threading, time

program, work = sys.argv[1], sys.argv[2]

def wait_for(what, test, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"screenshot: gave up waiting for {what}")

def window():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "quaylink"],
                           capture_output=True, text=True).stdout.split()
    return found[0] if found else None

def shoot(window_id, name):
    # Let the window finish painting before taking it.
    time.sleep(0.8)
    xwd = subprocess.run(["xwd", "-silent", "-id", window_id], capture_output=True, check=True)
    subprocess.run(["convert", "xwd:-", os.path.join(work, name)], input=xwd.stdout, check=True)

def titled(name):
    def find():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                               capture_output=True, text=True).stdout.split()
        return found[0] if found else None
    return find

# Just after start-up, with every field at its default.
first = subprocess.Popen([program])
start_id = wait_for("the window", window)
shoot(start_id, "start.png")

# The dialogs of the "Settings..." button (in the bottom row, right of "Clear Display"): its
# menu's first entry, then its second.
subprocess.run(["xdotool", "windowmove", start_id, "0", "0"], check=True)
for entry, title, name in ((1, "Line settings", "line.png"), (2, "Who may connect", "access.png")):
    time.sleep(0.3)
    subprocess.run(["xdotool", "mousemove", "--window", start_id, "140", "304", "click", "1"],
                   check=True)
    # The menu is a window of its own: a click in the middle of its entry.
    def menu():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "quaylink"],
                               capture_output=True, text=True).stdout.split()
        return next((w for w in found if w != start_id), None)
    menu_id = wait_for("the settings menu", menu)
    shape = dict(line.split("=") for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", menu_id],
        capture_output=True, text=True, check=True).stdout.split())
    entries = 3
    y = int(int(shape["HEIGHT"]) * (entry - 0.5) / entries)
    subprocess.run(["xdotool", "mousemove", "--window", menu_id, "40", str(y), "click", "1"],
                   check=True)
    dialog_id = wait_for(f"the dialog {title}", titled(title))
    subprocess.run(["xdotool", "mousemove", "0", "399"], check=True)
    shoot(dialog_id, name)
    subprocess.run(["xdotool", "key", "--window", dialog_id, "Escape"], check=True)
    wait_for(f"{title} to close", lambda: not titled(title)())
first.terminate()
first.wait(10)

# Running on the built-in echo device, with a client on loopback sending lines that come back.
# The usual 8081 when it is free, any free port otherwise.
probe = socket.socket()
try:
    probe.bind(("0.0.0.0", 8081))
except OSError:
    probe.bind(("127.0.0.1", 0))
tcp_port = probe.getsockname()[1]
probe.close()
second = subprocess.Popen([program, "--start", "--serial", "loop://", "--tcp-port", str(tcp_port),
                           "--baud", "115200"])
window_id = wait_for("the window", window)

def connect():
    try:
        return socket.create_connection(("127.0.0.1", tcp_port), 1)
    except OSError:
        return None

client = wait_for("the listener", connect)
# About 4 KiB/s going round while the picture is taken, so that the counter and the rate show it.
line = b"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"

# Short commands in between, one with a NUL the line drops, for the monitor's rows.
def traffic():
    for turn in range(200):
        client.sendall(line * 3)
        client.recv(65536)
        time.sleep(0.025)
        client.sendall(b"AT+CSQ\r\n" if turn % 2 else b"AT\0+CSQ\r\n")
        client.recv(65536)
        time.sleep(0.025)

sender = threading.Thread(target=traffic)
sender.start()
time.sleep(2.5)
shoot(window_id, "running.png")

# The traffic monitor, opened by a double click on the counter, beside the window.
subprocess.run(["xdotool", "windowmove", window_id, "0", "0"], check=True)
time.sleep(0.3)
subprocess.run(["xdotool", "mousemove", "--window", window_id, "385", "50",
                "click", "--repeat", "2", "--delay", "80", "1"], check=True)

monitor_id = wait_for("the traffic monitor", titled("traffic monitor"))
subprocess.run(["xdotool", "windowmove", monitor_id, "540", "0"], check=True)
subprocess.run(["xdotool", "mousemove", "0", "399"], check=True)
time.sleep(1.5)
shoot(window_id, "beside.png")
shoot(monitor_id, "monitor.png")
sender.join()
client.close()
second.terminate()
second.wait(10)
PY

convert "$work/start.png" "$work/running.png" -bordercolor white -border 8 +append \
    -bordercolor white -border 0 -strip docs/screenshot.png
convert "$work/beside.png" "$work/monitor.png" -bordercolor white -border 8 -background white \
    -gravity north +append -strip docs/monitor.png
convert "$work/line.png" "$work/access.png" -bordercolor white -border 8 -background white \
    -gravity north +append -strip docs/settings.png
echo "wrote docs/screenshot.png, docs/monitor.png and docs/settings.png"
# The service's status page, in a browser of its own.
scripts/screenshot-status.sh
