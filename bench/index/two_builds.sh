# Shared by the scripts that run one benchmark of two builds (before and
# after a change) side by side. Source it with $here set to bench/index.
#
#   take_arguments NAME "$@"    sets before, after and out (the output
#                                directory, NAME-<time> by default) from
#                                BEFORE_BUILD AFTER_BUILD [OUT]
#   bin_of BUILD                 the benchmark's executable in BUILD ($bench)
#   check_builds BUILD...        exits 2 unless each build has it
#   describe BUILD FILE...       where BUILD comes from: its source tree's
#                                commit, and whether each FILE of its
#                                bench/index is this directory's

take_arguments() {
  local name=$1
  shift
  if [ $# -lt 2 ]; then
    echo "usage: $0 BEFORE_BUILD AFTER_BUILD [OUT]" >&2
    exit 2
  fi
  before=$(cd "$1" && pwd)
  after=$(cd "$2" && pwd)
  out=${3:-$name-$(date +%Y%m%d-%H%M%S)}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
}

bin_of() { echo "$1/bench/index/$bench"; }

check_builds() {
  local b
  for b in "$@"; do
    [ -x "$(bin_of "$b")" ] || { echo "no $(bin_of "$b") (build $bench there)" >&2; exit 2; }
  done
}

describe() {
  local build=$1 src f
  shift
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  echo "source $src, commit $(git -C "$src" rev-parse HEAD 2>/dev/null || echo unknown)"
  for f in "$@"; do
    if cmp -s "$src/bench/index/$f" "$here/$f"; then echo "  bench/index/$f: the driver's"
    else echo "  bench/index/$f: DIFFERS from $here/$f"; fi
  done
}
