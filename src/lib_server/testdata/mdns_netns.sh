#!/bin/sh
# The announcement test's network, run by the test under `unshare --net --mount`: a private /run
# with a system bus and an avahi-daemon of its own, a veth pair to a second network namespace
# where the phone browses. Nothing here reaches the machine's own network, bus or daemons.
#
#   mdns_netns.sh TMP CHILD BROWSE_PY MODE     MODE: plain | collision
# Prints "CHILD <status json>", "FOUND <service json>", "REMOVED <json>"; diagnostics on failure.
set -u
tmp=$1 child=$2 browse=$3 mode=$4
py=/usr/bin/python3
pids=""
finish() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap finish EXIT
die() {
  echo "FAILED $*"
  for f in dbus.log avahi.log child.err claim.out find.out; do
    [ -f "$tmp/$f" ] && { echo "--- $f"; tail -n 40 "$tmp/$f"; }
  done
  exit 1
}
# Waits (up to 90 s; the machine may be loaded) until the command succeeds.
wait_for() {
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -gt 900 ] && return 1
    sleep 0.1
  done
}
has_line() { [ -s "$1" ] && grep -q "$2" "$1"; }

mount -t tmpfs tmpfs /run || die "private /run"
mkdir -p /run/dbus /run/avahi-daemon
ip link set lo up || die "loopback"

# The peer namespace, held open by a process that only waits.
unshare --net sleep 100000 &
peer=$!
pids="$pids $peer"
own_ns=$(readlink /proc/self/ns/net)
peer_is_apart() { [ "$(readlink /proc/$peer/ns/net)" != "$own_ns" ]; }
wait_for peer_is_apart || die "peer namespace"
ip link add veth-a type veth peer name veth-b netns "$peer" || die "veth pair"
ip addr add 10.77.0.1/24 dev veth-a && ip link set veth-a up && ip route add 224.0.0.0/4 dev veth-a || die "veth-a"
nsenter -t "$peer" -n sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev veth-b && ip link set veth-b up &&
  ip route add 224.0.0.0/4 dev veth-b' || die "veth-b"

cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
export DBUS_SYSTEM_BUS_ADDRESS
dbus-daemon --config-file="$tmp/bus.conf" --nofork --nopidfile >"$tmp/dbus.log" 2>&1 &
pids="$pids $!"
wait_for test -S /run/dbus/system_bus_socket || die "system bus"

cat >"$tmp/avahi.conf" <<CONF
[server]
host-name=nstest
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth-a
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
avahi-daemon -f "$tmp/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title >"$tmp/avahi.log" 2>&1 &
pids="$pids $!"
avahi_running() {
  dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null |
    grep -q "int32 2"
}
wait_for avahi_running || die "avahi-daemon"

if [ "$mode" = collision ]; then
  nsenter -t "$peer" -n "$py" "$browse" claim "Ana's Mac" >"$tmp/claim.out" 2>&1 &
  pids="$pids $!"
  wait_for has_line "$tmp/claim.out" claimed || die "claim"
fi

mkfifo "$tmp/ctl"
"$child" "$tmp/data" "Ana's Mac" 10.77.0.1 <"$tmp/ctl" >"$tmp/child.out" 2>"$tmp/child.err" &
child_pid=$!
pids="$pids $child_pid"
exec 3>"$tmp/ctl"
wait_for has_line "$tmp/child.out" port || die "child start"
echo "CHILD $(head -n 1 "$tmp/child.out")"
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$tmp/child.out" | head -n 1)

nsenter -t "$peer" -n "$py" "$browse" find "$port" 80 >"$tmp/find.out" 2>&1 &
find_pid=$!
pids="$pids $find_pid"
wait_for test -s "$tmp/find.out" || die "browse"
echo "FOUND $(head -n 1 "$tmp/find.out")"
echo stop >&3
wait_for has_line "$tmp/child.out" stopped || die "child stop"
wait "$find_pid"
echo "REMOVED $(sed -n 2p "$tmp/find.out")"
exec 3>&-
wait "$child_pid"
echo "DONE"
