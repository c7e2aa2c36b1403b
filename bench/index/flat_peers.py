"""Times exact top-k scans of other libraries on the vectors of an .fvecs file,
one thread, one query per call: a numpy float32 matrix-vector product (BLAS
sgemv) plus a partial sort, and faiss's flat index (PyPI faiss-cpu, which
loads its widest build for this processor). Prints milliseconds per query and
the rate at which the rows are read, beside bench_index_compare's figures for
the same files (written with --write-fvecs).

    python flat_peers.py BASE.fvecs QUERIES.fvecs [--metric cosine|euclidean]
                         [--queries N] [--k K]

Run it in the benchmark environment that prepare.sh makes (build-bench/venv),
not in the test environment.
"""
import argparse
import os
import sys
import time

# One thread everywhere, set before numpy and faiss load their thread pools.
for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[name] = "1"

import numpy as np  # noqa: E402


def read_fvecs(path):
    raw = np.fromfile(path, dtype=np.int32)
    if raw.size == 0:
        sys.exit(f"{path} is empty")
    dim = int(raw[0])
    rows = raw.reshape(-1, dim + 1)
    if not (rows[:, 0] == dim).all():
        sys.exit(f"{path} mixes dimensions")
    return np.ascontiguousarray(rows[:, 1:].view(np.float32))


def timed(fn, queries):
    fn(queries[0])  # warm caches and lazy initialisation
    t0 = time.perf_counter()
    for q in queries:
        fn(q)
    return (time.perf_counter() - t0) * 1000.0 / len(queries)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("queries")
    ap.add_argument("--metric", default="cosine", choices=["cosine", "euclidean"])
    ap.add_argument("--queries", dest="nq", type=int, default=200)
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()

    base = read_fvecs(args.base)
    queries = read_fvecs(args.queries)[: args.nq]
    if args.metric == "cosine":
        base /= np.linalg.norm(base, axis=1, keepdims=True)
        queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    n, dim = base.shape
    k = args.k
    gbytes = n * dim * 4 / 1e9
    print(f"{n} x {dim}, {args.metric}, {len(queries)} queries, top-{k}, one thread")

    if args.metric == "cosine":
        def numpy_scan(q):
            s = base @ q
            top = np.argpartition(-s, k)[:k]
            return top[np.argsort(-s[top])]
    else:
        norms = np.einsum("ij,ij->i", base, base)

        def numpy_scan(q):
            s = norms - 2.0 * (base @ q)
            top = np.argpartition(s, k)[:k]
            return top[np.argsort(s[top])]

    ms = timed(numpy_scan, queries)
    print(f"numpy {np.__version__} matrix-vector scan: {ms:.3f} ms/query "
          f"({gbytes / (ms / 1000):.1f} GB/s over the rows)")

    try:
        import faiss
    except ImportError:
        print("faiss: not installed (skipped)")
        return
    faiss.omp_set_num_threads(1)
    index = faiss.IndexFlatIP(dim) if args.metric == "cosine" else faiss.IndexFlatL2(dim)
    index.add(base)
    ms = timed(lambda q: index.search(q.reshape(1, -1), k), queries)
    level = getattr(faiss, "get_compile_options", lambda: "?")()
    print(f"faiss {faiss.__version__} ({level}) flat, one query per call: {ms:.3f} ms/query "
          f"({gbytes / (ms / 1000):.1f} GB/s over the rows)")


if __name__ == "__main__":
    main()
