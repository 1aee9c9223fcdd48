#!/bin/sh
# Checks unit files, loaded together, with systemd-analyze. Its warnings (an unknown or misspelt directive, say)
# still exit 0, so any output counts as a failure. Exit 77 (skipped) where the command is missing.
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found: skipped"
  exit 77
fi
out=$(systemd-analyze verify "$@" 2>&1)
rc=$?
[ -n "$out" ] && printf '%s\n' "$out"
[ "$rc" -eq 0 ] && [ -z "$out" ]
