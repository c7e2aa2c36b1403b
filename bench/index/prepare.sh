#!/usr/bin/env bash
# Installs the peer libraries the index comparison measures against: hnswlib
# and faiss as Debian packages for bench_index_compare, and a benchmark
# virtual environment (build-bench/venv, or $BENCH_VENV) with numpy and PyPI's
# faiss-cpu for flat_peers.py. Skips quietly what is present or cannot be had.
set -u
venv="${BENCH_VENV:-build-bench/venv}"
if [ ! -x "$venv/bin/python" ] && command -v python3 >/dev/null 2>&1; then
  python3 -m venv "$venv" >/dev/null 2>&1 &&
    "$venv/bin/python" -m pip install -q numpy faiss-cpu >/dev/null 2>&1 ||
    echo "bench/index: no benchmark venv with numpy and faiss-cpu; flat_peers.py needs one"
fi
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
