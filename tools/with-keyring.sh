#!/usr/bin/env bash
# Runs a command with an unlocked Secret Service keyring on the current session bus.
set -eu
eval "$(printf 'qarn-test-keyring' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
exec "$@"
