"""Kill test: a writer process places, erases and commits transactions of
random records (with large documents) through the public module and reports
each operation over a pipe, "B" before the call and "A" after it returns; the
parent SIGKILLs it at a random moment, reopens the database and checks that
every acknowledged operation is there with its payload, that nothing beyond
the one operation in flight changed, and that every transaction is all or
nothing. Some rounds kill during a checkpoint, a quantize or the writer's own
open (so the next open recovers after an interrupted recovery).

    python kill_loop.py [--rounds N] [--seed S] [--dir D]

Not collected by pytest (the file name does not start with test_); run by
`make crash` and `make crash-short`.
"""

import argparse
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DIM = 8
VAULTS = ("a", "b", "q")
QUANT_VAULT = "q"  # the vault that gets quantized: its vectors come back approximate


def open_db(tulvo, path):
    return tulvo.open(path, dimension=DIM, metric="euclidean", index="exact",
                      use_default_text_embedder=False, quantization="sq8")


def vector_of(n):
    # Small integers: exact in 32-bit floats, so they compare exactly.
    return [float((n * (i + 3)) % 17) for i in range(DIM)]


def payload_of(n, rng):
    # Large text (several pages once encoded) so records span pages.
    size = rng.choice((10, 3000, 20000, 70000))
    return {"n": n, "body": ("%d:" % n) * (size // 4)}


# ---------------------------------------------------------------- writer

def writer(path, seed):
    import tulvo
    out = sys.stdout
    rng = random.Random(seed)

    def say(tag, op):
        out.write(tag + " " + json.dumps(op) + "\n")
        out.flush()

    db = open_db(tulvo, path)
    known = {v: [r["id"] for r in db.vault(v).scan()] for v in VAULTS}
    say("R", {})
    quantized = False
    n = rng.randrange(1 << 40)
    while True:
        n += 1
        kind = rng.random()
        vault = rng.choice(VAULTS)
        if kind < 0.45:
            op = {"op": "place", "vault": vault, "n": n}
            data = payload_of(n, rng)
            op["data_size"] = len(data["body"])
            say("B", op)
            rid = db.vault(vault).place(vector_of(n), data)
            op["id"] = rid
            known[vault].append(rid)
            say("A", op)
        elif kind < 0.6 and known[vault]:
            rid = known[vault].pop(rng.randrange(len(known[vault])))
            op = {"op": "erase", "vault": vault, "id": rid}
            say("B", op)
            db.vault(vault).erase(rid)
            say("A", op)
        elif kind < 0.9:
            txn = db.begin_transaction()
            ops = []
            for _ in range(rng.randint(1, 5)):
                n += 1
                v = rng.choice(VAULTS)
                if known[v] and rng.random() < 0.3:
                    rid = known[v].pop(rng.randrange(len(known[v])))
                    txn.vault(v).erase(rid)
                    ops.append({"op": "erase", "vault": v, "id": rid})
                else:
                    data = payload_of(n, rng)
                    rid = txn.vault(v).place(vector_of(n), data)
                    known[v].append(rid)
                    ops.append({"op": "place", "vault": v, "n": n, "id": rid,
                                "data_size": len(data["body"])})
            op = {"op": "txn", "ops": ops}
            say("B", op)
            txn.commit()
            say("A", op)
        elif kind < 0.97:
            op = {"op": "checkpoint"}
            say("B", op)
            db.checkpoint()
            say("A", op)
        elif not quantized and len(known[QUANT_VAULT]) >= 4:
            op = {"op": "quantize"}
            say("B", op)
            try:
                db.quantize(QUANT_VAULT)
            except tulvo.ConfigError:
                pass  # quantized in an earlier round
            quantized = True
            say("A", op)


# ---------------------------------------------------------------- parent

def body_ok(n, body):
    unit = "%d:" % n
    return len(body) % len(unit) == 0 and body == unit * (len(body) // len(unit))


def apply(state, op):
    if op["op"] == "place":
        state.setdefault(op["vault"], {})[op["id"]] = (op["n"], op["data_size"])
    elif op["op"] == "erase":
        state.setdefault(op["vault"], {}).pop(op["id"], None)
    elif op["op"] == "txn":
        for sub in op["ops"]:
            apply(state, sub)


def read_state(tulvo, path):
    """Every record of the database as (n, body size), checked field by field."""
    db = open_db(tulvo, path)
    state = {}
    problems = []
    for v in db.list_vaults():
        records = {}
        for r in db.vault(v).scan():
            data = r["data"]
            n = data["n"]
            size = len(data["body"])
            if not body_ok(n, data["body"]):
                problems.append("%s/%s: payload damaged" % (v, r["id"]))
            if v != QUANT_VAULT and list(r["vector"]) != vector_of(n):
                problems.append("%s/%s: vector damaged" % (v, r["id"]))
            records[r["id"]] = (n, size)
        if records:
            state[v] = records
    return db, state, problems


def normalized(state):
    return {v: recs for v, recs in state.items() if recs}


def run(args):
    import tulvo
    if not hasattr(tulvo, "open"):
        print("crash: skipped, the module has no open yet")
        return 0
    rng = random.Random(args.seed)
    print("crash: seed %d, %d rounds" % (args.seed, args.rounds), flush=True)
    root = args.dir or tempfile.mkdtemp(prefix="tulvo_crash_")
    path = os.path.join(root, "db")
    expected = {}
    acknowledged = 0
    kinds = {"any": 0, "checkpoint": 0, "quantize": 0, "open": 0}
    try:
        for round_no in range(args.rounds):
            kind = rng.choices(("any", "checkpoint", "quantize", "open"), (70, 15, 5, 10))[0]
            kinds[kind] += 1
            proc = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--writer", path,
                 "--seed", str(rng.randrange(1 << 62))],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            lines = []
            buf = b""
            deadline = None
            if kind == "open":
                deadline = time.monotonic() + rng.uniform(0.0, 0.3)
            started = False
            while True:
                timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
                ready, _, _ = select.select([proc.stdout], [], [], timeout)
                if not ready:
                    break  # the moment to kill has come
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break  # the writer died by itself
                buf += chunk
                *done, buf = buf.split(b"\n")
                for line in done:
                    tag, _, rest = line.decode().partition(" ")
                    lines.append((tag, json.loads(rest) if rest else {}))
                    if tag == "R" and not started:
                        started = True
                        if kind == "any":
                            deadline = time.monotonic() + rng.uniform(0.0, 0.5)
                        elif kind in ("checkpoint", "quantize") and deadline is None:
                            deadline = time.monotonic() + 2.0  # fall back to a plain kill
                    if tag == "B" and kind in ("checkpoint", "quantize") and \
                            lines[-1][1].get("op") == kind:
                        # Inside the call: kill at once or a moment later.
                        deadline = time.monotonic() + rng.uniform(0.0, 0.01)
            proc.send_signal(signal.SIGKILL)
            rest, err = proc.communicate()
            for line in (buf + rest).split(b"\n"):
                if line:
                    tag, _, body = line.decode().partition(" ")
                    lines.append((tag, json.loads(body) if body else {}))
            if proc.returncode != -signal.SIGKILL:
                print("writer ended by itself (%s):\n%s" % (proc.returncode, err.decode()))
                return 1
            in_flight = None
            for tag, op in lines:
                if tag == "B":
                    in_flight = op
                elif tag == "A":
                    apply(expected, op)
                    acknowledged += 1
                    in_flight = None
            db, found, problems = read_state(tulvo, path)
            with_flight = None
            if in_flight is not None and in_flight["op"] == "place" and "id" not in in_flight:
                # Its id comes back only when the call returns: if it was applied, it is the
                # one record of its vault carrying its n.
                ids = [i for i, (n, _) in found.get(in_flight["vault"], {}).items()
                       if n == in_flight["n"]]
                if ids:
                    in_flight["id"] = ids[0]
                else:
                    in_flight = None
            if in_flight is not None and in_flight["op"] in ("place", "erase", "txn"):
                with_flight = json.loads(json.dumps(expected))
                with_flight = {v: {k: tuple(x) for k, x in recs.items()}
                               for v, recs in with_flight.items()}
                apply(with_flight, in_flight)
            want = normalized(expected)
            if normalized(found) != want and (with_flight is None or
                                              normalized(found) != normalized(with_flight)):
                lost = {v: sorted(set(r) - set(found.get(v, {}))) for v, r in want.items()}
                problems.append("state differs after round %d (in flight: %s); missing: %s"
                                % (round_no, in_flight, {v: x for v, x in lost.items() if x}))
            if problems:
                print("crash: round %d (%s), seed %d:\n  %s"
                      % (round_no, kind, args.seed, "\n  ".join(problems)))
                return 1
            expected = found
            if rng.random() < 0.3:
                db.close()
            else:
                db.abandon()
            del db
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)
    print("crash: %d rounds (%s), %d acknowledged operations checked, nothing lost"
          % (args.rounds, ", ".join("%s %d" % kv for kv in kinds.items()), acknowledged))
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=1000)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--dir", default=None)
    p.add_argument("--writer", default=None, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 31)
    if args.writer:
        writer(args.writer, args.seed)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
