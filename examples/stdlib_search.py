"""Search the Python standard library's docstrings with tulvo.

Builds a persistent database of the docstrings of a set of standard-library
modules (each module, class, function and method with a docstring becomes one
record, with the module and the kind as metadata), embedded by tulvo's
built-in text embedder; then runs text, hybrid and filtered searches and a TQL
query, closes the database, reopens it from its directory alone and shows that
it gives the same answer.

    PYTHONPATH=build/python .venv/bin/python examples/stdlib_search.py [DIRECTORY]

Without a directory the database goes to a new temporary directory, which is
removed at the end.
"""
import importlib
import inspect
import shutil
import sys
import tempfile
import textwrap
import time
import warnings

import tulvo

MODULES = [
    "abc", "argparse", "array", "ast", "asyncio", "base64", "bisect", "bz2", "calendar",
    "cmath", "collections", "colorsys", "concurrent.futures", "configparser", "contextlib",
    "copy", "csv", "dataclasses", "datetime", "decimal", "difflib", "email", "enum",
    "filecmp", "fnmatch", "fractions", "ftplib", "functools", "getpass", "gettext", "glob",
    "gzip", "hashlib", "heapq", "hmac", "html", "http.client", "http.server", "imaplib",
    "inspect", "io", "ipaddress", "itertools", "json", "locale", "logging", "lzma",
    "mailbox", "math", "mimetypes", "multiprocessing", "operator", "os", "pathlib",
    "pickle", "pkgutil", "platform", "plistlib", "pprint", "queue", "random", "re",
    "sched", "secrets", "selectors", "shelve", "shlex", "shutil", "signal", "smtplib",
    "socket", "sqlite3", "ssl", "statistics", "string", "struct", "subprocess",
    "tarfile", "tempfile", "textwrap", "threading", "time", "timeit", "tokenize",
    "traceback", "types", "typing", "unittest", "urllib.parse", "urllib.request", "uuid",
    "venv", "warnings", "wave", "weakref", "xml.etree.ElementTree", "zipfile", "zlib",
]
DIMENSION = 256


def gather():
    """(text, metadata) for every docstring of the modules above."""
    seen = set()  # objects and texts already taken: inherited docstrings repeat
    out = []

    def add(obj, qualname, module, kind):
        doc = inspect.getdoc(obj)
        if not doc or len(doc) < 40 or id(obj) in seen or doc in seen:
            return
        seen.update((id(obj), doc))
        out.append((doc[:2000], {"module": module, "kind": kind, "name": qualname}))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in MODULES:
            try:
                module = importlib.import_module(name)
            except ImportError:
                continue
            add(module, name, name, "module")
            for attr, value in sorted(vars(module).items()):
                if attr.startswith("_") or getattr(value, "__module__", name) != module.__name__:
                    continue
                if inspect.isclass(value):
                    add(value, f"{name}.{attr}", name, "class")
                    for meth, member in sorted(vars(value).items()):
                        if not meth.startswith("_") and callable(member):
                            add(member, f"{name}.{attr}.{meth}", name, "method")
                elif inspect.isfunction(value) or inspect.isbuiltin(value):
                    add(value, f"{name}.{attr}", name, "function")
    return out


def show(title, hits, elapsed):
    print(f"\n{title}  ({elapsed * 1000:.1f} ms)")
    for rank, hit in enumerate(hits, 1):
        first_line = hit.document.text.splitlines()[0] if hit.document else ""
        print(f"  {rank}. {hit.data['name']:<42} [{hit.data['kind']}] d={max(hit.distance, 0.0):.3f}")
        print(textwrap.indent(textwrap.shorten(first_line, 90), "       "))


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - start


def searches(db):
    """Runs the demo's searches; returns the ids of each, for comparison."""
    docs = db.vault("stdlib")
    answers = []

    hits, t = timed(docs.seek_text, "read a file line by line", top=5)
    show('Text search: "read a file line by line"', hits, t)
    answers.append([h.id for h in hits])

    functions = tulvo.Filter().field("kind").equals("function")
    hits, t = timed(docs.seek_text, "parse a date from a string", top=5, where=functions)
    show('Filtered search (kind = function): "parse a date from a string"', hits, t)
    answers.append([h.id for h in hits])

    in_json_or_pickle = tulvo.Filter.in_set("module", ["json", "pickle"])
    hits, t = timed(docs.seek_text, "serialize an object to a string", top=5, where=in_json_or_pickle)
    show('Filtered search (module in json, pickle): "serialize an object to a string"', hits, t)
    answers.append([h.id for h in hits])

    # Hybrid: start from the stored vector of zlib.compress, re-ranked by word
    # overlap with the query text.
    anchor = docs.scan(where=tulvo.Filter().field("name").equals("zlib.compress"), limit=1)[0]
    vector = anchor["vector"]
    hits, t = timed(docs.seek_hybrid, vector, "compress bytes with a compression level", top=5,
                    lexical_weight=0.5)
    show('Hybrid search near zlib.compress, text "compress bytes with a compression level"', hits, t)
    answers.append([h.id for h in hits])

    if hasattr(db, "query"):
        hits, t = timed(db.query, 'seek in stdlib nearest $q top 3 where module = "zlib" yield', {"q": vector})
        show('TQL: seek in stdlib nearest $q top 3 where module = "zlib"', hits, t)
        answers.append([h.id for h in hits])
    return answers


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="tulvo-demo-")
    own_dir = len(sys.argv) <= 1
    try:
        corpus, t = timed(gather)
        print(f"Collected {len(corpus)} docstrings from {len(MODULES)} standard-library modules "
              f"in {t:.1f} s")

        start = time.perf_counter()
        db = tulvo.open(path, dimension=DIMENSION)
        docs = db.vault("stdlib")
        batch = 200
        for i in range(0, len(corpus), batch):
            docs.place_many([{"text": text, "data": data} for text, data in corpus[i:i + batch]])
            done = min(i + batch, len(corpus))
            width = 40 * done // len(corpus)
            print(f"\rPlacing  [{'#' * width}{'.' * (40 - width)}] {done}/{len(corpus)}",
                  end="", flush=True)
        print(f"\nPlaced {docs.count()} records in {time.perf_counter() - start:.1f} s "
              f"into {path}")

        before = searches(db)
        db.close()

        print("\nClosed. Reopening from the directory alone ...")
        again, t = timed(tulvo.open, path)
        with again:
            print(f"Reopened in {t * 1000:.0f} ms: {again.vault('stdlib').count()} records, "
                  f"dimension {again.config.dimension_val}")
            after = searches(again)
        print("\nSame answers after reopening:", "yes" if after == before else "NO")
        return 0 if after == before else 1
    finally:
        if own_dir:
            shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
