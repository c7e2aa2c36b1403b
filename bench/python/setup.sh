#!/usr/bin/env bash
# The peers' virtual environment: CPython 3.12, the pinned packages one at a
# time (a peer that fails to install is skipped and named), and tulvo itself
# from the extension built in $TULVO_BUILD (put on the path by a .pth file).
set -u
VENV=$1
PY312=$2
TULVO_BUILD=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$VENV/bin/python" ]; then
  "$PY312" -m venv "$VENV" || exit 1
  "$VENV/bin/python" -m pip install -q --upgrade pip
fi
failed=""
while read -r req; do
  case "$req" in ''|'#'*) continue ;; esac
  if ! "$VENV/bin/python" -m pip install -q "$req" >"$VENV/pip-${req%%=*}.log" 2>&1; then
    failed="$failed ${req%%=*}"
  fi
done <"$here/requirements.txt"
[ -n "$failed" ] && echo "bench-python: not installed (skipped):$failed"
site=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$TULVO_BUILD/python" >"$site/tulvo-build.pth"
echo "$failed" >"$VENV/.skipped"
touch "$VENV/.stamp"
