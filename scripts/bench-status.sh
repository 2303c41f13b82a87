#!/usr/bin/env bash
# The CPU one scrape of /metrics (and one /api/status) costs the service with 32 bridges on echo
# devices: the service's own CPU clock (/proc/PID/stat) over 500 requests, in nine rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TARGETS=quaylink scripts/build.sh
python3 - "${BUILD_DIR:-build}/bin/quaylink" <<'PY'
import os, re, socket, statistics, subprocess, sys, tempfile, urllib.request

program = sys.argv[1]
work = tempfile.TemporaryDirectory()
def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
config = os.path.join(work.name, "quaylink.conf")
with open(config, "w") as f:
    for n in range(32):
        f.write(f"[b{n}]\nserial = loop://\ntcp-port = {free_port()}\nbind = 127.0.0.1\n")
service = subprocess.Popen([program, "--config", config, "--control", os.path.join(work.name, "c"),
                            "--http", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
try:
    for line in service.stdout:
        found = re.match(r"Status page at (\S+)", line)
        if found:
            page = found.group(1)
            break
    ticks = os.sysconf("SC_CLK_TCK")
    def cpu():
        fields = open(f"/proc/{service.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks
    for path in ("metrics", "api/status"):
        rounds = []
        for _ in range(9):
            before = cpu()
            for _ in range(500):
                urllib.request.urlopen(page + path).read()
            rounds.append((cpu() - before) / 500 * 1000)
        print(f"/{path}: {statistics.median(rounds):.3f} ms CPU per request (median of 9 rounds"
              f" of 500; min {min(rounds):.3f}, max {max(rounds):.3f})")
finally:
    service.terminate()
    service.wait(10)
PY
