"""Transaction and TransactionVault: queueing, commit, rollback, context manager, lifetimes."""
import gc
import math
import uuid
import weakref

import pytest

from tulvo import _core

CLOSED = "database is closed: this write would never be persisted"


@pytest.fixture
def db():
    return _core.open(":memory:", 4)


def test_clean_with_block_commits(db):
    with db.begin_transaction() as txn:
        i = txn.vault("v").place([1, 0, 0, 0], {"k": 1})
        assert db.vault("v").count() == 0 and "w" not in db.list_vaults()
        txn.vault("w").place([0, 1, 0, 0])
    assert db.vault("v").fetch(i)["data"] == {"k": 1}
    assert db.list_vaults() == ["v", "w"]


def test_exception_keeps_the_queue_for_a_later_commit(db):
    with pytest.raises(ValueError):
        with db.begin_transaction() as txn:
            txn.vault("v").place([1, 0, 0, 0])
            raise ValueError
    assert db.vault("v").count() == 0
    txn.commit()
    assert db.vault("v").count() == 1
    txn.commit()  # an empty queue commits like any other
    assert db.vault("v").count() == 1


def test_rollback_then_commit_applies_nothing(db):
    txn = db.begin_transaction()
    txn.vault("v").place([1, 0, 0, 0])
    assert txn.rollback() is None
    txn.commit()
    assert db.vault("v").count() == 0


def test_exit_protocol(db):
    txn = db.begin_transaction()
    txn.vault("v").place([1, 0, 0, 0])
    assert txn.__exit__(ValueError, ValueError(), None) is False
    assert db.vault("v").count() == 0
    assert txn.__exit__(None, None, None) is False
    assert db.vault("v").count() == 1
    assert txn.__enter__() is txn


def test_place_ids_and_queue_time_errors(db):
    tv = db.begin_transaction().vault("v")
    rid = tv.place([1, 0, 0, 0])
    assert len(rid) == 36 and rid == rid.lower()
    raw = uuid.uuid4().hex.upper()
    assert tv.place([1, 0, 0, 0], id=raw) == str(uuid.UUID(raw))
    with pytest.raises(_core.DimensionMismatch, match="^vector dimension does not match database$"):
        tv.place([1, 0, 0])
    with pytest.raises(_core.InvalidVector, match="^vector contains NaN or Inf$"):
        tv.place([math.inf, 0, 0, 0])
    for bad in (dict(vector=5), dict(vector=[1, 0, 0, 0], data=[1])):
        with pytest.raises(TypeError):
            tv.place(**bad)
    with pytest.raises(RuntimeError):
        tv.place([1, 0, 0, 0], id=5)
    with pytest.raises(_core.ConfigError, match="^RecordID string must contain 32 hex digits$"):
        tv.erase("xyz")
    tv.erase("0" * 32)  # unknown ids are queued and commit without error


def test_erase_in_a_transaction(db):
    rid = db.vault("v").place([1, 0, 0, 0])
    txn = db.begin_transaction()
    txn.vault("v").erase(rid)
    txn.commit()
    assert db.vault("v").fetch(rid) is None


def test_commit_after_close_is_refused_and_keeps_the_queue(tmp_path):
    db = _core.open(str(tmp_path), 4)
    early = db.begin_transaction()
    early.vault("v").place([1, 0, 0, 0])
    db.close()
    late = db.begin_transaction()
    late.vault("v").place([1, 0, 0, 0])
    for txn in (early, late):
        with pytest.raises(_core.StorageError, match="^" + CLOSED + "$"):
            txn.commit()
        with pytest.raises(_core.StorageError, match="^" + CLOSED + "$"):
            txn.commit()  # the queue is still there


def test_read_only_database_refuses_commit(tmp_path):
    _core.open(str(tmp_path), 4).close()
    db = _core.open(str(tmp_path), access_mode="read_only")
    txn = db.begin_transaction()
    txn.vault("v").place([1, 0, 0, 0])
    with pytest.raises(_core.StorageError, match="^vault is opened in read-only mode$"):
        txn.commit()


def test_handles_and_lifetimes():
    db = _core.open(":memory:", 4)
    txn = db.begin_transaction()
    assert txn.vault("a") is not txn.vault("a")
    with pytest.raises(TypeError):
        txn.vault(arg0="a")
    for cls in (_core.Transaction, _core.TransactionVault):
        with pytest.raises(TypeError):
            cls()
    tv = txn.vault("a")
    alive = weakref.ref(db)
    del txn, db
    gc.collect()
    assert alive() is not None  # held through the transaction
    tv.place([1, 0, 0, 0])
    del tv
    gc.collect()
    assert alive() is None
