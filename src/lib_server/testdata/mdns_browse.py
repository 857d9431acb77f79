"""The phone's side of the announcement test, run inside the peer network namespace.

  mdns_browse.py claim NAME        registers NAME under the service type first (another host
                                   holding the name), prints "claimed" and stays until killed
  mdns_browse.py find PORT SECONDS browses for the service on PORT, prints it as one JSON line,
                                   then prints {"removed": true|false} once it is withdrawn
"""
import json
import socket
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_kelmozib._tcp.local."
OWN_ADDRESS = "10.77.0.2"


def zeroconf():
    return Zeroconf(interfaces=[OWN_ADDRESS], ip_version=IPVersion.V4Only)


def claim(name):
    zc = zeroconf()
    info = ServiceInfo(SERVICE_TYPE, f"{name}.{SERVICE_TYPE}", addresses=[socket.inet_aton(OWN_ADDRESS)], port=4242,
                       properties={"who": "peer"}, server="peer-host.local.")
    zc.register_service(info)
    print("claimed", flush=True)
    threading.Event().wait()


def txt_items(raw):
    items, i = [], 0
    while i < len(raw):
        n = raw[i]
        items.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return items


def find(port, patience):
    zc = zeroconf()
    seen, removed, lock = set(), set(), threading.Lock()

    def on_change(zeroconf, service_type, name, state_change):
        with lock:
            if state_change is ServiceStateChange.Removed:
                removed.add(name)
            else:
                seen.add(name)
                removed.discard(name)

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    deadline = time.monotonic() + patience
    found = None
    while found is None and time.monotonic() < deadline:
        with lock:
            names = sorted(seen)
        for name in names:
            info = zc.get_service_info(SERVICE_TYPE, name, timeout=3000)
            if info is not None and info.port == port:
                found = {"instance": name[:-len(SERVICE_TYPE) - 1], "port": info.port, "server": info.server,
                         "addresses": info.parsed_addresses(), "txt": txt_items(info.text or b"")}
                break
        if found is None:
            time.sleep(0.2)
    print(json.dumps(found), flush=True)
    if found is None:
        return 1
    full = found["instance"] + "." + SERVICE_TYPE
    while time.monotonic() < deadline:
        with lock:
            if full in removed:
                break
        time.sleep(0.2)
    with lock:
        print(json.dumps({"removed": full in removed}), flush=True)
    zc.close()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "claim":
        claim(sys.argv[2])
    else:
        sys.exit(find(int(sys.argv[2]), float(sys.argv[3])))
