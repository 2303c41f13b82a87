#!/usr/bin/env python3
# Turns Quaylink capture files back into the byte streams they recorded.
# Usage: capture-streams.py CAPTURE... PREFIX   (the oldest file first, e.g. cap.txt.1 cap.txt)
# writes PREFIX.line-to-client and PREFIX.client-to-line, the bytes that reached the other side,
# and PREFIX.from-line, every byte read from the line, whether a client took it or not.
import sys

passed = {"L>C": bytearray(), "C>L": bytearray()}
from_line = bytearray()
# The size of each direction's last chunk: a drop mark after a chunk takes back from it what did
# not pass (all of it for no-client, the end a slow client had no room for).
last_chunk = {"L>C": 0, "C>L": 0}
for path in sys.argv[1:-1]:
    with open(path) as capture:
        for record in capture:
            if record.startswith("#") or not record.strip():
                continue
            stamp, direction, count, data = record.split()
            if not data.startswith("dropped:"):
                chunk = bytes.fromhex(data)
                passed[direction] += chunk
                last_chunk[direction] = len(chunk)
                if direction == "L>C":
                    from_line += chunk
            elif data in ("dropped:no-client", "dropped:slow-client"):
                taken_back = min(int(count), last_chunk[direction])
                del passed[direction][len(passed[direction]) - taken_back :]
                last_chunk[direction] -= taken_back
with open(sys.argv[-1] + ".line-to-client", "wb") as out:
    out.write(passed["L>C"])
with open(sys.argv[-1] + ".client-to-line", "wb") as out:
    out.write(passed["C>L"])
with open(sys.argv[-1] + ".from-line", "wb") as out:
    out.write(from_line)
