#!/usr/bin/env python3
"""Independent derivation of the expected values used by local_embedder_test.cpp
and artifact_test.cpp.

This script re-derives every golden number from the written algorithm alone
(no engine code is imported or run), using only the Python standard library.
Run it with `python3 golden_local_embedder.py`; its output is what the C++
tests hard-code.

float32 arithmetic: the sum of two binary32 values computed in binary64 and
rounded once to binary32 is the correctly rounded binary32 sum (53 >= 2*24+2),
and the same holds for 1/k, so struct round-trips reproduce float32 exactly.
"""
import struct

MASK = (1 << 64) - 1
FNV_BASIS = 0x14650FB0739D0383
FNV_PRIME = 0x100000001B3

REGISTRY = [
    # model, revision, seed, min_n, max_n, probes, bigrams
    ("default", "v1", 0x6A09E667F3BCC909, 3, 5, 4, True),
    ("compact", "v1", 0xBB67AE8584CAA73B, 3, 4, 2, True),
]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def fnv1a(data):
    h = FNV_BASIS
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK
    return h


def fingerprint_text(entry, dim):
    model, rev, seed, mn, mx, probes, bigrams = entry
    parts = ["tulvo-local", model, rev, "builtin-hash", str(dim), str(seed),
             str(mn), str(mx), str(probes), "1" if bigrams else "0"]
    return "|".join(parts)


def fingerprint(entry, dim):
    return "%016x" % fnv1a(fingerprint_text(entry, dim).encode())


def tokenize(data):
    tokens, cur = [], bytearray()
    for b in data:
        if 0x30 <= b <= 0x39 or 0x61 <= b <= 0x7A:
            cur.append(b)
        elif 0x41 <= b <= 0x5A:
            cur.append(b + 0x20)
        else:
            if cur:
                tokens.append(bytes(cur))
            cur = bytearray()
    if cur:
        tokens.append(bytes(cur))
    return tokens


def features(tokens, mn, mx, bigrams):
    out = []
    for i, t in enumerate(tokens):
        out.append(t)
        if bigrams and i + 1 < len(tokens):
            out.append(t + b"_" + tokens[i + 1])
        m = b"^" + t + b"$"
        for n in range(mn, mx + 1):
            p = 0
            while p + n <= len(m):
                out.append(m[p:p + n])
                p += 1
    return out


def embed(entry, dim, text):
    _, _, seed, mn, mx, probes, bigrams = entry
    out = [0.0] * dim
    for feat in features(tokenize(text), mn, mx, bigrams):
        s = fnv1a(feat) ^ seed
        for k in range(1, probes + 1):
            s = (s + 0x9E3779B97F4A7C15) & MASK
            z = s
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
            z = z ^ (z >> 31)
            i = z % dim
            w = f32(1.0 / f32(float(k)))
            contrib = w if (z >> 63) & 1 else -w
            out[i] = f32(out[i] + contrib)
    return out


def put_u32(v):
    return struct.pack("<I", v)


def put_str(s):
    b = s.encode()
    return put_u32(len(b)) + b


def artifact(entry, dim):
    model, rev, seed, mn, mx, probes, bigrams = entry
    return (put_u32(0x5C0B7A21) + put_u32(1) + put_str("tulvo-local") +
            put_str(model) + put_str(rev) + put_str("builtin-hash") +
            struct.pack("<H", dim) + struct.pack("<Q", seed) +
            bytes([mn, mx, probes, 1 if bigrams else 0]) +
            put_str(fingerprint(entry, dim)))


class Stream:
    """A seekable binary input stream with iostream failure semantics:
    a short read sets the failed state, reads on a failed stream read nothing."""

    def __init__(self, data):
        self.data, self.pos, self.failed = data, 0, False

    def read(self, n):
        if self.failed:
            return b"\0" * n
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        if len(chunk) < n:
            self.failed = True
        return chunk + b"\0" * (n - len(chunk))

    def u(self, n):
        return int.from_bytes(self.read(n), "little")

    def get_string(self):
        length = self.u(4)
        avail = 0 if self.failed else len(self.data) - self.pos
        if length > avail:
            raise ValueError("length prefix exceeds remaining input")
        s = self.read(length)
        if self.failed:
            raise ValueError("truncated string field")
        return s


def load_message(data, entry, dim):
    """The first failure a reader reports for `data`, or 'ok'."""
    model, rev, seed, mn, mx, probes, bigrams = entry
    st = Stream(data)
    if st.u(4) != 0x5C0B7A21:
        return "local text embedder artifact magic mismatch: "
    if st.u(4) != 1:
        return "unsupported local text embedder artifact version: "
    try:
        prov, mod, revi, back = (st.get_string() for _ in range(4))
        d, sd, a, b, p, bg = st.u(2), st.u(8), st.u(1), st.u(1), st.u(1), st.u(1)
        fp = st.get_string()
    except ValueError as e:
        return str(e)
    if (prov != b"tulvo-local" or back != b"builtin-hash" or mod != model.encode()
            or revi != rev.encode() or d != dim):
        return "local text embedder artifact metadata mismatch: "
    if (sd, a, b, p, bg != 0) != (seed, mn, mx, probes, bigrams):
        return "local text embedder artifact parameters are corrupt: "
    if fp != fingerprint(entry, dim).encode():
        return "local text embedder artifact fingerprint mismatch: "
    return "ok"


def ranges(messages):
    """Collapse per-length messages into [first, last] runs."""
    runs = []
    for n, msg in enumerate(messages):
        if runs and runs[-1][2] == msg:
            runs[-1][1] = n
        else:
            runs.append([n, n, msg])
    return runs


def main():
    for entry in REGISTRY:
        for dim in (8, 384):
            print("fingerprint %s/%s dim %d: %s -> %s" % (
                entry[0], entry[1], dim, fingerprint_text(entry, dim), fingerprint(entry, dim)))
    odd = ("m", "r", 0, 1, 2, 3, False)
    print("fingerprint hand-built entry dim 0: %s -> %s" % (
        fingerprint_text(odd, 0), fingerprint(odd, 0)))
    print()
    print("tokens of b'Hello, World! caf\\xc3\\xa9 na\\xc3\\xafve ab-cd 42x':",
          tokenize(b"Hello, World! caf\xc3\xa9 na\xc3\xafve ab-cd 42x"))
    print("features default 'red apple':", features(tokenize(b"red apple"), 3, 5, True))
    print()
    for entry in REGISTRY:
        for text in (b"Hello, World!", b"red apple red"):
            v = embed(entry, 8, text)
            print("embed %s dim 8 %r:" % (entry[0], text))
            print("  values", v)
            print("  bits  ", ", ".join("0x%08x" % f32_bits(x) for x in v))
    v = embed(REGISTRY[0], 1, b"hello")
    print("embed default dim 1 'hello': %r bits 0x%08x" % (v[0], f32_bits(v[0])))
    print()
    art = artifact(REGISTRY[0], 384)
    print("artifact default/v1/384: %d bytes" % len(art))
    print(" ", art.hex(" "))
    print("truncation runs (length kept -> first failure):")
    msgs = [load_message(art[:n], REGISTRY[0], 384) for n in range(len(art) + 1)]
    for first, last, msg in ranges(msgs):
        print("  [%2d, %2d] %s" % (first, last, msg))


if __name__ == "__main__":
    main()
