"""The distance threshold of every search: a NaN threshold is refused, as no
distance is ever greater than it and it would keep every hit."""
import math

import pytest

from tulvo import _core

NAN = float("nan")
REFUSED = "^threshold must not be NaN$"


def letters(texts):
    return [[float(t.count("a")), float(t.count("b"))] for t in texts]


@pytest.fixture
def db():
    db = _core.open(":memory:", 2, metric="euclidean", embedder=letters)
    v = db.vault("v")
    v.place([1, 0], {"n": 1})
    v.place([0, 1], {"n": 2})
    return db


SEARCHES = {
    "seek": lambda v, top, t: v.seek([1, 0], top=top, threshold=t),
    "seek_text": lambda v, top, t: v.seek_text("a", top=top, threshold=t),
    "seek_hybrid": lambda v, top, t: v.seek_hybrid([1, 0], "a", top=top, threshold=t),
    "explain_seek": lambda v, top, t: v.explain_seek([1, 0], top=top, threshold=t),
}


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("threshold", [NAN, -NAN])
@pytest.mark.parametrize("top", [0, 1, 10])
@pytest.mark.parametrize("name", ["v", "empty"])
def test_a_nan_threshold_is_refused_by_every_search(db, search, threshold, top, name):
    with pytest.raises(ValueError, match=REFUSED):
        SEARCHES[search](db.vault(name), top, threshold)


# Infinite thresholds keep everything or nothing; a finite one what lies
# within it. seek_text's query [1, 0] lies on the first record.
@pytest.mark.parametrize("threshold, kept", [
    (math.inf, [1, 2]), (-math.inf, []), (0.5, [1]), (2, [1, 2]),
])
@pytest.mark.parametrize("search", ["seek", "seek_text", "seek_hybrid"])
def test_other_thresholds_bound_the_hits(db, search, threshold, kept):
    hits = SEARCHES[search](db.vault("v"), 10, threshold)
    assert sorted(h.data["n"] for h in hits) == kept


def test_tql_cannot_write_a_nan_threshold(db):
    with pytest.raises(_core.ParseError, match="^TQL: expected a number$"):
        db.query("seek in v nearest [1, 0] threshold nan yield")
    assert [h.data["n"] for h in db.query("seek in v nearest [1, 0] threshold 0.5 yield")] == [1]
