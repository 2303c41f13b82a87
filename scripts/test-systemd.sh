#!/usr/bin/env bash
# Runs the Debian package under a real systemd. A minimal Debian 12 root, made once with
# debootstrap and kept under the build directory, boots with systemd as PID 1 in systemd-nspawn
# (a network of its own, holding only loopback; a throw-away layer over the kept root, so each
# run starts from the same clean system). apt installs the package made by scripts/package.sh,
# and with two bridges, the echo device and a pseudo-terminal socat makes, the script checks
# what an operator relies on: readiness, the status line, the relay, an announcement through
# Avahi, a reload that keeps a streaming client, the watchdog, a clean stop and the journal. It powers the container off
# itself, whatever happens, and bounds every wait.
#
# Commands reach the container through nsenter into every namespace of its PID 1 (`inside`).
# With --register=no no machine is registered, so machinectl and systemd-run --machine cannot
# find it; its PID 1 is systemd-nspawn's child, which is all nsenter needs. Such a command is
# not in the container's control groups: anything that must outlive the command (socat) is
# started as a unit of the container's systemd through systemd-run.
#
# Needs root, debootstrap and systemd-container. Prints PASS or FAIL per check; exit status 1
# when a check failed, 2 when the container could not be made or booted.
# PACKAGE=path.deb picks the package (default: the one in $BUILD_DIR, build-package/).
set -uo pipefail
cd "$(dirname "$0")/.."
started_at=$SECONDS
build_dir=${BUILD_DIR:-build-package}
package=${PACKAGE:-$(ls "$build_dir"/quaylink_*.deb 2>/dev/null | head -n1)}
mirror=http://deb.debian.org/debian
work=$build_dir/systemd-test
failed=0

say() { printf '%s\n' "$*"; }
fatal() {
    say "FAIL: $*"
    exit 2
}
check() { # check NAME COMMAND...: PASS or FAIL after the command's outcome
    local name=$1
    shift
    if "$@"; then
        say "PASS: $name"
    else
        say "FAIL: $name"
        failed=1
    fi
}

[ "$(id -u)" -eq 0 ] || exec sudo --preserve-env=BUILD_DIR,PACKAGE "$0" "$@"
[ -f "$package" ] || fatal "no package: run scripts/package.sh first or set PACKAGE"
command -v debootstrap >/dev/null && command -v systemd-nspawn >/dev/null ||
    fatal "needs debootstrap and systemd-nspawn: scripts/deps.sh installs them"
package=$(realpath "$package")
mkdir -p "$work"
work=$(realpath "$work")

# The root holds the package's dependencies, so apt installs it without a network. A new set of
# dependencies makes a new root; roots for other sets are removed.
depends=$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/ //g' |
    grep -v '^$' | sort -u | paste -sd, -)
# Avahi, which the package recommends, so that the sandboxed service announces through it.
includes="systemd,dbus,socat,python3,avahi-daemon,$depends"
key=$(printf '%s\n' "bookworm $includes" | sha256sum | cut -c1-12)
root=$work/root-$key
if [ ! -f "$root/.complete" ]; then
    find "$work" -maxdepth 1 -name 'root-*' -exec rm -rf {} +
    say "Making the Debian 12 root (once): $root"
    timeout 1200 debootstrap --variant=minbase --include="$includes" bookworm "$root.part" \
        "$mirror" >"$work/debootstrap.log" 2>&1 ||
        fatal "debootstrap failed: see $work/debootstrap.log"
    # The container has no network: apt must not look for one.
    rm -f "$root.part/etc/apt/sources.list"
    touch "$root.part/.complete"
    mv "$root.part" "$root"
fi

# Boots the container. Its console goes to a log read when something fails.
console=$work/console.log
systemd-nspawn --quiet -D "$root" --volatile=overlay -b --register=no --keep-unit \
    --private-network --console=pipe --bind-ro="$package":/srv/quaylink.deb \
    </dev/null >"$console" 2>&1 &
nspawn=$!
leader=""

poweroff() {
    kill -0 "$nspawn" 2>/dev/null || return 0
    [ -n "$leader" ] && timeout 10 nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 60); do
        kill -0 "$nspawn" 2>/dev/null || return 0
        sleep 0.5
    done
    # Not down in 30 s: nspawn halts it at SIGTERM, and SIGKILL ends whatever is left.
    kill -TERM "$nspawn" 2>/dev/null
    sleep 5
    kill -KILL "$nspawn" 2>/dev/null
    [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
    return 0
}
finish() {
    local status=$?
    poweroff
    wait "$nspawn" 2>/dev/null
    say "Container test: $((SECONDS - started_at)) s"
    exit "$status"
}
trap finish EXIT
trap 'exit 2' INT TERM

# A command run in the container, bounded in time: inside SECONDS COMMAND...
inside() {
    local limit=$1
    shift
    timeout "$limit" nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 "$@"
}
# Waits until a command succeeds: eventually SECONDS COMMAND...
eventually() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.3
    done
}

# The leader is the child of systemd-nspawn that has become systemd; before that, the child
# is still setting the container up and its namespaces are not yet the container's.
for _ in $(seq 100); do
    for child in $(pgrep -P "$nspawn"); do
        [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
    done
    [ -n "$leader" ] && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
done
[ -n "$leader" ] || fatal "systemd-nspawn did not start the container: $(tail -n 20 "$console")"
booted() { inside 5 systemctl is-system-running 2>/dev/null | grep -qE '^(running|degraded)$'; }
eventually 90 booted || fatal "the container did not boot in 90 s: $(tail -n 20 "$console")"
say "Booted in $((SECONDS - started_at)) s"

inside 120 apt-get install -y -q /srv/quaylink.deb >"$work/apt.log" 2>&1 ||
    fatal "apt could not install the package: $(tail -n 20 "$work/apt.log")"

# The device of the second bridge: a pseudo-terminal whose other end socat joins to a TCP port
# the checks use as the device's side.
inside 10 systemd-run --quiet --unit=device socat pty,link=/dev/ttyQL0,rawer,group=dialout,mode=660 \
    tcp-listen:7100,bind=127.0.0.1,reuseaddr >/dev/null || fatal "socat did not start"
eventually 10 inside 5 test -e /dev/ttyQL0 || fatal "socat made no pseudo-terminal"
write_config() {
    inside 5 tee /etc/quaylink/quaylink.conf >/dev/null
}
bridges="[echo]
serial = loop://
tcp-port = 7001
announce = zwave

[line]
serial = /dev/ttyQL0
tcp-port = 7002
bind = 127.0.0.1
"
write_config <<<"$bridges"
inside 30 systemctl start quaylink.service
service_started=$SECONDS

# Byte-exact relay, in Python: `relay ECHO_PORT` sends a pattern and wants it back; `relay
# CLIENT_PORT DEVICE_PORT` sends one each way between the client and the device's end;
# `relay stream PORT SECONDS` keeps streaming to the echo for a while and checks what came back.
relay() {
    inside 60 python3 - "$@" <<'EOF'
import socket, sys, time

def pattern(size, seed):
    return bytes(1 + (i * 7 + seed) % 255 for i in range(size))  # no NUL: the line drops them

def connect(port):
    return socket.create_connection(("127.0.0.1", int(port)), timeout=20)

def exchange(a, b, data):
    a.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = b.recv(65536)
        if not chunk:
            break
        got += chunk
    return got == data

if sys.argv[1] == "stream":
    client = connect(sys.argv[2])
    client.setblocking(False)
    data, got, end = pattern(2_000_000, 5), b"", time.monotonic() + float(sys.argv[3])
    sent = 0
    while time.monotonic() < end or len(got) < sent:
        if time.monotonic() < end and sent < len(data):
            try:
                sent += client.send(data[sent:sent + 4096])
            except BlockingIOError:
                pass
        try:
            chunk = client.recv(65536)
            if not chunk:
                break
            got += chunk
        except BlockingIOError:
            time.sleep(0.01)
        if time.monotonic() > end + 10:
            break
    print(f"streamed {sent} bytes, {len(got)} back")
    sys.exit(0 if got == data[:sent] and sent > 100_000 else 1)
elif len(sys.argv) == 2:
    client = connect(sys.argv[1])
    sys.exit(0 if exchange(client, client, pattern(300_000, 1)) else 1)
else:
    device, client = connect(sys.argv[2]), connect(sys.argv[1])
    ok = exchange(client, device, pattern(200_000, 2)) and exchange(device, client, pattern(200_000, 3))
    sys.exit(0 if ok else 1)
EOF
}

show() { inside 10 systemctl show -P "$1" quaylink.service; }
active() { [ "$(show ActiveState)" = active ]; }
listening() { # listening PORT: something accepts connections there
    inside 5 python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=2)" "$1" 2>/dev/null
}
status_line() { inside 10 systemctl status --no-pager quaylink.service | grep -qF "Status: \"$1\""; }
journal_has() { inside 20 journalctl -q -u quaylink.service -o cat | grep -qE "$1"; }

check "the unit is active" eventually 30 active
check "systemctl status shows the summary" eventually 10 status_line "2 bridges: 0 clients"
lists_both() {
    inside 10 quaylink status --json | inside 10 python3 -c '
import json, sys
sys.exit(0 if [b["name"] for b in json.load(sys.stdin)["bridges"]] == ["echo", "line"] else 1)'
}
check "quaylink status lists both bridges" lists_both
# The package made the service's system user; the service runs as it, with the dialout group.
own_user() {
    local pid uid dialout
    pid=$(show MainPID) && uid=$(inside 5 id -u quaylink) &&
        dialout=$(inside 5 getent group dialout | cut -d: -f3) || return 1
    inside 5 cat "/proc/$pid/status" >"$work/status.log" &&
        grep -qE "^Uid:\s+$uid\s" "$work/status.log" && ((uid != 0)) &&
        grep -qE "^Groups:.*\b$dialout\b" "$work/status.log"
}
check "the service runs as its own user, in the dialout group" own_user
# The service reaches Avahi over the system bus as its own user, and Avahi resolves the record
# it announced: the echo bridge's port under _zwave._tcp. Avahi is asked over the bus with
# busctl (no avahi-browse in the root, whose every package costs a new debootstrap).
announced_name() {
    inside 10 quaylink status | sed -nE 's/^\[echo\] _zwave\._tcp: announced as (.+)$/\1/p'
}
resolves() {
    local name
    name=$(announced_name)
    [ -n "$name" ] || return 1
    inside 10 busctl --system -- call org.freedesktop.Avahi / org.freedesktop.Avahi.Server \
        ResolveService iisssiu -1 -1 "$name" _zwave._tcp local -1 0 >"$work/resolve.log" 2>&1 &&
        grep -qE '"_zwave\._tcp" "local" "[^"]+" [0-9-]+ "[^"]+" 7001 ' "$work/resolve.log"
}
check "the service announces its record through Avahi" eventually 20 resolves
check "the journal says it is announced" journal_has '^\[echo\] DNS-SD: announced as '
check "the echo bridge relays byte-exact" relay 7001
check "the pseudo-terminal bridge relays byte-exact both ways" relay 7002 7100

# A reload that adds a bridge leaves the first bridge's streaming client untouched.
relay stream 7001 6 >"$work/stream.log" 2>&1 &
streamer=$!
sleep 1
write_config <<<"$bridges
[third]
serial = loop://
tcp-port = 7003
bind = 127.0.0.1
"
reloaded() { inside 30 systemctl reload quaylink.service; }
check "systemctl reload succeeds" reloaded
check "the reload starts the third bridge" eventually 15 listening 7003
stream_ok() { wait "$streamer" && cat "$work/stream.log"; }
check "the echo client streams through the reload with nothing lost" stream_ok
# socat ended with the device side's connection, taking the pseudo-terminal with it.
check "the summary follows the reload and the device's loss" \
    eventually 10 status_line "3 bridges: 0 clients, 1 device absent"

# The keep-alive holds the watchdog off for as long as the service runs; a hung service misses
# it: the watchdog kills it and systemd starts it again.
ran_past_watchdog() { ((SECONDS - service_started >= 12)); }
eventually 15 ran_past_watchdog
kept_alive() { [ "$(show NRestarts)" = 0 ] && active; }
check "the keep-alive holds the watchdog off (12 s, no restart)" kept_alive
old_pid=$(show MainPID)
inside 5 systemctl kill --signal=SIGSTOP --kill-whom=main quaylink.service
restarted() { active && [ "$(show MainPID)" != "$old_pid" ] && [ "$(show MainPID)" != 0 ]; }
# WatchdogSec=10s, RestartSec=5s, and time to spare.
check "a stopped service is restarted by the watchdog" eventually 40 restarted
check "the journal says the watchdog did it" journal_has "[Ww]atchdog timeout"
check "the restarted service relays again" eventually 15 relay 7003

inside 30 systemctl stop quaylink.service
stopped_cleanly() {
    [ "$(show ActiveState)" = inactive ] && [ "$(show Result)" = success ] &&
        [ "$(show ExecMainStatus)" = 0 ]
}
check "systemctl stop ends it cleanly" stopped_cleanly
named_lines() {
    journal_has '^\[echo\] Server TCP\(7001\)' && journal_has '^\[line\] Client connected :' &&
        journal_has '^\[third\] TCP/UART Server stopped !!'
}
check "the journal has each bridge's [NAME] lines" named_lines

if ((failed)); then
    say "--- journal of quaylink.service"
    inside 20 journalctl -q -u quaylink.service --no-pager -n 60
fi
exit "$failed"
