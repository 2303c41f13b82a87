#!/usr/bin/env python3
# Turns Quaylink capture files back into the two byte streams they recorded.
# Usage: capture-streams.py CAPTURE... PREFIX   (the oldest file first, e.g. cap.txt.1 cap.txt)
# writes PREFIX.line-to-client and PREFIX.client-to-line.
import sys

streams = {"L>C": bytearray(), "C>L": bytearray()}
for path in sys.argv[1:-1]:
    with open(path) as capture:
        for record in capture:
            if record.startswith("#"):
                continue
            stamp, direction, count, data = record.split()
            if not data.startswith("dropped:"):
                streams[direction] += bytes.fromhex(data)
with open(sys.argv[-1] + ".line-to-client", "wb") as out:
    out.write(streams["L>C"])
with open(sys.argv[-1] + ".client-to-line", "wb") as out:
    out.write(streams["C>L"])
