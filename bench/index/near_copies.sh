#!/usr/bin/env bash
# Near-copies, before and after a change to the graph index: runs
# bench_index_compare of two builds of tulvo (BEFORE and AFTER, build
# directories made with -DTULVO_BUILD_BENCH=ON from two checkouts that carry
# this directory's compare.cpp and data.hpp) on the same generated data, one
# after the other, and writes the tables to OUT/figures.md with every log
# beside it.
#
#   bench/index/near_copies.sh BEFORE_BUILD AFTER_BUILD [OUT]
#
# Part "shapes": groups of near-copies (rows that differ in a few low bits,
# whose distances to each other are 0.0 or a few ulps), placed first and
# shuffled, each beside exact copies of the same data; recall@10 of the
# ordinary queries at ef 50 (tulvo's default ef_search) for tulvo before,
# tulvo after and hnswlib (M 16, ef_construction 200), group-aware (see
# compare.cpp).
#   a  500 copies of one 32-d random vector + N(0, 1e-7), 3,000 random; cosine
#   b  60 copies of one 8-d random vector, last component 1e-30 x i, 2,000
#      random; euclidean (the squared differences underflow float)
#   c  20,000 sentence-like 384-d, 5 x 500 near-copies + N(0, 1e-9); cosine
#   d  c, euclidean
#   e  c with N(0, 1e-8)
# Part "clean": no copies, 20,000 sentence-like 384-d (cosine) and the
# default clustered data (CLEAN_N x 128, both metrics): the ef sweep's
# recall@10, build time (wall and the building thread's CPU time) and memory
# per vector, each build REPEATS times alternating before and after, one at a
# time. Part "recall": RECALL_REPEATS more tulvo-only runs of each side on the
# same data, several at once (one per core of RECALL_CORES), whose sweeps join
# the recall tables: tulvo's recall at small ef varies with its level seeds.
#
# Every run is pinned to one core (CORE) and tulvo's level seeds differ per
# run, so tulvo's figures are the mean (recall) or median (build time) of
# REPEATS runs, with their range. hnswlib is deterministic and runs in the
# first repeat of each side; its two results must agree, as must the data
# fingerprints every run prints.
#
# Knobs (environment): REPEATS (3), QUERIES (500, the shapes' queries), CORE
# (the last core), PARTS ("shapes clean recall"), SHAPES ("a b c d e"),
# CLEAN_N (100000), RECALL_REPEATS (5), RECALL_CORES ("0 1 2 3").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=two_builds.sh
. "$here/two_builds.sh"
take_arguments near-copies "$@"
REPEATS=${REPEATS:-3}
QUERIES=${QUERIES:-500}
CORE=${CORE:-$(($(nproc) - 1))}
PARTS=${PARTS:-shapes clean recall}
RECALL_REPEATS=${RECALL_REPEATS:-5}
read -r -a recall_cores <<<"${RECALL_CORES:-0 1 2 3}"
SHAPES=${SHAPES:-a b c d e}
CLEAN_N=${CLEAN_N:-100000}

bench=bench_index_compare
check_builds "$before" "$after"
{
  echo "before: $(describe "$before" compare.cpp data.hpp)"
  echo "after:  $(describe "$after" compare.cpp data.hpp)"
  echo "core $CORE, repeats $REPEATS, started $(date -u +%FT%TZ)"
} | tee "$out/builds.txt"

# run LOG SIDE ARGS...: one run pinned to core $core (CORE unless set), its
# command line kept in commands.txt.
run() {
  local log=$1 side=$2 pin=${core:-$CORE}
  shift 2
  local bin
  bin=$(bin_of "$([ "$side" = before ] && echo "$before" || echo "$after")")
  echo "taskset -c $pin $bin $*" >>"$out/commands.txt"
  echo "-- $log"
  (cd "$out" && taskset -c "$pin" "$bin" "$@" >"$out/$log" 2>&1)
}

shape_args() {
  local common=(--group-order first,shuffled --queries "$QUERIES" --ef 10,50 --exact-queries 20)
  case $1 in
    a) echo --data random --dim 32 --n 3000 --groups 1 --group-size 500 --near-noise 1e-7 \
         --metric cosine "${common[@]}" ;;
    b) echo --data random --dim 8 --n 2000 --groups 1 --group-size 60 --near-ladder 1e-30 \
         --metric euclidean "${common[@]}" ;;
    c) echo --data sentence --dim 384 --n 20000 --groups 5 --group-size 500 --near-noise 1e-9 \
         --metric cosine "${common[@]}" ;;
    d) echo --data sentence --dim 384 --n 20000 --groups 5 --group-size 500 --near-noise 1e-9 \
         --metric euclidean "${common[@]}" ;;
    e) echo --data sentence --dim 384 --n 20000 --groups 5 --group-size 500 --near-noise 1e-8 \
         --metric cosine "${common[@]}" ;;
    *) echo "unknown shape $1" >&2; exit 2 ;;
  esac
}

clean_args() {
  case $1 in
    sentence) echo --data sentence --dim 384 --n 20000 --metric cosine --exact-queries 20 ;;
    clustered) echo --n "$CLEAN_N" --dim 128 --metric both --exact-queries 20 ;;
  esac
}

for part in $PARTS; do
  if [ "$part" = shapes ]; then
    for s in $SHAPES; do
      read -r -a args <<<"$(shape_args "$s")"
      for r in $(seq 1 "$REPEATS"); do
        peers=()
        [ "$r" -gt 1 ] && peers=(--no-peers)
        for side in before after; do
          run "shape-$s-$side-$r.log" "$side" "${args[@]}" "${peers[@]}"
        done
      done
    done
  elif [ "$part" = clean ]; then
    for d in sentence clustered; do
      read -r -a args <<<"$(clean_args "$d")"
      for r in $(seq 1 "$REPEATS"); do
        peers=()
        [ "$r" -gt 1 ] && peers=(--no-peers)
        for side in before after; do
          run "clean-$d-$side-$r.log" "$side" "${args[@]}" "${peers[@]}"
        done
      done
    done
  elif [ "$part" = recall ]; then
    # One run per core at a time: a run starts on the first core whose last
    # run has ended.
    core_pid=()
    for d in sentence clustered; do
      read -r -a args <<<"$(clean_args "$d")"
      for r in $(seq 1 "$RECALL_REPEATS"); do
        for side in before after; do
          free=""
          while [ -z "$free" ]; do
            for i in "${!recall_cores[@]}"; do
              if [ -z "${core_pid[$i]:-}" ] || ! kill -0 "${core_pid[$i]}" 2>/dev/null; then
                free=$i
                break
              fi
            done
            [ -z "$free" ] && { wait -n || true; }
          done
          core=${recall_cores[$free]}
          run "recall-$d-$side-$r.log" "$side" "${args[@]}" --no-peers &
          core_pid[$free]=$!
        done
      done
    done
    wait
    unset core
  fi
done

python3 - "$out" <<'EOF'
import glob, os, re, statistics, sys

out = sys.argv[1]
lines = []
def w(s=""):
    lines.append(s)

def logs(prefix):
    found = {}
    for path in sorted(glob.glob(os.path.join(out, prefix + "-*.log"))):
        m = re.match(r".*/" + re.escape(prefix) + r"-(\w+)-(before|after)-(\d+)\.log$", path)
        if m:
            found.setdefault(m.group(1), {}).setdefault(m.group(2), []).append(
                (int(m.group(3)), open(path).read()))
    return found

def fingerprints(text):
    return re.findall(r"data fingerprint (\w+)", text)

def mean_range(xs, fmt="{:.4f}"):
    if not xs:
        return "–"
    if len(xs) == 1 or min(xs) == max(xs):
        return fmt.format(statistics.mean(xs))
    return (fmt + " ({}–{})").format(statistics.mean(xs), fmt.format(min(xs)), fmt.format(max(xs)))

def same_data(runs):
    prints = {tuple(fingerprints(t)) for side in runs.values() for _, t in side}
    return "same data in every run" if len(prints) == 1 else "DATA DIFFERS between runs"

w("# Near-copies: tulvo before and after, hnswlib")
w()
w("```")
w(open(os.path.join(out, "builds.txt")).read().rstrip())
w("```")

shapes = logs("shape")
names = {"a": "500 near-copies (32-d random + N(0,1e-7)) + 3,000 random, cosine",
         "b": "60 near-copies (8-d random, last component 1e-30 x i) + 2,000 random, euclidean",
         "c": "20,000 sentence-like 384-d + 5 x 500 near-copies (N(0,1e-9)), cosine",
         "d": "20,000 sentence-like 384-d + 5 x 500 near-copies (N(0,1e-9)), euclidean",
         "e": "20,000 sentence-like 384-d + 5 x 500 near-copies (N(0,1e-8)), cosine"}
row_re = re.compile(r"^(first|shuffled)\s+(\S+)\s+(\S+)\s+(tulvo|hnswlib)\s+([-+\d.]+)\s+([-+\d.]+)"
                    r"\s+([-+\d.]+)\s+([-+\d.]+)\s+([-+\d.]+)\s+([-+\d.]+)\s+([\d.]+)/([\d.]+)")

def side_by_side(text):
    """order -> index -> the near/exact summary line's numbers."""
    part = text.split("near-copies (noise", 1)
    rows = {}
    if len(part) < 2:
        return rows
    for line in part[1].splitlines():
        m = row_re.match(line)
        if m:
            v = [float(x) for x in m.groups()[4:]]
            rows.setdefault(m.group(1), {})[m.group(4)] = dict(
                near=v[0], exact=v[1], strict=v[3], group_near=v[4], group_exact=v[5],
                copies_near=v[6], copies_exact=v[7])
    return rows

def members(text):
    """(order, kind) -> members of tulvo's groups."""
    got, key = {}, None
    for line in text.splitlines():
        m = re.match(r"== .*\((first|shuffled), (near|exact)\)", line)
        if m:
            key = (m.group(1), m.group(2))
        m = re.match(r"tulvo graph: (\d+) of (\d+) nodes", line)
        if m and key:
            got[key] = int(m.group(1))
    return got

if shapes:
    w()
    w("## Near-copies: recall@10 of the ordinary queries at ef 50 against exact ground truth")
    w()
    w("Group-aware recall (a copy counts while its group has fewer hits than the exact top 10; "
      "for exact copies the same as ties at the 10th distance). tulvo: mean (range) of the "
      "repeats; hnswlib: deterministic, first repeat.")
    for s in sorted(shapes):
        runs = shapes[s]
        w()
        w(f"### {s}. {names.get(s, s)}")
        w()
        w(f"{same_data(runs)}; runs per side: {len(runs.get('before', []))}/{len(runs.get('after', []))}")
        w()
        w("| order | tulvo before | tulvo after | hnswlib | tulvo after, exact copies | "
          "after − exact copies | after − hnswlib | tulvo before, exact copies | hnswlib, exact copies |")
        w("|---|---|---|---|---|---|---|---|---|")
        parsed = {side: [side_by_side(t) for _, t in sorted(runs.get(side, []))]
                  for side in ("before", "after")}
        detail = []
        for order in ("first", "shuffled"):
            def vals(side, index, key):
                return [p[order][index][key] for p in parsed[side]
                        if order in p and index in p[order]]
            b, a = vals("before", "tulvo", "near"), vals("after", "tulvo", "near")
            ae, be = vals("after", "tulvo", "exact"), vals("before", "tulvo", "exact")
            h = vals("after", "hnswlib", "near")
            he = vals("after", "hnswlib", "exact")
            hb = vals("before", "hnswlib", "near") + vals("before", "hnswlib", "exact")
            if hb and hb != h + he:
                w(f"(hnswlib differs between the two binaries: {hb} against {h + he})")
            diff_e = statistics.mean(a) - statistics.mean(ae) if a and ae else None
            diff_h = statistics.mean(a) - h[0] if a and h else None
            w(f"| {order} | {mean_range(b)} | {mean_range(a)} | {mean_range(h[:1])} | "
              f"{mean_range(ae)} | {'–' if diff_e is None else f'{diff_e:+.4f}'} | "
              f"{'–' if diff_h is None else f'{diff_h:+.4f}'} | {mean_range(be)} | {mean_range(he[:1])} |")
            mem = {side: [members(t) for _, t in sorted(runs.get(side, []))] for side in parsed}
            def mem_of(side, kind):
                xs = sorted({m.get((order, kind)) for m in mem[side] if (order, kind) in m})
                return "/".join(str(x) for x in xs) or "–"
            detail.append(
                f"| {order} | {mean_range(vals('before', 'tulvo', 'strict'))} | "
                f"{mean_range(vals('after', 'tulvo', 'strict'))} | {mean_range(vals('after', 'hnswlib', 'strict')[:1])} | "
                f"{mean_range(vals('before', 'tulvo', 'group_near'))} | {mean_range(vals('after', 'tulvo', 'group_near'))} | "
                f"{mean_range(vals('after', 'hnswlib', 'group_near')[:1])} | "
                f"{mean_range(vals('before', 'tulvo', 'copies_near'), '{:.2f}')} | "
                f"{mean_range(vals('after', 'tulvo', 'copies_near'), '{:.2f}')} | "
                f"{mean_range(vals('after', 'hnswlib', 'copies_near')[:1], '{:.2f}')} | "
                f"{mem_of('before', 'near')} | {mem_of('after', 'near')} | {mem_of('after', 'exact')} |")
        w()
        w("| order | strict r@10 before | strict after | strict hnswlib | near-group r@10 before | "
          "near-group after | near-group hnswlib | copies@10 before | copies@10 after | copies@10 hnswlib | "
          "tulvo group members before | after | after, exact copies |")
        w("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        lines.extend(detail)

clean = logs("clean")
header_re = re.compile(r"^== (.*): (\d+) x (\d+), (\w+),")
def clean_runs(text):
    """metric -> dict(build, mem, rss, sweep {ef: (tulvo, hnswlib or None)})."""
    res, cur = {}, None
    for line in text.splitlines():
        m = header_re.match(line)
        if m:
            cur = res.setdefault(m.group(4), {"sweep": {}})
            continue
        if cur is None:
            continue
        m = re.match(r"build \(M=16, efC=200\): tulvo ([\d.]+) s(?: \| hnswlib ([\d.]+) s)?", line)
        if m:
            cur["build"] = float(m.group(1))
            cur["hnswlib_build"] = float(m.group(2)) if m.group(2) else None
        m = re.match(r"build CPU time of the thread: tulvo ([\d.]+) s(?: \| hnswlib ([\d.]+) s)?", line)
        if m:
            cur["cpu"] = float(m.group(1))
            cur["hnswlib_cpu"] = float(m.group(2)) if m.group(2) else None
        m = re.match(r"memory per vector \(allocated / resident growth\): tulvo (\d+) / (-?\d+) B"
                     r"(?: \| hnswlib (\d+) / (-?\d+) B)?", line)
        if m:
            cur["mem"], cur["rss"] = int(m.group(1)), int(m.group(2))
            cur["hnswlib_mem"] = int(m.group(3)) if m.group(3) else None
        m = re.match(r"^\s+(\d+)\s+\d+\s+([\d.]+)(?:\s+\d+\s+([\d.]+)\s+[\d.]+)?\s*$", line)
        if m:
            cur["sweep"][int(m.group(1))] = (float(m.group(2)),
                                             float(m.group(3)) if m.group(3) else None)
    return res

recall_only = logs("recall")
if clean:
    w()
    w("## Clean data (no copies): before and after")
    labels = {"sentence": "20,000 sentence-like 384-d", "clustered": "clustered x 128"}
    for d in ("sentence", "clustered"):
        if d not in clean:
            continue
        runs = clean[d]
        parsed = {side: [clean_runs(t) for _, t in sorted(runs.get(side, []))]
                  for side in ("before", "after")}
        extra = recall_only.get(d, {})
        sweeps = {side: parsed[side] + [clean_runs(t) for _, t in sorted(extra.get(side, []))]
                  for side in ("before", "after")}
        every = {side: runs.get(side, []) + extra.get(side, []) for side in ("before", "after")}
        metrics = sorted({m for p in parsed["after"] for m in p})
        for metric in metrics:
            w()
            w(f"### {labels[d]}, {metric}")
            w()
            w(f"{same_data(every)}; timed runs per side: {len(parsed['before'])}/{len(parsed['after'])}, "
              f"recall from {len(sweeps['before'])}/{len(sweeps['after'])} runs (mean, range)")
            w()
            w("| ef | tulvo before r@10 | tulvo after r@10 | after − before | hnswlib r@10 |")
            w("|---|---|---|---|---|")
            efs = sorted({ef for p in parsed["after"] if metric in p for ef in p[metric]["sweep"]})
            for ef in efs:
                b = [p[metric]["sweep"][ef][0] for p in sweeps["before"] if metric in p and ef in p[metric]["sweep"]]
                a = [p[metric]["sweep"][ef][0] for p in sweeps["after"] if metric in p and ef in p[metric]["sweep"]]
                h = [p[metric]["sweep"][ef][1] for p in parsed["after"] if metric in p and ef in p[metric]["sweep"]
                     and p[metric]["sweep"][ef][1] is not None]
                dd = statistics.mean(a) - statistics.mean(b) if a and b else None
                w(f"| {ef} | {mean_range(b)} | {mean_range(a)} | {'–' if dd is None else f'{dd:+.4f}'} | "
                  f"{mean_range(h[:1])} |")
            bt = [p[metric]["build"] for p in parsed["before"] if metric in p and "build" in p[metric]]
            at = [p[metric]["build"] for p in parsed["after"] if metric in p and "build" in p[metric]]
            bm = [p[metric]["mem"] for p in parsed["before"] if metric in p and "mem" in p[metric]]
            am = [p[metric]["mem"] for p in parsed["after"] if metric in p and "mem" in p[metric]]
            br = [p[metric]["rss"] for p in parsed["before"] if metric in p and "rss" in p[metric]]
            ar = [p[metric]["rss"] for p in parsed["after"] if metric in p and "rss" in p[metric]]
            bc = [p[metric]["cpu"] for p in parsed["before"] if metric in p and "cpu" in p[metric]]
            ac = [p[metric]["cpu"] for p in parsed["after"] if metric in p and "cpu" in p[metric]]
            hc = [p[metric].get("hnswlib_cpu") for p in parsed["after"] if metric in p and p[metric].get("hnswlib_cpu")]
            hb = [p[metric].get("hnswlib_build") for p in parsed["after"] if metric in p and p[metric].get("hnswlib_build")]
            hm = [p[metric].get("hnswlib_mem") for p in parsed["after"] if metric in p and p[metric].get("hnswlib_mem")]
            w()
            w("| | tulvo before | tulvo after | after / before | hnswlib |")
            w("|---|---|---|---|---|")
            if bt and at:
                w(f"| build time, median (s) | {statistics.median(bt):.2f} ({', '.join(f'{x:.2f}' for x in bt)}) | "
                  f"{statistics.median(at):.2f} ({', '.join(f'{x:.2f}' for x in at)}) | "
                  f"{statistics.median(at) / statistics.median(bt):.3f} | {hb[0] if hb else '–'} |")
            if bc and ac:
                w(f"| build CPU time of the thread, median (s) | {statistics.median(bc):.2f} ({', '.join(f'{x:.2f}' for x in bc)}) | "
                  f"{statistics.median(ac):.2f} ({', '.join(f'{x:.2f}' for x in ac)}) | "
                  f"{statistics.median(ac) / statistics.median(bc):.3f} | {hc[0] if hc else '–'} |")
            if bm and am:
                w(f"| allocated per vector (B) | {'/'.join(str(x) for x in sorted(set(bm)))} | "
                  f"{'/'.join(str(x) for x in sorted(set(am)))} | {statistics.median(am) / statistics.median(bm):.3f} | "
                  f"{hm[0] if hm else '–'} |")
            if br and ar:
                w(f"| resident growth per vector (B), median | {statistics.median(br):.0f} | "
                  f"{statistics.median(ar):.0f} | – | – |")

w()
w("Command lines: commands.txt beside this file.")
open(os.path.join(out, "figures.md"), "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
EOF
