#!/usr/bin/env bash
# Runs a command with an unlocked Secret Service keyring on the current session bus.
# The daemon runs in the foreground as a child of this script, which checks that it serves the
# bus with its default collection unlocked before the command starts, fails loudly otherwise, and
# ends it afterwards. Its files live in a folder of their own under $HOME.
set -eu
dir=$(mktemp -d "${HOME:-/tmp}/keyring.XXXXXX")
mkdir -p "$dir/runtime" && chmod 700 "$dir/runtime"
printf 'qarn-test-keyring' |
    env -u GNOME_KEYRING_CONTROL XDG_RUNTIME_DIR="$dir/runtime" XDG_DATA_HOME="$dir/share" \
        gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; rm -rf "$dir"' EXIT

ask() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets "$@" 2>&1 | xargs
}
fail() {
    echo "with-keyring: $*" >&2
    exit 1
}
tries=0
until dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    kill -0 "$daemon" 2>/dev/null || fail "gnome-keyring-daemon ended at start"
    [ "$tries" -lt 600 ] || fail "gnome-keyring-daemon did not serve the bus in 30 s"
    tries=$((tries + 1))
    sleep 0.05
done
collection=$(ask /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default)
case "$collection" in
/org/freedesktop/secrets/collection/*) ;;
*) fail "no default keyring: $collection" ;;
esac
locked=$(ask "$collection" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked)
[ "$locked" = "variant boolean false" ] || fail "the default keyring is not unlocked: $locked"
set +e
"$@"
rc=$?
exit "$rc"
