#!/usr/bin/python3
"""Browses DNS-SD service types with python-zeroconf (the library Home Assistant discovers with)
for a while and prints every service it resolved as one JSON object a line:
type, name, port, addresses and TXT items.

    dnssd_browse.py SECONDS TYPE...      e.g. 3 _iostream._tcp _zwave._tcp
"""
import json
import sys
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf


def main():
    seconds = float(sys.argv[1])
    types = [t if t.endswith(".local.") else t + ".local." for t in sys.argv[2:]]
    zc = Zeroconf()
    seen = {}

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            seen.pop(name, None)
        else:
            seen[name] = service_type

    browsers = [ServiceBrowser(zc, t, handlers=[changed]) for t in types]
    time.sleep(seconds)
    found = []
    for name, service_type in sorted(seen.items()):
        info = zc.get_service_info(service_type, name, timeout=3000)
        if info is None:
            continue
        txt = {}
        for key, value in (info.properties or {}).items():
            txt[key.decode()] = None if value is None else value.decode(errors="replace")
        found.append({
            "type": service_type[: -len(".local.")],
            "name": name[: -len(service_type) - 1],
            "port": info.port,
            "addresses": info.parsed_addresses(),
            "txt": txt,
        })
    for browser in browsers:
        browser.cancel()
    zc.close()
    for service in found:
        print(json.dumps(service, sort_keys=True))


if __name__ == "__main__":
    main()
