"""Creating a database is all or nothing.

A first open writes the embedder's artifact, then TEXT_EMBEDDER.manifest,
then IDENTITY, each durable before the next; a directory without IDENTITY is
new, and the next open creates it again over whatever the cut attempt left.
So a first open cut short anywhere (killed at any write, rename or sync, or
stopped by a file size limit) leaves a directory whose next open with a
dimension gives a whole database with its text embedder.
"""
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

from directory_helpers import directory_listing
from tulvo import _core

TIMEOUT = 60
DIMENSION = 4

# A first open in a child, which then ends at once: no checkpoint or close of
# its own adds anything. The chdir marks where the open's steps begin.
FIRST_OPEN = textwrap.dedent("""
    import os, sys
    from tulvo import _core
    os.chdir(sys.argv[2])
    db = _core.open(sys.argv[1], %d)
    os._exit(0)
""" % DIMENSION)

# The same under a file size limit. With SIGXFSZ at its default (which
# Python itself does not keep: it ignores the signal) the write that crosses
# the limit kills the child; ignored, the write fails and open reports it.
LIMITED_OPEN = textwrap.dedent("""
    import os, resource, signal, sys
    from tulvo import _core
    path, limit, ignore = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "ignore"
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignore else signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    try:
        db = _core.open(path, %d)
        print("opened")
    except _core.StorageError as e:
        print("StorageError", e)
    os._exit(0)
""" % DIMENSION)

# The steps of a first open that change the directory or force it to disk.
STEPS = ("write", "pwrite64", "rename", "renameat", "renameat2", "fsync", "fdatasync",
         "mkdir", "mkdirat", "unlink", "unlinkat")


def _run(args):
    return subprocess.run([sys.executable, "-B", *args], capture_output=True, text=True,
                          timeout=TIMEOUT)


def _in_parallel(function, cases):
    workers = min(8, os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(function, cases))


def _whole(path):
    """What is wrong with the database the next opens find, or None."""
    try:
        with _core.open(str(path), DIMENSION) as db:
            placed = db.vault("docs").place_document("red apple pie")
            found = [r.id for r in db.vault("docs").seek_text("apple", top=1)]
        with _core.open(str(path)) as db:
            again = [r.id for r in db.vault("docs").seek_text("apple", top=1)]
            info = db.config.text_embedder_info
    except Exception as e:  # noqa: BLE001 - the failure is the finding
        return f"{type(e).__name__}: {e}"
    if found != [placed] or again != [placed]:
        return f"seek_text found {found} then {again}, not {placed}"
    if info is None or info.model != "default" or info.dimension != DIMENSION:
        return f"the embedder came back as {info}"
    # What the cut attempt left under a temporary name went with the new one.
    left = sorted(os.path.relpath(os.path.join(d, n), path)
                  for d, _, names in os.walk(path) for n in names if ".tmp" in n)
    if left:
        return f"temporaries left behind: {left}"
    return None


def _listed(failures):
    return "\n".join(f"{where}: {problem}" for where, problem in failures.items())


def _counts(trace):
    """Per step, how many the child made before the marker and after it."""
    before, after = {}, {}
    seen = before
    for line in trace.splitlines():
        m = re.match(r"^(?:\d+\s+)?(\w+)\(", line)
        if not m:
            continue
        name = m.group(1)
        if name == "chdir":
            seen = after
        elif name in STEPS:
            seen[name] = seen.get(name, 0) + 1
    return before, after


def _strace_works():
    strace = shutil.which("strace") or "/usr/bin/strace"
    if not os.path.exists(strace):
        return None
    probe = subprocess.run([strace, "-f", "-o", os.devnull, "true"], capture_output=True,
                           timeout=TIMEOUT)
    return strace if probe.returncode == 0 else None


def test_a_first_open_killed_at_any_step_leaves_a_database_the_next_open_completes():
    strace = _strace_works()
    if strace is None:
        pytest.skip("strace is missing or cannot trace here (ptrace refused)")
    with tempfile.TemporaryDirectory() as root:
        trace = os.path.join(root, "trace")
        counted = subprocess.run(
            [strace, "-f", "-o", trace, "-e", "trace=" + ",".join(STEPS + ("chdir",)),
             sys.executable, "-B", "-c", FIRST_OPEN, os.path.join(root, "counted"), root],
            capture_output=True, text=True, timeout=TIMEOUT)
        assert counted.returncode == 0, counted.stderr
        with open(trace) as f:
            before, after = _counts(f.read())
        points = [(name, before.get(name, 0) + k)
                  for name, n in sorted(after.items()) for k in range(1, n + 1)]
        assert len(points) >= 10, after  # the artifact, both manifests' and IDENTITY's steps

        def kill_at(point):
            name, nth = point
            path = os.path.join(root, f"{name}-{nth}")
            done = subprocess.run(
                [strace, "-f", "-o", os.devnull, "-e", "trace=" + name,
                 "-e", f"inject={name}:signal=KILL:when={nth}",
                 sys.executable, "-B", "-c", FIRST_OPEN, path, root],
                capture_output=True, text=True, timeout=TIMEOUT)
            return done.returncode, path

        outcomes = _in_parallel(kill_at, points)
        killed = sum(1 for rc, _ in outcomes if rc != 0)
        assert killed == len(points), "a kill point was never reached"
        failures = {}
        for point, (_, path) in zip(points, outcomes):
            problem = _whole(path)
            if problem is not None:
                failures[f"{point[0]} #{point[1] - before.get(point[0], 0)}"] = problem
        print(f"first open killed at {len(points)} steps; "
              f"{len(points) - len(failures)} left a database the next open completes")
        assert failures == {}, _listed(failures)


# File sizes of a first open: IDENTITY 12 bytes, the artifact 90 and the
# embedder manifest 123. Limits below, at and above each.
LIMITS = [0, 1, 11, 12, 13, 89, 90, 91, 122, 123, 124, 40000]


def test_a_first_open_under_any_file_size_limit_leaves_a_database_the_next_open_completes():
    cases = [(limit, mode) for limit in LIMITS for mode in ("kill", "ignore")]
    with tempfile.TemporaryDirectory() as root:

        def limited(case):
            limit, mode = case
            path = os.path.join(root, f"{limit}-{mode}")
            done = _run(["-c", LIMITED_OPEN, path, str(limit), mode])
            return done, path

        outcomes = _in_parallel(limited, cases)
        failures = {}
        for (limit, mode), (done, path) in zip(cases, outcomes):
            reported = done.stdout.strip()
            if limit >= 123:
                assert (done.returncode, reported) == (0, "opened"), done.stderr
            elif mode == "kill":
                assert done.returncode == -signal.SIGXFSZ, done.stderr
            else:
                # A write that fails is reported, never taken as written.
                assert done.returncode == 0, done.stderr
                assert reported.startswith("StorageError error while writing"), reported
            problem = _whole(path)
            if problem is not None:
                failures[f"{limit} {mode}"] = problem
        assert failures == {}, _listed(failures)


# What a creation with the "compact" embedder that was cut after its embedder
# manifest leaves: the artifact and TEXT_EMBEDDER.manifest, no IDENTITY.
def _cut_creation(root, path):
    donor = os.path.join(root, "donor")
    config = _core.Config().dimension(DIMENSION).local_text_embedder(
        _core.LocalEmbedderConfig(model="compact"))
    _core.open_with_config(donor, config).close()
    os.makedirs(os.path.join(path, "text_embedder"))
    for name in ("TEXT_EMBEDDER.manifest", "text_embedder/compact_v1_4.localembed"):
        shutil.copyfile(os.path.join(donor, name), os.path.join(path, name))


@pytest.mark.parametrize("default_embedder,model", [(True, "default"), (False, None)])
def test_a_new_database_never_takes_the_embedder_a_cut_creation_stored(tmp_path,
                                                                       default_embedder,
                                                                       model):
    path = str(tmp_path / "db")
    _cut_creation(str(tmp_path), path)
    with _core.open(path, DIMENSION, use_default_text_embedder=default_embedder) as db:
        assert (db.config.text_embedder_info is None) == (model is None)
    with _core.open(path) as db:
        info = db.config.text_embedder_info
        assert (info and info.model) == model
        if model is None:
            with pytest.raises(_core.ConfigError, match="text embedder is not configured"):
                db.vault("docs").place_document("red apple pie")
        else:
            placed = db.vault("docs").place_document("red apple pie")
            assert [r.id for r in db.vault("docs").seek_text("apple", top=1)] == [placed]


def _plant(path, kind, outside):
    if kind == "file":
        path.write_bytes(b"left here")
    elif kind == "link":
        os.symlink(outside, path)
    elif kind == "hard link":
        os.link(outside, path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()


NOT_REGULAR_LOG = "WAL is a symbolic link or not a regular file: {path}"
LOST_IDENTITY = "IDENTITY is missing from a database directory: {dir}/IDENTITY"
SEGMENTS = "segments is a symbolic link or not a directory: {path}"

# What is planted in a new directory, and the first open's refusal ({path}:
# the planted name's full path, {dir}: the directory's). What the open would
# refuse once IDENTITY existed is refused with the same message; a regular
# file or directory at a name only a database writes means a lost IDENTITY.
PLANTED = [
    ("wal.log", "link", NOT_REGULAR_LOG),
    ("wal.log", "fifo", NOT_REGULAR_LOG),
    ("wal.log", "directory", NOT_REGULAR_LOG),
    ("wal.log", "hard link", "WAL has more than one hard link: {path}"),
    ("wal.log", "file", LOST_IDENTITY),
    ("tulvo.manifest", "link", "cannot open manifest for reading"),
    ("tulvo.manifest", "fifo", "cannot open manifest for reading"),
    ("tulvo.manifest", "directory", "cannot open manifest for reading"),
    ("tulvo.manifest", "file", LOST_IDENTITY),
    ("tulvo.snapshot", "link", "cannot open snapshot for reading"),
    ("tulvo.snapshot", "fifo", "cannot open snapshot for reading"),
    ("tulvo.snapshot", "directory", "cannot open snapshot for reading"),
    ("tulvo.snapshot", "file", LOST_IDENTITY),
    ("segments", "link", SEGMENTS),
    ("segments", "file", SEGMENTS),
    ("segments", "directory", LOST_IDENTITY),
    ("IDENTITY.tmp", "directory", "cannot write IDENTITY"),
    ("TEXT_EMBEDDER.manifest.tmp", "directory", "cannot open text embedder manifest for writing"),
]


@pytest.mark.parametrize("name,kind,refusal", PLANTED)
def test_a_refused_first_open_writes_nothing(tmp_path, name, kind, refusal):
    path = tmp_path / "db"
    path.mkdir()
    outside = tmp_path / "outside"
    outside.write_bytes(b"the bytes of a file outside the database")
    _plant(path / name, kind, outside)
    before = directory_listing(path)
    with pytest.raises(_core.StorageError) as refused:
        _core.open(str(path), DIMENSION)
    assert str(refused.value) == refusal.format(path=path / name, dir=path)
    # Only the lock file the open took before it looked.
    assert directory_listing(path) == {**before, "LOCK": directory_listing(path)["LOCK"]}
    assert outside.read_bytes() == b"the bytes of a file outside the database"
    # Nothing decides the database made once the planted entry is gone, not
    # even its dimension.
    if os.path.isdir(path / name) and not os.path.islink(path / name):
        shutil.rmtree(path / name)
    else:
        os.unlink(path / name)
    with _core.open(str(path), 8) as db:
        placed = db.vault("docs").place_document("red apple pie")
    with _core.open(str(path)) as db:
        assert db.config.dimension_val == 8
        assert [r.id for r in db.vault("docs").seek_text("apple", top=1)] == [placed]


# Opens refused for what they are asked, before the directory, its missing
# parents or LOCK are made.
REFUSED_BEFORE_CREATING = [
    ("a/b/db", dict(access_mode="read_only"), "read-only open requires an existing database"),
    ("empty", dict(access_mode="read_only"), "read-only open requires an existing database"),
    ("a/b/db", {}, "new database requires a dimension"),
]


@pytest.mark.parametrize("where,keywords,refusal", REFUSED_BEFORE_CREATING)
def test_an_open_that_cannot_create_creates_nothing(tmp_path, where, keywords, refusal):
    (tmp_path / "empty").mkdir()
    before = directory_listing(tmp_path)
    with pytest.raises(_core.ConfigError) as refused:
        _core.open(str(tmp_path / where), **keywords)
    assert str(refused.value) == refusal
    assert directory_listing(tmp_path) == before


# What creations cut short left in text_embedder/: another dimension's
# temporary and artifact, and another model's.
LEFTOVERS = ["default_v1_8.localembed.tmp", "default_v1_8.localembed", "compact_v1_4.localembed",
             "default_v1_4.localembed.tmp"]


def test_a_new_database_removes_the_artifacts_a_cut_creation_left(tmp_path):
    path = tmp_path / "db"
    (path / "text_embedder").mkdir(parents=True)
    for name in LEFTOVERS:
        (path / "text_embedder" / name).write_bytes(b"cut short")
    (path / "text_embedder" / "notes").mkdir()  # not an artifact: kept
    with _core.open(str(path), DIMENSION) as db:
        placed = db.vault("docs").place_document("red apple pie")
    assert sorted(os.listdir(path / "text_embedder")) == ["default_v1_4.localembed", "notes"]
    with _core.open(str(path)) as db:
        assert db.config.text_embedder_info.model == "default"
        assert [r.id for r in db.vault("docs").seek_text("apple", top=1)] == [placed]
