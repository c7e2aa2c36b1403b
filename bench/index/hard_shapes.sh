#!/usr/bin/env bash
# Hard shapes, before and after a change to the graph index: runs
# bench_index_hard of two builds of tulvo (BEFORE and AFTER, build
# directories made with -DTULVO_BUILD_BENCH=ON from two checkouts that carry
# this directory's hard_shapes.cpp and data.hpp) on the same generated data,
# one after the other, pinned to one core, and writes a side-by-side table
# (tulvo before, tulvo after, hnswlib) to OUT/figures.md with every log
# beside it.
#
#   bench/index/hard_shapes.sh BEFORE_BUILD AFTER_BUILD [OUT]
#
# Each repeat runs before, then after (alternating, so that a change in the
# machine's load falls on both). tulvo's level seeds are fixed by the bench
# and hnswlib is deterministic, so recall must agree between repeats (the
# table says when it does not); seek and build times are the median of the
# repeats, with their range. Every run prints a data fingerprint per shape,
# which must agree between all runs.
#
# Knobs (environment): REPEATS (2), CORE (the last core), PARTS ("shapes";
# "shapes clean" adds the clean-data runs, bench_index_hard --clean, REPEATS
# times each side, which take a while; "none" runs nothing and writes the
# tables again from the logs already in OUT), ARGS (more arguments for the
# shapes' runs, e.g. "--quick" or "--shapes dot-ring,dot-self"), CLEAN_ARGS
# (more arguments for the clean runs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=two_builds.sh
. "$here/two_builds.sh"
take_arguments hard-shapes "$@"
REPEATS=${REPEATS:-2}
CORE=${CORE:-$(($(nproc) - 1))}
PARTS=${PARTS:-shapes}
read -r -a extra <<<"${ARGS:-}"
read -r -a clean_extra <<<"${CLEAN_ARGS:-}"

bench=bench_index_hard
check_builds "$before" "$after"
[ "$PARTS" = none ] || {
  echo "before: $(describe "$before" hard_shapes.cpp data.hpp)"
  echo "after:  $(describe "$after" hard_shapes.cpp data.hpp)"
  echo "core $CORE, repeats $REPEATS, parts '$PARTS', arguments '${ARGS:-}' / '${CLEAN_ARGS:-}'," \
    "started $(date -u +%FT%TZ)"
} | tee "$out/builds.txt"

run() {
  local log=$1 side=$2
  shift 2
  local bin
  bin=$(bin_of "$([ "$side" = before ] && echo "$before" || echo "$after")")
  echo "taskset -c $CORE $bin $*" >>"$out/commands.txt"
  echo "-- $log ($(date -u +%T))"
  (cd "$out" && taskset -c "$CORE" "$bin" "$@" >"$out/$log" 2>&1)
}

for part in $PARTS; do
  case $part in
    shapes | clean) ;;
    none) continue ;;
    *) echo "unknown part $part (shapes, clean)" >&2; exit 2 ;;
  esac
  for r in $(seq 1 "$REPEATS"); do
    for side in before after; do
      if [ "$part" = shapes ]; then run "shapes-$side-$r.log" "$side" "${extra[@]}"
      else run "clean-$side-$r.log" "$side" --clean "${clean_extra[@]}"; fi
    done
  done
done
[ "$PARTS" = none ] || echo "ended $(date -u +%FT%TZ)" >>"$out/builds.txt"

python3 - "$out" <<'EOF'
import glob, os, re, statistics, sys

out = sys.argv[1]
lines = []
w = lines.append

def logs(prefix):
    found = {"before": [], "after": []}
    for path in sorted(glob.glob(os.path.join(out, prefix + "-*.log"))):
        m = re.match(r".*-(before|after)-(\d+)\.log$", path)
        if m:
            found[m.group(1)].append(open(path).read())
    return found

row_re = re.compile(r"^(\S+)\s+(exact|tulvo|hnswlib|tulvo#\d+)\s+(\S+)\s+([\d.]+)\s+([\d.]+)"
                    r"\s+([\d.]+)\s+(\d+)/(\d+)\s+([\d.]+)\s+([\d.]+)\s*$")

def shape_runs(text):
    """shape -> {fingerprint, notes, what, rows {(index, ef): dict}}"""
    shapes, cur = {}, None
    for line in text.splitlines():
        m = re.match(r"^== (\S+): (.*)$", line)
        if m:
            cur = shapes.setdefault(m.group(1), {"what": m.group(2), "notes": [], "rows": {}})
            continue
        if cur is None:
            continue
        m = re.search(r"data fingerprint (\w+)", line)
        if m:
            cur["fingerprint"] = m.group(1)
            cur["head"] = line.split(";")[0]
            continue
        m = row_re.match(line)
        if m and m.group(2).startswith("tulvo#"):
            cur.setdefault("builds", {}).setdefault(m.group(3), []).append(float(m.group(5)))
            continue
        if m:
            v = m.groups()
            cur["rows"][(v[1], v[2])] = dict(recall=float(v[3]), worst=float(v[4]), strict=float(v[5]),
                                             found=(int(v[6]), int(v[7])), seek=float(v[8]),
                                             build=float(v[9]))
            continue
        if line.startswith("shape ") or not line.strip():
            continue
        cur["notes"].append(line)
    return shapes

def med(xs, fmt):
    if not xs:
        return "–"
    s = fmt.format(statistics.median(xs))
    if len(xs) > 1 and min(xs) != max(xs):
        s += " (" + fmt.format(min(xs)) + "–" + fmt.format(max(xs)) + ")"
    return s

def one(xs, fmt):
    """A value that should repeat exactly; every distinct one if it does not."""
    if not xs:
        return "–"
    distinct = sorted(set(xs))
    return "/".join(fmt.format(x) for x in distinct) + ("" if len(distinct) == 1 else " (varies)")

w("# Hard shapes: tulvo before and after, hnswlib")
w("")
w("```")
w(open(os.path.join(out, "builds.txt")).read().rstrip())
w("```")

runs = logs("shapes")
parsed = {side: [shape_runs(t) for t in runs[side]] for side in runs}
names = []
for side in ("before", "after"):
    for p in parsed[side]:
        for name in p:
            if name not in names:
                names.append(name)
if names:
    w("")
    w("recall@10 mean and worst query (group-aware where the shape places copies; strict: only "
      "hits inside the 10th exact distance), queries that found the record they seek (tulvo: "
      "over all its builds), seek µs per query (median of the runs, range), build s. b · a · h: "
      "tulvo before · tulvo after · hnswlib. tulvo over its builds (level seeds 1..B, each build "
      "in the logs); hnswlib's recall from the after runs (its before runs must agree), its times "
      "from all runs.")
    w("")
    w("| shape | ef | r@10 before | r@10 after | r@10 hnswlib | worst before | worst after | "
      "worst hnswlib | strict b · a · h | found b · a · h | seek µs before | seek µs after | "
      "seek µs hnswlib | after ÷ hnswlib | seek µs exact | build s b · a · h |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    notes = []
    for name in names:
        every = [p[name] for side in ("before", "after") for p in parsed[side] if name in p]
        prints = {s.get("fingerprint") for s in every}
        same = "same data in every run" if len(prints) == 1 else "DATA DIFFERS between runs"
        first = every[0]
        per_build = []
        for ef in sorted({ef for s in every for ef in s.get("builds", {})}, key=int):
            sides = []
            for side in ("before", "after"):
                seen = sorted({tuple(p[name].get("builds", {}).get(ef, [])) for p in parsed[side] if name in p})
                sides.append(side + " " + " | ".join(" ".join(f"{x:g}" for x in b) for b in seen))
            per_build.append(f"worst query of each tulvo build at ef {ef}: " + ", ".join(sides))
        notes.append(f"- **{name}**: {first['what']}. {first.get('head', '')}; {same}" +
                     "".join(f"; {n}" for n in first["notes"] if not n.startswith("exact:")) +
                     "".join(f"; {b}" for b in per_build))
        efs = []
        for s in every:
            for (index, ef) in s["rows"]:
                if index != "exact" and ef not in efs:
                    efs.append(ef)
        def vals(side, index, ef, key):
            return [p[name]["rows"][(index, ef)][key] for p in parsed[side]
                    if name in p and (index, ef) in p[name]["rows"]]
        for ef in efs:
            def cell(key, fmt="{:.4f}"):
                return [one(vals("before", "tulvo", ef, key), fmt), one(vals("after", "tulvo", ef, key), fmt),
                        one(vals("after", "hnswlib", ef, key), fmt)]
            rec, worst, strict = cell("recall"), cell("worst"), cell("strict")
            found = [one([f"{a}/{b}" for a, b in vals(side, index, ef, "found")], "{}")
                     for side, index in (("before", "tulvo"), ("after", "tulvo"), ("after", "hnswlib"))]
            hb = vals("before", "hnswlib", ef, "recall") + vals("before", "hnswlib", ef, "worst")
            ha = vals("after", "hnswlib", ef, "recall") + vals("after", "hnswlib", ef, "worst")
            if hb and ha and sorted(set(hb)) != sorted(set(ha)):
                rec[2] += " (differs in the before runs)"
            sb, sa = vals("before", "tulvo", ef, "seek"), vals("after", "tulvo", ef, "seek")
            sh = vals("before", "hnswlib", ef, "seek") + vals("after", "hnswlib", ef, "seek")
            se = [p[name]["rows"][("exact", "-")]["seek"] for side in ("before", "after")
                  for p in parsed[side] if name in p and ("exact", "-") in p[name]["rows"]]
            ratio = (f"{statistics.median(sa) / statistics.median(sh):.2f}" if sa and sh else "–")
            build = " · ".join(med(vals(side, index, ef, "build"), "{:.2f}") for side, index in
                               (("before", "tulvo"), ("after", "tulvo"), ("after", "hnswlib")))
            w(f"| {name} | {ef} | {rec[0]} | {rec[1]} | {rec[2]} | {worst[0]} | {worst[1]} | {worst[2]} | "
              f"{' · '.join(strict)} | {' · '.join(found)} | {med(sb, '{:.1f}')} | {med(sa, '{:.1f}')} | "
              f"{med(sh, '{:.1f}')} | {ratio} | {med(se, '{:.1f}')} | {build} |")
    w("")
    w("Shapes:")
    w("")
    lines.extend(notes)

clean = logs("clean")
def clean_runs(text):
    """(data, metric) -> {build {index: (s, cpu, bytes)}, sweep {(index, ef): (recall, worst, qps)}}"""
    res = {}
    for line in text.splitlines():
        m = re.match(r"^clean-build (\S+) (\S+) (\S+) ([\d.]+) s, thread CPU ([\d.]+) s, (-?\d+) B", line)
        if m:
            res.setdefault((m.group(1), m.group(2)), {"build": {}, "sweep": {}})["build"][m.group(3)] = (
                float(m.group(4)), float(m.group(5)), int(m.group(6)))
        m = re.match(r"^clean\s+(\S+)\s+(\S+)\s+(\S+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*$", line)
        if m:
            res.setdefault((m.group(1), m.group(2)), {"build": {}, "sweep": {}})["sweep"][
                (m.group(3), int(m.group(4)))] = (float(m.group(5)), float(m.group(6)), float(m.group(7)))
        m = re.match(r"^== clean (\S+) (\S+): .*data fingerprint (\w+)", line)
        if m:
            res.setdefault((m.group(1), m.group(2)), {"build": {}, "sweep": {}})["fingerprint"] = m.group(3)
    return res

if clean["before"] or clean["after"]:
    cp = {side: [clean_runs(t) for t in clean[side]] for side in clean}
    keys = []
    for side in ("before", "after"):
        for p in cp[side]:
            for k in p:
                if k not in keys:
                    keys.append(k)
    w("")
    w("## Clean data (no copies)")
    for key in keys:
        every = [p[key] for side in ("before", "after") for p in cp[side] if key in p]
        same = ("same data in every run" if len({e.get("fingerprint") for e in every}) == 1
                else "DATA DIFFERS between runs")
        w("")
        w(f"### {key[0]}, {key[1]} ({same})")
        w("")
        w("| ef | r@10 before | r@10 after | after − before | r@10 hnswlib | QPS before | QPS after | "
          "after ÷ before | QPS hnswlib |")
        w("|---|---|---|---|---|---|---|---|---|")
        efs = sorted({ef for e in every for (index, ef) in e["sweep"]})
        def sweep(side, index, ef, i):
            return [p[key]["sweep"][(index, ef)][i] for p in cp[side]
                    if key in p and (index, ef) in p[key]["sweep"]]
        for ef in efs:
            rb, ra = sweep("before", "tulvo", ef, 0), sweep("after", "tulvo", ef, 0)
            qb, qa = sweep("before", "tulvo", ef, 2), sweep("after", "tulvo", ef, 2)
            rh = sweep("after", "hnswlib", ef, 0)
            qh = sweep("before", "hnswlib", ef, 2) + sweep("after", "hnswlib", ef, 2)
            d = f"{statistics.mean(ra) - statistics.mean(rb):+.4f}" if ra and rb else "–"
            q = f"{statistics.median(qa) / statistics.median(qb):.3f}" if qa and qb else "–"
            w(f"| {ef} | {one(rb, '{:.4f}')} | {one(ra, '{:.4f}')} | {d} | {one(rh, '{:.4f}')} | "
              f"{med(qb, '{:.0f}')} | {med(qa, '{:.0f}')} | {q} | {med(qh, '{:.0f}')} |")
        def build(side, index, i):
            return [p[key]["build"][index][i] for p in cp[side] if key in p and index in p[key]["build"]]
        w("")
        w("| | tulvo before | tulvo after | after ÷ before | hnswlib |")
        w("|---|---|---|---|---|")
        for label, i, fmt in (("build s (median, range)", 0, "{:.2f}"),
                              ("build CPU s of the thread", 1, "{:.2f}"),
                              ("allocated bytes a vector", 2, "{:.0f}")):
            b, a = build("before", "tulvo", i), build("after", "tulvo", i)
            h = build("before", "hnswlib", i) + build("after", "hnswlib", i)
            r = f"{statistics.median(a) / statistics.median(b):.3f}" if a and b else "–"
            w(f"| {label} | {med(b, fmt)} | {med(a, fmt)} | {r} | {med(h, fmt)} |")

w("")
w("Command lines: commands.txt beside this file; every run's output in its log.")
open(os.path.join(out, "figures.md"), "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
EOF
