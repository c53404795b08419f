#!/usr/bin/env bash
# Renders the man page with every warning on; any warning fails the check.
set -euo pipefail
page="$(dirname "$0")/korvel.1"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [[ -n "$warnings" ]]; then
  printf '%s\n' "$warnings"
  echo "man page check failed: $page" >&2
  exit 1
fi
echo "man page ok: $page"
