#!/usr/bin/env bash
# Soak: a service with 8 bridges through churn for 30 minutes (or the minutes given): clients
# arriving and leaving, observers, devices lost and back, a reload every minute, a status request
# and a metrics scrape every second. Prints RSS, open descriptors and wakeups per second of a
# quiet stretch every five minutes from the second on, and at the end; nothing may grow once the
# rate histories are full (five minutes).
# Not part of CI: `scripts/soak.sh [MINUTES]`, after a build (BUILD_DIR, default build).
# SOAK_RELOAD_SECONDS reloads more often than every minute, to bring out what reloads leave;
# SOAK_WRAP runs the service under a tool (`SOAK_WRAP="heaptrack -o /tmp/soak"`): the figures
# are then the service's own, read from the process the tool started.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh socat
exec python3 - "${BUILD_DIR:-build}/bin/quaylink" "${1:-30}" <<'PY'
import atexit, os, random, signal, socket, subprocess, sys, tempfile, time, urllib.request

program, minutes = os.path.abspath(sys.argv[1]), float(sys.argv[2])
reload_every = float(os.environ.get("SOAK_RELOAD_SECONDS", "60"))
wrap = os.environ.get("SOAK_WRAP", "").split()
work = tempfile.mkdtemp(prefix="quaylink-soak-")
rng = random.Random(7)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

# Four bridges on pseudo-terminals a socat makes (its death is a device lost), four on loop://.
devices = {}
def start_device(n):
    link, peer = f"{work}/dev{n}", f"{work}/peer{n}"
    devices[n] = subprocess.Popen(["socat", f"PTY,link={link},raw,echo=0",
                                   f"PTY,link={peer},raw,echo=0"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(link):
            return
        time.sleep(0.05)

ports = [free_port() for _ in range(8)]
http = free_port()
def write_config(extra_idle):
    with open(f"{work}/quaylink.conf", "w") as f:
        for n, port in enumerate(ports):
            f.write(f"[b{n}]\nserial = {f'{work}/dev{n}' if n < 4 else 'loop://'}\n"
                    f"tcp-port = {port}\nbind = 127.0.0.1\nwhen-busy = observe\n"
                    f"idle-timeout = {extra_idle if n == 7 else 0}\n")
for n in range(4):
    start_device(n)
write_config(0)
control = f"{work}/control"
service = subprocess.Popen(wrap + [program, "--config", f"{work}/quaylink.conf",
                                   "--control", control, "--http", str(http)],
                           stdout=subprocess.DEVNULL, stderr=open(f"{work}/stderr", "w"))

def find_service():
    # The service itself, or under a wrapper the descendant running the program.
    for _ in range(100):
        parents = {}
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(
                        int(entry))
            except (ValueError, OSError):
                pass
        family = [service.pid]
        while family:
            pid = family.pop()
            family += parents.get(pid, [])
            try:
                if os.readlink(f"/proc/{pid}/exe") == program:
                    return pid
            except OSError:
                pass
        time.sleep(0.1)
    service.kill()
    sys.exit("the service did not start")
pid = find_service()

@atexit.register
def leave_nothing_behind():
    # Also when the script fails half-way: no service or device outlives it.
    if service.poll() is None:
        os.kill(pid, signal.SIGTERM)
        service.wait(timeout=120)
    for d in devices.values():
        d.kill()
time.sleep(2)

def proc(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
def switches():
    return proc("voluntary_ctxt_switches:") + proc("nonvoluntary_ctxt_switches:")
def snapshot(label):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    before = switches(); time.sleep(10); after = switches()
    # RSS apart: anonymous (the heap, stacks) and file-backed (code and data of the libraries,
    # paged in as a path runs the first time).
    print(f"{label}: RSS {proc('VmRSS:')} KiB ({proc('RssAnon:')} anonymous, "
          f"{proc('RssFile:')} file-backed), {fds} descriptors, "
          f"{(after - before) / 10:.1f} wakeups/s while quiet", flush=True)

clients = []
def churn_once(now):
    if clients and rng.random() < 0.5:
        c = clients.pop(rng.randrange(len(clients)))
        c.close()
    else:
        try:
            c = socket.create_connection(("127.0.0.1", rng.choice(ports)), timeout=2)
            c.setblocking(False)
            try:
                c.send(os.urandom(rng.randint(1, 4096)))
            except OSError:
                pass
            clients.append(c)
        except OSError:
            pass
    for c in clients:
        try:
            while c.recv(65536):
                pass
        except (BlockingIOError, OSError):
            pass
    if rng.random() < 0.02:
        n = rng.randrange(4)
        devices[n].kill(); devices[n].wait()
        time.sleep(0.5)
        start_device(n)

end = time.monotonic() + minutes * 60
next_reload = time.monotonic() + reload_every
snapshot_at = time.monotonic() + 120
scrapes = requests = reloads = 0
while time.monotonic() < end:
    now = time.monotonic()
    churn_once(now)
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{http}/metrics", timeout=5).read()
        scrapes += 1
    except OSError as e:
        print("scrape failed:", e, flush=True)
    if subprocess.run([program, "status", "--json", "--control", control],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        requests += 1
    if now >= next_reload:
        # Every other reload changes one bridge, so restarts are part of the churn.
        write_config(600 if reloads % 2 == 0 else 0)
        os.kill(pid, signal.SIGHUP)
        reloads += 1
        next_reload += reload_every
    if now >= snapshot_at and now + 60 < end:
        for c in clients:
            c.close()
        clients.clear()
        time.sleep(2)
        snapshot(f"after {(now - (end - minutes * 60)) / 60:.0f} minutes")
        snapshot_at += 300
    time.sleep(max(0.0, 1.0 - (time.monotonic() - now)))

for c in clients:
    c.close()
time.sleep(2)
snapshot(f"after {minutes:g} minutes")
print(f"{scrapes} scrapes, {requests} status requests, {reloads} reloads; service alive: "
      f"{service.poll() is None}", flush=True)
leave_nothing_behind()
print("stderr of the service:", open(f"{work}/stderr").read().strip() or "(empty)")
PY
