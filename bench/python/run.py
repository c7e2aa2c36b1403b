"""tulvo against the embedded vector databases users would install instead.

One run: the data set is made (or read from .fvecs/.ivecs) once, then every
system runs in its own child process, so that its peak memory is its own, and
writes one JSON file. The parent builds the markdown table and the
recall-against-QPS plot under the output folder.

Everything is single-threaded: the thread variables below are set before any
numeric library is imported, and each peer is also told through its own API.
"""

import argparse
import ctypes
import json
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
             "NUMEXPR_NUM_THREADS", "RAYON_NUM_THREADS", "VECLIB_MAXIMUM_THREADS"):
    os.environ[_var] = "1"
os.environ.setdefault("ANONYMIZED_TELEMETRY", "False")  # chromadb: no network
os.environ.setdefault("RUST_LOG", "error")  # lancedb: no per-query deprecation warnings
os.environ.setdefault("LANCE_LOG", "error")

import numpy as np  # noqa: E402

K = 10
SEED = 19
SYSTEMS = ["tulvo", "hnswlib", "faiss", "usearch", "chromadb", "lancedb", "sqlite-vec"]
TARGETS = (0.90, 0.95, 0.99)


# ------------------------------------------------------------------ data

def clustered(n, nq, dim, seed=SEED, clusters=200):
    """Unit vectors around random centres; queries from the same mixture."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)

    def draw(m):
        c = centres[rng.integers(0, clusters, m)]
        x = c + rng.standard_normal((m, dim)).astype(np.float32) * (0.9 / np.sqrt(dim))
        return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)

    return draw(n), draw(nq)


def read_fvecs(path):
    raw = np.fromfile(path, dtype=np.int32)
    d = raw[0]
    return raw.reshape(-1, d + 1)[:, 1:].view(np.float32).copy()


def read_ivecs(path):
    raw = np.fromfile(path, dtype=np.int32)
    d = raw[0]
    return raw.reshape(-1, d + 1)[:, 1:].copy()


def exact_top(base_unit, queries_unit, k, mask=None):
    """Exact cosine top-k ids (ties by id), in blocks to bound memory."""
    out = np.empty((len(queries_unit), k), dtype=np.int64)
    ids = np.arange(len(base_unit)) if mask is None else np.flatnonzero(mask)
    sub = base_unit[ids]
    for s in range(0, len(queries_unit), 256):
        sims = queries_unit[s:s + 256] @ sub.T
        part = np.argpartition(-sims, k, axis=1)[:, :k]
        for r in range(part.shape[0]):
            cand = part[r]
            order = np.lexsort((ids[cand], -sims[r, cand]))
            out[s + r] = ids[cand[order]]
    return out


def make_data(args, folder):
    if args.fvecs:
        base = read_fvecs(args.fvecs[0])
        queries = read_fvecs(args.fvecs[1])[: args.queries]
        name = os.path.basename(args.fvecs[0])
    else:
        base, queries = clustered(args.n, args.queries, args.dim)
        name = f"clustered {args.n:,} x {args.dim} (seed {SEED})"
    unit = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
    qunit = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)
    n = len(base)
    tag10 = (np.arange(n) % 10).astype(np.int64)    # tag10 == 0: 10% of the records
    tag100 = (np.arange(n) % 100).astype(np.int64)  # tag100 == 0: 1%
    if args.fvecs and len(args.fvecs) > 2:
        gt = read_ivecs(args.fvecs[2])[: len(queries), :K].astype(np.int64)
    else:
        gt = exact_top(unit, qunit, K)
    gt10 = exact_top(unit, qunit, K, tag10 == 0)
    gt1 = exact_top(unit, qunit, K, tag100 == 0)
    np.savez(os.path.join(folder, "data.npz"), base=base.astype(np.float32),
             queries=queries.astype(np.float32), gt=gt, gt10=gt10, gt1=gt1,
             tag10=tag10, tag100=tag100)
    return name, n, base.shape[1], len(queries)


# ------------------------------------------------------------------ measuring helpers

def recall(found, truth):
    hit = 0
    for f, t in zip(found, truth):
        hit += len(set(int(x) for x in f[:K]) & set(int(x) for x in t[:K]))
    return hit / (K * max(len(truth), 1))


WARMUP = 50


def timed_queries(search, queries, budget):
    """Runs search(q) over the queries until all ran or the time budget is spent,
    after an untimed pass over the first WARMUP queries: every setting is timed
    warm, whether the system just built or reopened its index or not."""
    for q in queries[:WARMUP]:
        search(q)
    found = []
    t0 = time.perf_counter()
    for q in queries:
        found.append(search(q))
        if time.perf_counter() - t0 > budget and len(found) >= 20:
            break
    dt = time.perf_counter() - t0
    return found, len(found) / dt


def dir_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    total = 0
    for root, _dirs, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return total


def release_freed():
    """Hands the heap a closed database freed back to the system (glibc keeps it
    otherwise). tulvo's worker opens eight databases in turn where a peer builds
    one; without this its peak would add up the earlier ones' freed pages."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def rss_peak_mb():
    # The address space's own high-water mark. getrusage's ru_maxrss survives
    # exec, so every worker would report at least the parent's size at fork.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


class Worker:
    """The measurements every system shares; a system supplies the hooks."""

    def __init__(self, args, data):
        self.args = args
        self.base = data["base"]
        self.queries = data["queries"]
        self.gt, self.gt10, self.gt1 = data["gt"], data["gt10"], data["gt1"]
        self.tag10, self.tag100 = data["tag10"], data["tag100"]
        self.n = len(self.base)
        self.res = {"sweep": [], "notes": []}
        # Turns what a system's search returned for one query into row numbers
        # for the recall, after the timing: a system whose ids are not the
        # row numbers maps them here, outside the timed calls, as the peers'
        # integer labels are only read after the timing too.
        self.rows = lambda found: found

    def sweep(self, widths, set_width, search, label=None):
        for w in widths:
            set_width(w)
            found, qps = timed_queries(search, self.queries, self.args.budget)
            r = recall([self.rows(f) for f in found], self.gt[: len(found)])
            self.res["sweep"].append({"width": w, "qps": qps, "recall": r})
            print(f"  {label or 'width'} {w}: {qps:,.0f} QPS, recall {r:.3f}", flush=True)

    def filtered(self, search_filtered, widths=(None,), set_width=None):
        """Filtered search at the first width (from the list) whose recall reaches 0.95."""
        for name, truth in (("filter10", self.gt10), ("filter1", self.gt1)):
            for wd in widths:
                if set_width is not None:
                    set_width(wd)
                found, qps = timed_queries(lambda q: search_filtered(q, name), self.queries,
                                           self.args.budget / 2)
                r = recall([self.rows(f) for f in found], truth[: len(found)])
                self.res[name] = {"qps": qps, "recall": r, "width": wd}
                print(f"  {name} (width {wd}): {qps:,.0f} QPS, recall {r:.3f}", flush=True)
                if r >= 0.95:
                    break

    def widths_from(self, target):
        """The swept widths from the first that reached the target recall (else the widest)."""
        ws = [s["width"] for s in self.res["sweep"]]
        ok = [s["width"] for s in self.res["sweep"] if s["recall"] >= target]
        return [x for x in ws if x >= min(ok)] if ok else ws[-1:]


# ------------------------------------------------------------------ systems

class NotAvailable(Exception):
    """A system that cannot run here; the report names the reason."""


DEFAULT_EF = 50


def run_tulvo(w, folder):
    import tulvo
    if not hasattr(tulvo, "open_with_config"):
        raise NotAvailable("this build of tulvo has no Database/Vault binding yet")
    res = w.res
    # Ids carry the row number (plus one: place_many gives the all-zero id a new one).
    rows = [{"vector": w.base[i], "data": {"tag10": int(w.tag10[i]), "tag100": int(w.tag100[i])},
             "id": f"{i + 1:032x}"} for i in range(w.n)]

    def row(rid):
        return int(rid.replace("-", ""), 16) - 1

    # A search hands back the ids of its hits, as a user reads them; their
    # row numbers are worked out after the timing.
    w.rows = lambda ids: [row(x) for x in ids]

    def single_writes(vault):
        t0 = time.perf_counter()
        for i in range(w.args.single):
            vault.place(w.base[i], {"tag10": 1})
        return w.args.single / (time.perf_counter() - t0)

    def bulk(path, durability):
        cfg = tulvo.Config().dimension(w.base.shape[1]).metric("cosine").durability(durability)
        db = tulvo.open_with_config(path, cfg)
        v = db.vault("bench")
        t0 = time.perf_counter()
        for s in range(0, w.n, 10000):
            v.place_many(rows[s:s + 10000])
        dt = time.perf_counter() - t0
        return db, v, dt

    # relaxed first (its database is dropped), then standard, which is kept
    rel = os.path.join(folder, "tulvo-relaxed")
    db, v, dt = bulk(rel, "relaxed")
    res["bulk_relaxed_s"] = dt
    # The same single writes without the flush: what a place costs in memory
    # (the graph insertion), beside the durable figure below.
    res["single_relaxed_per_s"] = single_writes(v)
    db.close()
    del v, db
    release_freed()
    shutil.rmtree(rel, ignore_errors=True)
    path = os.path.join(folder, "tulvo")
    db, v, dt = bulk(path, "standard")
    res["bulk_s"] = dt
    print(f"  bulk standard {dt:.1f} s, relaxed {res['bulk_relaxed_s']:.1f} s", flush=True)
    res["notes"].append("search width: ef_search is fixed when a database opens, so each other "
                        "width reopens it (open rebuilds the graph from the stored records); "
                        "reopen is the mean of those opens; freed heap is handed back "
                        "(malloc_trim) after each close, so the peak is not the sum of the "
                        "eight databases the worker opens in turn")
    qlist = [q for q in w.queries]
    dim = w.base.shape[1]

    def reopen(ef):
        params = tulvo.GraphParams(ef_search=ef)
        t0 = time.perf_counter()
        d = tulvo.open_with_config(path, tulvo.Config().dimension(dim).metric("cosine")
                                   .graph_params(params))
        vault = d.vault("bench")
        vault.count()
        opens.append(time.perf_counter() - t0)
        return d, vault

    def search(q):
        return [h.id for h in v.seek(q, K)]

    opens = []
    # the default width first, on the database the bulk load left open
    w.sweep([DEFAULT_EF], lambda x: None, search, "ef_search")
    res["default"] = res["sweep"][0]
    f10 = tulvo.Filter.compare("tag10", "eq", 0)
    f1 = tulvo.Filter.compare("tag100", "eq", 0)
    w.filtered(lambda q, name: [h.id for h in v.seek(q, K, f10 if name == "filter10" else f1)])
    # binding overhead: the same query as a list and as a numpy array
    q0 = qlist[0]
    ql = q0.tolist()
    for label, arg in (("numpy", q0), ("list", ql)):
        t0 = time.perf_counter()
        for _ in range(200):
            tulvo.magnitude(arg)
        res[f"convert_{label}_us"] = (time.perf_counter() - t0) / 200 * 1e6
    # a call the engine answers at once: dispatch, the vault's lock, the GIL
    t0 = time.perf_counter()
    for _ in range(2000):
        v.count()
    res["count_us"] = (time.perf_counter() - t0) / 2000 * 1e6
    # top 1 and top 10 search with the same beam (ef_search 50): the difference
    # is building nine more result objects
    for kk in (1, K):
        t0 = time.perf_counter()
        for q in qlist[:200]:
            v.seek(q, kk)
        res[f"seek_top{kk}_us"] = (time.perf_counter() - t0) / 200 * 1e6
    db.close()
    del v, db
    release_freed()
    for ef in (10, 20, 100, 200, 400):
        db, v = reopen(ef)
        w.sweep([ef], lambda x: None, search, "ef_search")
        db.close()
        del v, db
        release_freed()
    res["sweep"].sort(key=lambda x: x["width"])
    # durable single writes into the full graph vault, opened with the defaults
    db, v = reopen(DEFAULT_EF)
    res["reopen_s"] = sum(opens) / len(opens)
    res["single_per_s"] = single_writes(v)
    db.close()
    del v, db
    release_freed()
    res["size_bytes"] = dir_size(path)
    # and into a new vault with the exact index: the store and the flushed log
    # record without a graph insertion, the work SQLite's row insert does
    ex = os.path.join(folder, "tulvo-exact")
    edb = tulvo.open_with_config(ex, tulvo.Config().dimension(dim).metric("cosine").index("exact"))
    res["single_exact_per_s"] = single_writes(edb.vault("bench"))
    edb.close()
    del edb
    shutil.rmtree(ex, ignore_errors=True)
    res["version"] = tulvo.__version__
    res["persistence"] = "write-ahead log flushed per batch (standard), checkpoint at close"


def run_hnswlib(w, folder):
    import hnswlib
    res = w.res
    d = w.base.shape[1]
    idx = hnswlib.Index(space="cosine", dim=d)
    idx.set_num_threads(1)
    path = os.path.join(folder, "hnswlib.bin")
    t0 = time.perf_counter()
    idx.init_index(max_elements=w.n, M=16, ef_construction=200, random_seed=SEED)
    for s in range(0, w.n, 10000):
        idx.add_items(w.base[s:s + 10000], np.arange(s, min(s + 10000, w.n)), num_threads=1)
    idx.save_index(path)
    res["bulk_s"] = time.perf_counter() - t0
    res["persistence"] = "none of its own: save_index after the load (included)"
    print(f"  bulk {res['bulk_s']:.1f} s", flush=True)
    w.sweep([10, 20, 50, 100, 200, 400], idx.set_ef,
            lambda q: idx.knn_query(q, k=K, num_threads=1)[0][0])
    res["default"] = w.res["sweep"][0]  # hnswlib's default ef is 10
    tags = {"filter10": w.tag10, "filter1": w.tag100}
    w.filtered(lambda q, name: idx.knn_query(q, k=K, num_threads=1,
                                             filter=lambda i, t=tags[name]: t[i] == 0)[0][0],
               w.widths_from(0.95), idx.set_ef)
    res["notes"].append("hnswlib filtered search: its Python callback filter")
    res["size_bytes"] = dir_size(path)
    del idx
    t0 = time.perf_counter()
    idx = hnswlib.Index(space="cosine", dim=d)
    idx.load_index(path, max_elements=w.n)
    res["reopen_s"] = time.perf_counter() - t0
    res["version"] = getattr(hnswlib, "__version__", "0.8.0")


def run_faiss(w, folder):
    import faiss
    faiss.omp_set_num_threads(1)
    res = w.res
    d = w.base.shape[1]
    unit = w.base / np.linalg.norm(w.base, axis=1, keepdims=True)
    path = os.path.join(folder, "faiss.index")
    t0 = time.perf_counter()
    idx = faiss.IndexHNSWFlat(d, 16, faiss.METRIC_INNER_PRODUCT)
    idx.hnsw.efConstruction = 200
    for s in range(0, w.n, 10000):
        idx.add(np.ascontiguousarray(unit[s:s + 10000]))
    faiss.write_index(idx, path)
    res["bulk_s"] = time.perf_counter() - t0
    res["persistence"] = "none of its own: write_index after the load (included)"
    print(f"  bulk {res['bulk_s']:.1f} s", flush=True)

    def search(q):
        qq = (q / np.linalg.norm(q)).reshape(1, -1).astype(np.float32)
        return idx.search(qq, K)[1][0]

    def set_ef(x):
        idx.hnsw.efSearch = x

    w.sweep([16, 32, 64, 128, 256, 512], set_ef, search)
    res["default"] = w.res["sweep"][0]  # faiss's default efSearch is 16
    cur = {"ef": 16}
    sels = {name: faiss.IDSelectorBatch(np.flatnonzero(t == 0).astype(np.int64))
            for name, t in (("filter10", w.tag10), ("filter1", w.tag100))}

    def search_f(q, name):
        qq = (q / np.linalg.norm(q)).reshape(1, -1).astype(np.float32)
        p = faiss.SearchParametersHNSW(sel=sels[name], efSearch=cur["ef"])
        return idx.search(qq, K, params=p)[1][0]

    w.filtered(search_f, w.widths_from(0.95), lambda x: cur.__setitem__("ef", x))
    res["notes"].append("faiss filtered search: IDSelectorBatch in SearchParametersHNSW")
    res["size_bytes"] = dir_size(path)
    del idx
    t0 = time.perf_counter()
    faiss.read_index(path)
    res["reopen_s"] = time.perf_counter() - t0
    res["version"] = faiss.__version__


def run_usearch(w, folder):
    from usearch.index import Index
    import usearch
    res = w.res
    d = w.base.shape[1]
    path = os.path.join(folder, "usearch.usearch")
    t0 = time.perf_counter()
    idx = Index(ndim=d, metric="cos", dtype="f32", connectivity=16, expansion_add=200)
    for s in range(0, w.n, 10000):
        idx.add(np.arange(s, min(s + 10000, w.n)), w.base[s:s + 10000], threads=1)
    idx.save(path)
    res["bulk_s"] = time.perf_counter() - t0
    res["persistence"] = "none of its own: save after the load (included)"
    print(f"  bulk {res['bulk_s']:.1f} s", flush=True)
    default_ef = idx.expansion_search

    def set_ef(x):
        idx.expansion_search = x

    w.sweep([10, 20, 50, 100, 200, 400], set_ef,
            lambda q: idx.search(q, K, threads=1).keys)
    res["default"] = min(w.res["sweep"], key=lambda s: abs(s["width"] - default_ef))
    res["notes"].append("usearch: no metadata filter in its Python search; filtered rows not run")
    res["size_bytes"] = dir_size(path)
    del idx
    t0 = time.perf_counter()
    Index.restore(path)
    res["reopen_s"] = time.perf_counter() - t0
    res["version"] = usearch.__version__


def run_sqlite_vec(w, folder):
    import sqlite_vec
    try:  # the interpreter's own sqlite3 may be built without extension loading
        import pysqlite3 as sqlite
    except ImportError:
        sqlite = sqlite3
    res = w.res
    d = w.base.shape[1]
    path = os.path.join(folder, "sqlite-vec.db")
    con = sqlite.connect(path)
    con.enable_load_extension(True)
    sqlite_vec.load(con)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute(f"CREATE VIRTUAL TABLE v USING vec0(embedding float[{d}] distance_metric=cosine, "
                "tag10 integer, tag100 integer)")
    t0 = time.perf_counter()
    for s in range(0, w.n, 10000):
        with con:
            con.executemany("INSERT INTO v(rowid, embedding, tag10, tag100) VALUES (?, ?, ?, ?)",
                            [(i, w.base[i].tobytes(), int(w.tag10[i]), int(w.tag100[i]))
                             for i in range(s, min(s + 10000, w.n))])
    res["bulk_s"] = time.perf_counter() - t0
    res["persistence"] = "SQLite WAL, one transaction per 10,000 rows"
    print(f"  bulk {res['bulk_s']:.1f} s", flush=True)

    def search(q, extra=""):
        rows = con.execute("SELECT rowid FROM v WHERE embedding MATCH ? AND k = ?" + extra,
                           (q.tobytes(), K)).fetchall()
        return [r[0] for r in rows]

    w.sweep([0], lambda x: None, search, "exact")
    res["default"] = w.res["sweep"][0]
    res["notes"].append("sqlite-vec: exact scan, no search width")
    w.filtered(lambda q, name: search(q, " AND tag10 = 0" if name == "filter10"
                                      else " AND tag100 = 0"))
    con.close()
    res["size_bytes"] = dir_size(path) + dir_size(path + "-wal")
    t0 = time.perf_counter()
    con = sqlite.connect(path)
    con.enable_load_extension(True)
    sqlite_vec.load(con)
    con.execute("SELECT count(*) FROM v").fetchone()
    res["reopen_s"] = time.perf_counter() - t0
    con.close()
    res["version"] = getattr(sqlite_vec, "__version__", "0.1.9")


def run_chromadb(w, folder):
    import chromadb
    res = w.res
    path = os.path.join(folder, "chromadb")
    client = chromadb.PersistentClient(path=path)
    meta = {"hnsw:space": "cosine", "hnsw:M": 16, "hnsw:construction_ef": 200,
            "hnsw:num_threads": 1}
    col = client.create_collection("bench", metadata=meta)
    batch = min(5000, client.get_max_batch_size())
    t0 = time.perf_counter()
    for s in range(0, w.n, batch):
        e = min(s + batch, w.n)
        col.add(ids=[str(i) for i in range(s, e)], embeddings=w.base[s:e],
                metadatas=[{"tag10": int(w.tag10[i]), "tag100": int(w.tag100[i])}
                           for i in range(s, e)])
    col.count()
    res["bulk_s"] = time.perf_counter() - t0
    res["persistence"] = "its own (SQLite log + persisted HNSW segment)"
    print(f"  bulk {res['bulk_s']:.1f} s", flush=True)

    def search(q, where=None):
        r = col.query(query_embeddings=[q], n_results=K, where=where, include=[])
        return [int(x) for x in r["ids"][0]]

    def set_ef(x):
        col.modify(configuration={"hnsw": {"ef_search": x}})

    try:
        w.sweep([10, 20, 50, 100, 200, 400], set_ef, search)
        set_ef(100)
    except Exception as exc:  # older clients cannot change ef_search after creation
        res["notes"].append(f"chromadb: ef_search not changeable ({type(exc).__name__}); default only")
        w.sweep([10], lambda x: None, search, "default ef")
    res["default"] = w.res["sweep"][0]
    widths = w.widths_from(0.95) if len(w.res["sweep"]) > 1 else [None]
    w.filtered(lambda q, name: search(q, {"tag10" if name == "filter10" else "tag100": 0}),
               widths, set_ef if widths[0] is not None else None)
    del col, client
    res["size_bytes"] = dir_size(path)
    t0 = time.perf_counter()
    client = chromadb.PersistentClient(path=path)
    col = client.get_collection("bench")
    col.query(query_embeddings=[w.queries[0]], n_results=K, include=[])
    res["reopen_s"] = time.perf_counter() - t0
    res["notes"].append("chromadb reopen includes its first query (the index loads lazily)")
    res["version"] = chromadb.__version__


def run_lancedb(w, folder):
    import lancedb
    import pyarrow as pa
    res = w.res
    d = w.base.shape[1]
    path = os.path.join(folder, "lancedb")
    db = lancedb.connect(path)
    t0 = time.perf_counter()
    table = None
    for s in range(0, w.n, 10000):
        e = min(s + 10000, w.n)
        batch = pa.table({
            "id": pa.array(np.arange(s, e), pa.int64()),
            "vector": pa.FixedSizeListArray.from_arrays(pa.array(w.base[s:e].ravel()), d),
            "tag10": pa.array(w.tag10[s:e]), "tag100": pa.array(w.tag100[s:e])})
        if table is None:
            table = db.create_table("bench", batch)
        else:
            table.add(batch)
    res["bulk_flat_s"] = time.perf_counter() - t0
    parts = max(1, int(np.sqrt(w.n)))
    table.create_index(metric="cosine", num_partitions=parts, num_sub_vectors=d // 8,
                       vector_column_name="vector")
    res["bulk_s"] = time.perf_counter() - t0
    res["persistence"] = "its own (Lance files); IVF_PQ index built after the load (included)"
    print(f"  bulk {res['bulk_s']:.1f} s (flat append {res['bulk_flat_s']:.1f} s)", flush=True)
    cur = {"nprobes": 20}

    def search(q, where=None):
        qb = table.search(q).metric("cosine").nprobes(cur["nprobes"]).refine_factor(4).limit(K)
        if where:
            qb = qb.where(where, prefilter=True)
        return qb.select(["id"]).to_arrow()["id"].to_pylist()

    w.sweep([5, 10, 20, 40, 80], lambda x: cur.__setitem__("nprobes", x), search, "nprobes")
    res["default"] = next(s for s in w.res["sweep"] if s["width"] == 20)
    w.filtered(lambda q, name: search(q, "tag10 = 0" if name == "filter10" else "tag100 = 0"),
               w.widths_from(0.95), lambda x: cur.__setitem__("nprobes", x))
    res["notes"].append(f"lancedb: IVF_PQ ({parts} partitions, {d // 8} sub-vectors), "
                        f"refine_factor 4, prefilter")
    del table, db
    res["size_bytes"] = dir_size(path)
    t0 = time.perf_counter()
    db = lancedb.connect(path)
    t = db.open_table("bench")
    t.search(w.queries[0]).limit(K).to_arrow()
    res["reopen_s"] = time.perf_counter() - t0
    res["version"] = lancedb.__version__


def run_sqlite_writes(w, folder):
    """SQLite WAL, synchronous=FULL: the same rows as blobs, one transaction each."""
    path = os.path.join(folder, "sqlite-writes.db")
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE r(id INTEGER PRIMARY KEY, vector BLOB, tag10 INTEGER)")
    t0 = time.perf_counter()
    for i in range(w.args.single):
        con.execute("INSERT INTO r(vector, tag10) VALUES (?, ?)", (w.base[i].tobytes(), 1))
    w.res["single_per_s"] = w.args.single / (time.perf_counter() - t0)
    con.close()
    w.res["version"] = sqlite3.sqlite_version


RUNNERS = {"tulvo": run_tulvo, "hnswlib": run_hnswlib, "faiss": run_faiss,
           "usearch": run_usearch, "sqlite-vec": run_sqlite_vec, "chromadb": run_chromadb,
           "lancedb": run_lancedb, "sqlite-writes": run_sqlite_writes}


def worker_main(args):
    data = dict(np.load(os.path.join(args.out, "data.npz")))
    folder = os.path.join(args.out, "db")
    os.makedirs(folder, exist_ok=True)
    w = Worker(args, data)
    w.res["data_mb"] = sum(a.nbytes for a in data.values()) / 2**20
    try:
        RUNNERS[args.worker](w, folder)
    except (NotAvailable, ImportError) as exc:
        with open(os.path.join(args.out, f"skip-{args.worker}.txt"), "w") as f:
            f.write(str(exc))
        return 3
    w.res["peak_mb"] = rss_peak_mb()
    with open(os.path.join(args.out, f"result-{args.worker}.json"), "w") as f:
        json.dump(w.res, f, indent=1)


# ------------------------------------------------------------------ report

def at_target(sweep, target):
    """QPS at the target recall: interpolated between the swept points (None if never reached)."""
    pts = sorted(sweep, key=lambda s: s["recall"])
    best = None
    for a, b in zip(pts, pts[1:]):
        if a["recall"] <= target <= b["recall"] and b["recall"] > a["recall"]:
            t = (target - a["recall"]) / (b["recall"] - a["recall"])
            q = np.exp(np.log(a["qps"]) + t * (np.log(b["qps"]) - np.log(a["qps"])))
            best = max(best or 0, q)
    for s in pts:
        if s["recall"] >= target:
            best = max(best or 0, s["qps"]) if best is None or s["qps"] > best else best
    return best


def ffmt(f):
    if not f:
        return "–"
    wd = f" (w {f['width']})" if f.get("width") is not None else ""
    return f"{f['qps']:,.0f} / {f['recall']:.3f}{wd}"


def fmt(x, spec=",.0f", none="–"):
    return none if x is None else format(x, spec)


def report(args, meta, results, skipped):
    lines = [f"# tulvo from Python against its peers", "",
             f"Data: {meta['name']}, cosine, {meta['queries']} queries, top-{K}; "
             f"single-threaded, one run on one machine (compare ratios within the run).", ""]
    n = meta["n"]
    lines += ["| system | bulk insert (s) | rec/s | QPS@defaults | recall@defaults | QPS@0.90 | "
              "QPS@0.95 | QPS@0.99 | filter 10% QPS / recall | filter 1% QPS / recall | "
              "reopen (s) | disk (MB) | peak RSS (MB) |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name in SYSTEMS:
        r = results.get(name)
        if r is None:
            continue
        sw = r.get("sweep", [])
        d = r.get("default") or {}
        f10, f1 = r.get("filter10"), r.get("filter1")
        bulk = r.get("bulk_s")
        label = name + (f" {r['version']}" if r.get("version") else "")
        if name == "tulvo" and r.get("bulk_relaxed_s"):
            bulk_txt = f"{bulk:.1f} (relaxed {r['bulk_relaxed_s']:.1f})"
        else:
            bulk_txt = fmt(bulk, ".1f")
        lines.append("| " + " | ".join([
            label, bulk_txt, fmt(n / bulk if bulk else None),
            fmt(d.get("qps")), fmt(d.get("recall"), ".3f"),
            *[fmt(at_target(sw, t)) for t in TARGETS],
            ffmt(f10), ffmt(f1),
            fmt(r.get("reopen_s"), ".2f"), fmt((r.get("size_bytes") or 0) / 1e6, ".0f"),
            fmt(r.get("peak_mb"), ".0f")]) + " |")
    lines += ["", "Durable single-record writes (one record per call, flushed before it returns):", "",
              "| system | writes/s |", "|---|---|"]
    t = results.get("tulvo", {})
    for key, what in (("single_per_s", f"standard durability, graph vault of {n:,}"),
                      ("single_relaxed_per_s",
                       f"relaxed durability (no flush), graph vault of {n:,}"),
                      ("single_exact_per_s", "standard durability, new exact-index vault")):
        if key in t:
            lines.append(f"| tulvo `place`, {what} | {t[key]:,.0f} |")
    if "sqlite-writes" in results:
        lines.append(f"| SQLite {results['sqlite-writes']['version']} WAL, synchronous=FULL | "
                     f"{results['sqlite-writes']['single_per_s']:,.0f} |")
    if "tulvo" in results and "convert_list_us" in results["tulvo"]:
        t = results["tulvo"]
        lines += ["", f"Binding conversion of one {meta['dim']}-float query vector "
                  f"(`tulvo.magnitude`, which converts and does almost nothing else): "
                  f"list {t['convert_list_us']:.1f} µs, numpy array {t['convert_numpy_us']:.1f} µs."]
    if "seek_top1_us" in t:
        lines += ["", f"Per-call overhead of the binding: `Vault.count()` (dispatch, the vault's lock, "
                  f"the interpreter lock released and taken back) {t['count_us']:.2f} µs; a seek "
                  f"from a numpy query with top=1 {t['seek_top1_us']:.1f} µs and top=10 "
                  f"{t['seek_top10_us']:.1f} µs (the same beam, ef_search 50: nine more result "
                  f"objects cost {t['seek_top10_us'] - t['seek_top1_us']:.1f} µs)."]
    lines += ["", "Search-width sweeps (width, QPS, recall@10):", ""]
    for name in SYSTEMS:
        r = results.get(name)
        if r and r.get("sweep"):
            pts = ", ".join(f"{s['width']}: {s['qps']:,.0f} / {s['recall']:.3f}" for s in r["sweep"])
            lines.append(f"- {name}: {pts}")
    notes = [f"- {name}: {note}" if not note.startswith(name) else f"- {note}"
             for name in SYSTEMS + ["sqlite-writes"] if name in results
             for note in results[name].get("notes", [])]
    notes += [f"- {name} persistence: {r['persistence']}" for name, r in results.items()
              if r.get("persistence")]
    some = next(iter(results.values()), {})
    if some.get("data_mb"):
        notes.append(f"- peak RSS is the worker process's whole peak, including the interpreter, "
                     f"the system's imports and the data set it loads ({some['data_mb']:.0f} MB)")
    if skipped:
        notes.append("- not run: " + "; ".join(f"{k} ({v})" for k, v in skipped.items()))
    lines += ["", "Notes:", ""] + notes + [""]
    text = "\n".join(lines)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    print(text)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(7, 4.5))
        for name in SYSTEMS:
            r = results.get(name)
            if r and r.get("sweep"):
                pts = sorted(r["sweep"], key=lambda s: s["recall"])
                ax.plot([s["recall"] for s in pts], [s["qps"] for s in pts], marker="o", label=name)
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_ylabel("queries per second (log)")
        ax.set_title(f"{meta['name']}, single thread")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(os.path.join(args.out, "recall_qps.png"), dpi=110)
    except Exception as exc:  # the table is the result; the plot is a convenience
        print(f"plot not written: {exc}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", default=None, help="output folder (default build-bench/python/<time>); "
                   "results of systems run earlier into it join the report")
    p.add_argument("--quick", action="store_true", help="20,000 records, 200 queries")
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--budget", type=float, default=10.0, help="seconds per search setting")
    p.add_argument("--single", type=int, default=300, help="durable single writes")
    p.add_argument("--systems", default=",".join(SYSTEMS + ["sqlite-writes"]))
    p.add_argument("--fvecs", nargs="+", metavar="FILE",
                   help="base.fvecs queries.fvecs [groundtruth.ivecs] instead of the synthetic set")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.quick:
        args.n, args.queries, args.budget, args.single = 20_000, 200, 3.0, 100
    if args.worker:
        return worker_main(args)
    if args.out is None:
        args.out = os.path.join("build-bench", "python", time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(args.out, exist_ok=True)
    print(f"output: {args.out}", flush=True)
    t0 = time.perf_counter()
    name, n, dim, nq = make_data(args, args.out)
    meta = {"name": name, "n": n, "dim": dim, "queries": nq}
    print(f"data: {name} ({time.perf_counter() - t0:.1f} s)", flush=True)
    results, skipped = {}, {}
    try:
        with open(os.path.join(sys.prefix, ".skipped")) as f:
            for name in f.read().split():
                skipped[name] = "did not install"
    except OSError:
        pass
    for system in args.systems.split(","):
        print(f"== {system}", flush=True)
        shutil.rmtree(os.path.join(args.out, "db"), ignore_errors=True)
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", system, "--out", args.out,
               "--budget", str(args.budget), "--single", str(args.single)]
        proc = subprocess.run(cmd)
        out = os.path.join(args.out, f"result-{system}.json")
        if proc.returncode != 0 or not os.path.exists(out):
            why = os.path.join(args.out, f"skip-{system}.txt")
            skipped[system] = (open(why).read() if os.path.exists(why)
                               else f"failed, exit {proc.returncode}")
            continue
        with open(out) as f:
            results[system] = json.load(f)
    shutil.rmtree(os.path.join(args.out, "db"), ignore_errors=True)
    # Systems run earlier into the same folder (same data: same seed or files) join the report.
    for system in SYSTEMS + ["sqlite-writes"]:
        out = os.path.join(args.out, f"result-{system}.json")
        if system not in results and system not in skipped and os.path.exists(out):
            with open(out) as f:
                results[system] = json.load(f)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"meta": meta, "results": results, "skipped": skipped}, f, indent=1)
    report(args, meta, results, skipped)


if __name__ == "__main__":
    sys.exit(main())
