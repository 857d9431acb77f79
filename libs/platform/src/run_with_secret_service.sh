#!/bin/sh
# Runs a command under a private session bus with gnome-keyring's Secret Service, in a
# throw-away HOME so that no real keyring is touched. Exit 77 (skipped) when the provider
# cannot be started here. With KZ_NEW_KEYRING=1 the login keyring is not made.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kz-secret-XXXXXX") || exit 77
chmod 700 "$tmp"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp" XDG_CONFIG_HOME="$tmp/config"
dbus-run-session -- sh -c '
  if [ "${KZ_NEW_KEYRING:-}" = 1 ]; then
    # A keyring never made yet: its first use would ask for a new password.
    gnome-keyring-daemon --foreground --components=secrets >/dev/null 2>&1 &
  else
    printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  fi
  keyring=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -gt 50 ]; then echo "gnome-keyring did not come up; skipping"; kill "$keyring" 2>/dev/null; exit 77; fi
    sleep 0.1
  done
  KZ_EXPECT_SECRET_SERVICE=1 "$@"
  rc=$?
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  exit $rc
' sh "$@"
