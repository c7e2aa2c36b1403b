#!/usr/bin/env bash
# Installs the peer libraries the index comparison measures against (Debian
# packages). Skips quietly when they are present or when apt-get is unusable.
set -u
missing=""
for pkg in libhnswlib-dev libfaiss-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "bench/index: peers missing:$missing (install them with apt-get); comparing without them"
  exit 0
fi
echo "bench/index: installing$missing"
apt-get update -qq >/dev/null 2>&1 || true
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null 2>&1 ||
  echo "bench/index: could not install$missing; comparing without them"
exit 0
