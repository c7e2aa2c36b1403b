"""The lexical weight of Vault.seek_hybrid."""
import math

import pytest

from tulvo import _core

NAN = float("nan")


@pytest.fixture
def vault():
    db = _core.open(":memory:", 2, metric="euclidean", use_default_text_embedder=False)
    v = db.vault("v")
    v.place([1, 0], {"n": 1})
    v.place([0, 1], {"n": 2})
    return v


@pytest.mark.parametrize("weight", [NAN, -NAN])
@pytest.mark.parametrize("top", [0, 1, 10])
def test_a_nan_weight_is_refused_before_searching(vault, weight, top):
    consumed = []

    def query():
        consumed.append(True)
        yield from (1.0, 0.0)

    with pytest.raises(ValueError, match="^lexical_weight must not be NaN$"):
        vault.seek_hybrid(query(), "word", top=top, lexical_weight=weight)
    assert not consumed


def test_a_nan_weight_is_refused_on_an_empty_vault():
    db = _core.open(":memory:", 2, use_default_text_embedder=False)
    with pytest.raises(ValueError, match="^lexical_weight must not be NaN$"):
        db.vault("empty").seek_hybrid([1, 0], "word", lexical_weight=NAN)


@pytest.mark.parametrize("weight, expected", [
    (0.0, [0.0, math.sqrt(2)]),        # the vector distances alone
    (-1.0, [0.0, math.sqrt(2)]),
    (1.0, [1.0, 1.0]),                 # no documents: every hit scores the whole weight
    (math.inf, [1.0, 1.0]),            # above 1 counts as 1
    (0.5, [0.5, 0.5 * math.sqrt(2) + 0.5]),
])
def test_other_weights_keep_their_scores(vault, weight, expected):
    hits = vault.seek_hybrid([1, 0], "word", top=2, lexical_weight=weight)
    assert [h.distance for h in hits] == pytest.approx(expected, rel=1e-6)
