"""Cosine vectors so small that their float sum of squares is subnormal."""
import math
import random

import pytest

import tulvo

DIMENSION = 32


def directions(count, seed=7):
    """Fixed directions close to one another, as neighbours in a search are."""
    rng = random.Random(seed)
    common = [rng.uniform(-1, 1) for _ in range(DIMENSION)]
    return [[c + 0.1 * rng.uniform(-1, 1) for c in common] for _ in range(count)]


def length(vector):
    return math.sqrt(sum(x * x for x in vector))


# The components' squares (7e-46 to 3e-40) lie in the subnormal range,
# where the float sum of squares keeps few of their bits.
SCALES = [2.7e-23, 1e-22, 1e-21, 1.6e-20]


@pytest.mark.parametrize("scale", SCALES)
def test_an_exact_match_of_a_tiny_cosine_vector_ranks_first(scale):
    vault = tulvo.open(":memory:", DIMENSION, metric="cosine", index="exact").vault("tiny")
    vectors = [[scale * x for x in d] for d in directions(8)]
    ids = [vault.place(v) for v in vectors]
    for rid, vector in zip(ids, vectors):
        hits = vault.seek(vector, top=len(ids))
        assert hits[0].id == rid
        assert hits[0].distance == pytest.approx(0.0, abs=1e-6)
        # No other direction comes out nearer than an exact match can be.
        assert min(h.distance for h in hits) >= -1e-6
    for rid, vector in zip(ids, vectors):
        stored = vault.fetch(rid)["vector"]
        assert length(stored) == pytest.approx(1.0, abs=1e-6)
        assert stored == tulvo.normalize(vector)


# Squares in the subnormal range, and (1e-30) squares that vanish altogether.
@pytest.mark.parametrize("scale", SCALES + [1e-30])
def test_normalize_gives_unit_length_for_tiny_vectors(scale):
    for d in directions(4, seed=11):
        assert length(tulvo.normalize([scale * x for x in d])) == pytest.approx(1.0, abs=1e-6)
