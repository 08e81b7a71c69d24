"""The Python surface: construction, pickling and copies, bad input, threads."""

import copy
import math
import pickle
import threading
import time

import numpy as np
import pandas as pd
import pytest

import quantile


def filled(make=lambda: quantile.targeted({0.5: 0.01, 0.99: 0.001}), n=50_000, seed=1):
    s = make()
    s.insert_many(np.random.default_rng(seed).normal(size=n))
    s.insert_many(np.arange(123.0))  # leaves values pending in the buffer
    return s


def test_exact_below_500_values():
    s = quantile.low_biased(0.01)
    s.insert_many([5.0, 1.0, 4.0, 2.0, 3.0, float("nan")])
    assert s.count == 5
    assert s.query(0.0) == 1.0 and s.query(1.0) == 5.0
    assert s.query(0.5) == 3.0  # the value of rank max(ceil(q * n), 1)
    assert s.query_ranks(0.5) == (3.0, 3, 3)
    assert s.rank(3.0) == 0.6 and s.count_at_or_below(3.0) == 3.0
    assert (len(s), s.min, s.max) == (5, 1.0, 5.0)
    np.testing.assert_array_equal(s.query_many([1.0, 0.0, 0.5]), [5.0, 1.0, 3.0])
    samples = s.samples()
    assert samples.dtype.names == ("value", "width", "delta")
    assert sorted(samples["value"].tolist()) == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert samples["width"].tolist() == [1.0] * 5


@pytest.mark.parametrize("n", [1, 2, 3, 10, 499])
def test_exact_answers_are_numpys_inverted_cdf(n):
    """The nearest rank, as numpy's method="inverted_cdf" defines it, at the
    ends and on both sides of every step of ceil(q * n) near the middle."""
    values = np.random.default_rng(n).permutation(np.arange(n, dtype=np.float64) * 1.5)
    s = quantile.targeted({0.5: 0.01})
    s.insert_many(values)
    qs = [0.0, 1e-12, 1 / n, np.nextafter(1 / n, 1), 0.5, np.nextafter(0.5, 0),
          np.nextafter(0.5, 1), 1 - 1e-12, 1.0]
    expect = np.quantile(values, qs, method="inverted_cdf")
    np.testing.assert_array_equal(s.query(qs), expect)
    got, lo, hi = s.query_ranks(qs)
    np.testing.assert_array_equal(got, expect)
    ranks = np.maximum(1, np.ceil(np.asarray(qs) * n)).astype(np.int64)
    np.testing.assert_array_equal(lo, ranks)
    np.testing.assert_array_equal(hi, ranks)


def test_compressed_answers_carry_true_ranks():
    """Past 500 values: every answer's true rank (1-based, any of its ties)
    lies in its reported interval, and within the bound of ceil(q * n)."""
    rng = np.random.default_rng(8)
    x = np.concatenate([rng.normal(size=150_000), np.repeat(rng.normal(size=50), 1_000)])
    exact = np.sort(x)
    n = len(x)
    eps = 0.01
    s = quantile.low_biased(eps)
    s.insert_many(x)
    qs = np.array([0.0, 0.001, 0.01, 0.1, 0.3, 0.5, 0.77, 0.9, 0.99, 0.999, 1.0])
    values, lo, hi = s.query_ranks(qs)
    assert lo.dtype == hi.dtype == np.int64
    first = np.searchsorted(exact, values, side="left") + 1
    last = np.searchsorted(exact, values, side="right")
    assert np.all((lo <= last) & (first <= hi) & (1 <= lo) & (lo <= hi) & (hi <= n))
    k = np.maximum(1, np.ceil(qs * n))
    off = np.maximum(0, np.maximum(first - k, k - last))
    assert np.all(off <= eps * k), off
    assert s.query(0.0) == exact[0] and s.query(1.0) == exact[-1]


def test_scalar_or_array_of_q():
    s = filled()
    qs = [0.1, 0.5, 0.99]
    answers = s.query(qs)
    assert isinstance(answers, np.ndarray) and answers.dtype == np.float64
    assert answers.shape == (3,)
    for form in (qs, tuple(qs), np.array(qs), np.array(qs, dtype=np.float32).astype(float)):
        np.testing.assert_array_equal(s.query(form), answers)
        np.testing.assert_array_equal(s.query_many(form), answers)
    for q in (0.5, np.float64(0.5), np.float32(0.5), np.array(0.5)):
        assert type(s.query(q)) is float and s.query(q) == answers[1]
    for q in (0, 1, np.int64(1)):
        assert type(s.query(q)) is float
    value, lo, hi = s.query_ranks(0.5)
    assert (type(value), type(lo), type(hi)) == (float, int, int) and value == answers[1]
    values, los, his = s.query_ranks(qs)
    np.testing.assert_array_equal(values, answers)
    assert (los[1], his[1]) == (lo, hi)
    assert s.query([]).shape == (0,) and all(a.shape == (0,) for a in s.query_ranks([]))


@pytest.mark.parametrize("shape", [(2, 3), (3, 1, 2), (0, 4), (1,)])
def test_answers_take_the_shape_of_the_question(shape):
    """query, query_ranks, rank and count_at_or_below answer an array of any
    shape with arrays of that shape, element by element as the scalar forms
    answer (NumPy's convention for q)."""
    s = filled()
    qs = np.random.default_rng(3).uniform(size=shape)
    for method, one in ((s.query, s.query), (s.query_many, s.query), (s.rank, s.rank),
                        (s.count_at_or_below, s.count_at_or_below)):
        out = method(qs)
        assert out.shape == shape and out.dtype == np.float64
        np.testing.assert_array_equal(out.ravel(), [one(float(q)) for q in qs.ravel()])
    parts = s.query_ranks(qs)
    assert [(a.shape, a.dtype) for a in parts] == [
        (shape, np.float64), (shape, np.int64), (shape, np.int64)]
    for q, value, lo, hi in zip(qs.ravel(), *(a.ravel() for a in parts)):
        assert s.query_ranks(float(q)) == (value, lo, hi)
    # Nested lists read as NumPy reads them.
    if qs.size:
        np.testing.assert_array_equal(s.query(qs.tolist()), s.query(qs))


def test_empty_stream():
    s = quantile.high_biased(0.01)
    assert s.count == len(s) == 0 and math.isnan(s.query(0.5))
    assert math.isnan(s.min) and math.isnan(s.max) and math.isnan(s.rank(1.0))
    assert s.count_at_or_below(1.0) == 0.0 and np.isnan(s.rank([[0.0, 1.0]])).all()
    value, lo, hi = s.query_ranks(1.0)
    assert math.isnan(value) and (lo, hi) == (0, 0)
    assert np.isnan(s.query([0.0, 1.0])).all() and np.isnan(s.query_many([0.5])).all()
    values, los, his = s.query_ranks([0.0, 0.5])
    assert np.isnan(values).all() and los.tolist() == his.tolist() == [0, 0]
    assert len(s.samples()) == 0 and s.query_many([]).shape == (0,)
    assert math.isnan(quantile.combine([s, s]).query(0.5))


KINDS = {
    "low_biased": lambda: quantile.low_biased(0.01),
    "high_biased": lambda: quantile.high_biased(0.01),
    "targeted": lambda: quantile.targeted({0.5: 0.01, 0.99: 0.001}),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_len_min_max_and_rank(kind):
    """len is the count; max is exact; min is the smallest value kept, the
    minimum itself where the summary keeps it (always for low_biased); rank
    is count_at_or_below over the count, in [0, 1], and both stay within
    the bound's half of the true count for the biased kinds."""
    x = np.random.default_rng(12).normal(size=200_000)
    s = KINDS[kind]()
    s.insert_many(x)
    n = len(x)
    assert len(s) == s.count == n
    assert s.max == x.max()
    value, lo, _ = s.query_ranks(0.0)
    assert s.min == value >= x.min()
    assert (s.min == x.min()) == (lo == 1)
    if kind == "low_biased":
        assert s.min == x.min()
    probes = np.concatenate([np.quantile(x, [0, 0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999, 1]),
                             [-np.inf, np.inf]])
    counts = s.count_at_or_below(probes)
    ranks = s.rank(probes)
    np.testing.assert_array_equal(ranks, np.minimum(1.0, counts / n))
    assert np.all((ranks >= 0) & (ranks <= 1))
    assert s.rank(np.inf) == 1.0 and s.count_at_or_below(np.inf) == n
    # Below every value the estimate is half the first entry's span
    # (width + delta - 1), 0 where that entry is the minimum for certain.
    first = s.samples()[0]
    assert s.rank(-np.inf) == (first["width"] + first["delta"] - 1) / 2 / n
    true = np.searchsorted(np.sort(x), probes, side="right")
    if kind != "targeted":
        allowed = 0.01 * (true if kind == "low_biased" else n - true) + 1
        assert np.all(np.abs(counts - true) <= allowed), (counts - true, allowed)


def test_equality_by_value():
    s = filled()
    twins = [copy.copy(s), copy.deepcopy(s), pickle.loads(pickle.dumps(s)),
             quantile.Stream.from_bytes(s.to_bytes())]
    for t in twins:
        assert t == s and s == t and not t != s
    # A query settles the pending values, which changes the bytes but not
    # the value.
    t = copy.copy(s)
    t.query(0.5)
    assert t.to_bytes() != s.to_bytes() and t == s
    t.insert(1.0)
    assert t != s
    # Before the first flush, the order the values came in does not count.
    a, b = quantile.low_biased(0.01), quantile.low_biased(0.01)
    a.insert_many([3.0, 1.0, 2.0])
    b.insert_many([1.0, 2.0, 3.0])
    assert a == b and a.to_bytes() != b.to_bytes()
    c = quantile.high_biased(0.01)
    c.insert_many([1.0, 2.0, 3.0])
    assert a != c  # the same values under another bound
    assert quantile.low_biased(0.01) == quantile.low_biased(0.01)
    assert s != "a stream" and not (s == s.to_bytes())
    with pytest.raises(TypeError, match="unhashable"):
        hash(s)


CONSTRUCTORS = {
    "low_biased": lambda **batch: quantile.low_biased(0.0005, **batch),
    "high_biased": lambda **batch: quantile.high_biased(0.0005, **batch),
    "targeted": lambda **batch: quantile.targeted({0.5: 0.0005, 0.99: 0.0001}, **batch),
    "for_quantiles": lambda **batch: quantile.for_quantiles([0.5, 0.99, 0.999], **batch),
}


@pytest.mark.parametrize("kind", sorted(CONSTRUCTORS))
def test_batch_is_growing_unless_fixed_is_asked_for(kind):
    """Every constructor builds a growing stream by default: the stream
    batch="growing" builds, value for value, whose batches outgrow the fixed
    stream's 500 values on a bound that needs thousands of entries."""
    make = CONSTRUCTORS[kind]
    x = np.random.default_rng(21).normal(size=100_000)
    default, growing, fixed = make(), make(batch="growing"), make(batch="fixed")
    assert (default.batch, growing.batch, fixed.batch) == ("growing", "growing", "fixed")
    pending = {"growing": 0, "fixed": 0}
    for s in (default, growing, fixed):
        for piece in np.array_split(x, 400):
            s.insert_many(piece)
            pending[s.batch] = max(pending[s.batch], int(repr(s).rsplit("pending=", 1)[1][:-1]))
    assert default.to_bytes() == growing.to_bytes()
    assert pending["fixed"] < 500 < pending["growing"]
    assert default.bound == fixed.bound and default.count == fixed.count == len(x)


def test_batch_through_merge_combine_reset_and_equality():
    """Streams of either batch merge and combine: merge keeps the receiving
    stream's batch, combine takes the first stream's, reset keeps it; and
    the batch counts in equality, as a part of the state."""
    fixed = filled(lambda: quantile.low_biased(0.01, batch="fixed"))
    growing = filled(lambda: quantile.low_biased(0.01))
    assert quantile.combine([fixed, growing]).batch == "fixed"
    assert quantile.combine([growing, fixed]).batch == "growing"
    fixed.merge(growing)
    growing.merge(fixed)
    assert (fixed.batch, growing.batch) == ("fixed", "growing")
    growing.reset()
    assert growing.batch == "growing"
    assert quantile.low_biased(0.01) != quantile.low_biased(0.01, batch="fixed")
    assert quantile.low_biased(0.01, batch="fixed") == quantile.low_biased(0.01, batch="fixed")


@pytest.mark.parametrize("kind", sorted(CONSTRUCTORS))
def test_headroom_promises_the_bound_and_travels(kind):
    """headroom=h keeps the bound asked, holds more entries than without,
    travels through bytes, pickles and combine (the first stream's), and is
    refused outside [1, 1024]."""
    make = CONSTRUCTORS[kind]
    x = np.random.default_rng(5).normal(size=50_000)
    plain, roomy = make(), make(headroom=quantile.ROLLUP_HEADROOM)
    for s in (plain, roomy):
        s.insert_many(x)
    assert (plain.headroom, roomy.headroom) == (1.0, quantile.ROLLUP_HEADROOM)
    assert roomy.bound == plain.bound
    assert len(roomy.samples()) > len(plain.samples())
    back = quantile.Stream.from_bytes(roomy.to_bytes())
    assert back.headroom == roomy.headroom and back == roomy
    assert pickle.loads(pickle.dumps(roomy)).headroom == roomy.headroom
    assert quantile.combine([roomy, plain], quantile.ROLLUP_SIZE_LIMIT).headroom == roomy.headroom
    for bad, error in [(0.5, ValueError), (2000, ValueError), (float("nan"), ValueError),
                       ("2", TypeError)]:
        with pytest.raises(error, match="headroom"):
            make(headroom=bad)


def rule(q):
    """The default rule, as its documentation states it."""
    return max(min(q, 1 - q), 0.0002) / 500


def test_default_error_is_the_rule():
    """default_error is max(min(q, 1 - q), 0.0002) / 500 bit for bit over a
    grid of q (the ends, the floor's corners, the median), for a number and
    for an array of any shape."""
    grid = np.concatenate([np.linspace(0, 1, 10_001), [0.0002, np.nextafter(0.0002, 0), 0.5,
                                                       0.9998, np.nextafter(0.9998, 1)]])
    want = [rule(q) for q in grid.tolist()]
    assert [quantile.default_error(q) for q in grid.tolist()] == want
    got = quantile.default_error(grid.reshape(2, -1))
    assert got.shape == (2, len(grid) // 2) and got.ravel().tolist() == want
    assert type(quantile.default_error(np.float32(0.5))) is float
    assert (quantile.default_error(0.5), quantile.default_error(0)) == (0.001, 0.0002 / 500)


@pytest.mark.parametrize("qs,table", [
    ([0.5, 0.99], {0.5: rule(0.5), 0.99: rule(0.99)}),
    (0.999, {0.999: rule(0.999)}),
    # 0 and 1 sit 0.0002 in from their end; a repeated q is listed once.
    (np.array([[1.0, 0.5], [0.0, 0.5]]), {0.0002: rule(0), 0.5: rule(0.5), 0.9998: rule(1)}),
])
def test_for_quantiles_builds_the_rules_targeted_stream(qs, table):
    """for_quantiles(qs) is targeted(default_targets(qs)), the rule's table:
    the same bound and, fed the same values, the same bytes, for either
    batch; every q is answered within default_error(q) * n ranks."""
    assert quantile.default_targets(qs) == table
    x = np.random.default_rng(17).normal(size=300_000)
    exact = np.sort(x)
    for batch in ("growing", "fixed"):
        s, t = quantile.for_quantiles(qs, batch=batch), quantile.targeted(table, batch=batch)
        assert s.bound == t.bound and s.bound.kind == "targeted" and s.batch == batch
        s.insert_many(x)
        t.insert_many(x)
        assert s.to_bytes() == t.to_bytes()
    n = len(x)
    for q in np.ravel(qs).tolist():
        value, lo, hi = s.query_ranks(q)
        first = np.searchsorted(exact, value, side="left") + 1
        last = np.searchsorted(exact, value, side="right")
        k = max(1, math.ceil(q * n))
        assert lo <= last and first <= hi
        assert max(0, first - k, k - last) <= rule(q) * n, (q, first, last, k)


def test_bound_and_repr():
    t = quantile.targeted({0.99: 0.001, 0.5: 0.05})
    assert t.bound.kind == "targeted" and t.bound.targets == {0.5: 0.05, 0.99: 0.001}
    assert t.bound == quantile.targeted({0.5: 0.05, 0.99: 0.001}).bound
    assert quantile.low_biased(0.01).bound != quantile.high_biased(0.01).bound
    assert quantile.low_biased(0.01).bound.epsilon == 0.01
    s = filled()
    text = repr(s)
    assert text.startswith("<quantile.Stream targeted({0.5: 0.01, 0.99: 0.001}) count=50123 entries=")
    assert text.endswith(" pending=123>")
    assert str(t.bound) == "targeted({0.5: 0.05, 0.99: 0.001})"
    assert repr(quantile.low_biased(1e-05).bound) == "quantile.Bound(low_biased(1e-05))"
    assert len({t.bound, quantile.targeted({0.5: 0.05, 0.99: 0.001}).bound}) == 1
    before = s.to_bytes()
    repr(s)
    assert s.to_bytes() == before  # repr reads the state without flushing it


@pytest.mark.parametrize("batch", ["growing", "fixed"])
@pytest.mark.parametrize(
    "make",
    [lambda batch: quantile.low_biased(0.01, batch=batch),
     lambda batch: quantile.high_biased(0.001, batch=batch),
     lambda batch: quantile.targeted({0.1: 0.01, 0.9: 0.01}, batch=batch)],
)
def test_pickle_copy_and_bytes_round_trip(make, batch):
    s = filled(lambda: make(batch))
    assert s.batch == batch
    for twin in (
        pickle.loads(pickle.dumps(s)),
        pickle.loads(pickle.dumps(s, protocol=2)),
        copy.copy(s),
        copy.deepcopy(s),
        quantile.Stream.from_bytes(s.to_bytes()),
        quantile.Stream.from_bytes(bytearray(s.to_bytes())),
        quantile.Stream.from_bytes(memoryview(s.to_bytes())),
    ):
        assert type(twin) is quantile.Stream and twin is not s
        assert twin.to_bytes() == s.to_bytes() and twin.batch == batch
        # Identical under later operations too, and independent of s.
        more = np.linspace(-3, 3, 1_001)
        twin.insert_many(more)
        u = copy.copy(s)
        u.insert_many(more)
        assert twin.to_bytes() == u.to_bytes() != s.to_bytes()
        assert twin.query(0.99) == u.query(0.99)


def test_merge_and_reset():
    a, b = filled(seed=1), filled(seed=2)
    n = a.count + b.count
    a.merge(b)
    assert a.count == n and b.count == n // 2
    with pytest.raises(ValueError, match="different bounds"):
        a.merge(quantile.targeted({0.5: 0.01}))
    assert a.count == n
    with pytest.raises(TypeError):
        a.merge(a.to_bytes())
    a.merge(a)
    assert a.count == 2 * n
    a.reset()
    assert a.count == 0 and a.bound == b.bound
    a.shrink_to_fit()


def test_combine():
    parts = [filled(seed=i) for i in range(5)]
    before = [p.to_bytes() for p in parts]
    all_ = quantile.combine(parts)
    assert [p.to_bytes() for p in parts] == before  # the parts are not changed
    assert all_.count == sum(p.count for p in parts) and all_.bound == parts[0].bound
    # Any iterable of the parts, and a part listed twice.
    assert quantile.combine(p for p in parts).to_bytes() == all_.to_bytes()
    assert quantile.combine(parts + [parts[0]]).count == all_.count + parts[0].count
    # merge is the combination of two, and one stream combines to a copy.
    merged = copy.copy(parts[0])
    merged.merge(parts[1])
    assert merged.to_bytes() == quantile.combine(parts[:2]).to_bytes()
    one = quantile.combine((parts[3],))  # with its pending values merged in
    qs = np.linspace(0, 1, 101)
    assert one is not parts[3] and one.count == parts[3].count
    for got, want in zip(one.query_ranks(qs), parts[3].query_ranks(qs)):
        np.testing.assert_array_equal(got, want)
    # Small parts combine exactly.
    small = [quantile.low_biased(0.01) for _ in range(3)]
    for i, p in enumerate(small):
        p.insert_many(np.arange(i, 300, 3, dtype=np.float64))
    exact = quantile.combine(small)
    assert exact.query_ranks(0.5) == (149.0, 150, 150)


def test_combine_size_limit():
    # Parts that see the same distribution: keeping the bound costs entries,
    # a size limit trades them for wider (still true) rank intervals.
    make = lambda: quantile.low_biased(0.01)  # noqa: E731
    parts = [filled(make, n=20_000, seed=i) for i in range(32)]
    values = np.sort(np.concatenate(
        [np.random.default_rng(i).normal(size=20_000) for i in range(32)]
        + [np.arange(123.0)] * 32))
    kept = quantile.combine(parts)
    limited = quantile.combine(parts, size_limit=1)
    assert len(limited.samples()) < len(kept.samples()) / 2
    for s in (kept, limited):
        for q in (0.01, 0.5, 0.99):
            value, lo, hi = s.query_ranks(q)
            first = np.searchsorted(values, value, side="left") + 1
            last = np.searchsorted(values, value, side="right")
            assert first <= hi and lo <= last
    for bad in (0.5, float("nan"), -1):
        with pytest.raises(ValueError, match="size_limit"):
            quantile.combine(parts, size_limit=bad)


BAD = [
    (lambda: quantile.low_biased(float("nan")), ValueError, "epsilon"),
    (lambda: quantile.high_biased(-0.1), ValueError, "epsilon"),
    (lambda: quantile.low_biased(1.5), ValueError, "epsilon"),
    (lambda: quantile.low_biased("0.1"), TypeError, "real number"),
    (lambda: quantile.targeted([0.5, 0.01]), TypeError, "mapping"),
    (lambda: quantile.targeted({1.0: 0.01}), ValueError, "strictly between"),
    (lambda: quantile.targeted({0.5: -1}), ValueError, "error allowed"),
    (lambda: quantile.targeted({0.5: None}), TypeError, "real number"),
    (lambda: quantile.targeted({}), ValueError, "at least one quantile"),
    (lambda: quantile.for_quantiles([]), ValueError, "at least one quantile"),
    (lambda: quantile.default_targets(np.array([])), ValueError, "at least one quantile"),
    (lambda: quantile.for_quantiles([0.5, 1.5]), ValueError, r"\[0, 1\], got 1.5"),
    (lambda: quantile.default_targets([[0.5, float("nan")]]), ValueError, r"\[0, 1\], got nan"),
    (lambda: quantile.for_quantiles("0.5"), TypeError, "real number"),
    (lambda: quantile.for_quantiles({0.5: 0.01}), TypeError, "real number"),
    (lambda: quantile.for_quantiles([0.5], batch="Fixed"), ValueError, "batch must be"),
    (lambda: quantile.default_error(-0.1), ValueError, r"\[0, 1\], got -0.1"),
    (lambda: quantile.default_error([0.5, float("nan")]), ValueError, r"\[0, 1\]"),
    (lambda: quantile.default_error(None), TypeError, "real number"),
    (lambda: quantile.low_biased(0.01, batch="Growing"), ValueError,
     r'^batch must be "growing" or "fixed", got \'Growing\'$'),
    (lambda: quantile.high_biased(0.01, batch=None), ValueError,
     r'^batch must be "growing" or "fixed", got None$'),
    (lambda: quantile.targeted({0.5: 0.01}, batch=b"fixed"), ValueError,
     r'^batch must be "growing" or "fixed", got b\'fixed\'$'),
    (lambda: quantile.low_biased(0.01, "fixed"), TypeError, "incompatible function arguments"),
    (lambda: quantile.Stream(), TypeError,
     r"quantile.targeted\(.*\), quantile.low_biased\(.*\) or quantile.high_biased"),
    (lambda: quantile.Stream(b"bytes"), TypeError, "cannot be built directly"),
    (lambda: filled().query(1.01), ValueError, r"\[0, 1\]"),
    (lambda: filled().query(-0.5), ValueError, r"\[0, 1\]"),
    (lambda: filled().query(float("nan")), ValueError, r"\[0, 1\]"),
    (lambda: filled().query("0.5"), TypeError, "real number"),
    (lambda: filled().query_many([0.5, 2.0]), ValueError, r"\[0, 1\]"),
    (lambda: filled().query_many(np.array(0.5)), ValueError, "not one number"),
    (lambda: filled().rank(float("nan")), ValueError, "NaN"),
    (lambda: filled().rank([[1.0, float("nan")]]), ValueError, "NaN"),
    (lambda: filled().count_at_or_below(float("nan")), ValueError, "NaN"),
    (lambda: filled().rank("1.0"), TypeError, "real number"),
    (lambda: filled().count_at_or_below(["1.0"]), TypeError, "dtype"),
    (lambda: filled().insert(None), TypeError, "real number"),
    (lambda: filled().insert_many(3.0), TypeError, "iterable of real numbers, not float"),
    (lambda: filled().insert_many(np.array(3.0)), TypeError, "not one number"),
    (lambda: filled().insert_many(None), TypeError, "iterable of real numbers, not NoneType"),
    (lambda: filled().insert_many("123"), TypeError, "iterable of real numbers, not str"),
    (lambda: filled().insert_many(b"123"), TypeError, "not bytes"),
    (lambda: filled().insert_many([[1.0], [1.0, 2.0]]), TypeError, "inhomogeneous"),
    (lambda: filled().insert_many(iter([1.0, 2.0, "3"])), TypeError, "item 2 is str"),
    (lambda: filled().insert_many(x for x in [1.0, 2j]), TypeError, "item 1 is complex"),
    (lambda: filled().insert_many(iter([2**2000])), OverflowError, "too large"),
    (lambda: filled().insert_many(pd.DataFrame({"x": [1.0]})), TypeError, "DataFrame"),
    (lambda: filled().insert_many(pd.Series(["1.5"], dtype="string")), TypeError, "real numbers"),
    (lambda: filled().insert_many(pd.Series(pd.to_datetime(["2020-01-01"]))), TypeError, "dtype"),
    (lambda: filled().insert_many(pd.Categorical(["a", "b"])), TypeError, "real numbers"),
    (lambda: filled().insert_many(["1.5", "2"]), TypeError, "dtype"),
    (lambda: filled().insert_many(np.array([1 + 2j])), TypeError, "complex"),
    (lambda: filled().insert_many(np.array(["2020-01-01"], dtype="datetime64[D]")), TypeError, "dtype"),
    (lambda: filled().insert_many([1.0, "x"]), TypeError, "dtype"),
    (lambda: filled().insert_many(np.array([1.0, {}], dtype=object)), TypeError, "item 1 is dict"),
    (lambda: filled().query([[0.5, 1.5]]), ValueError, r"\[0, 1\]"),
    (lambda: filled().query([0.5, float("nan")]), ValueError, r"\[0, 1\]"),
    (lambda: filled().query(None), TypeError, "real number"),
    (lambda: filled().query(["0.5"]), TypeError, "dtype"),
    (lambda: filled().query("0.5"), TypeError, "real number"),
    (lambda: filled().query(x for x in [0.5]), TypeError, "real number"),
    (lambda: filled().query_many(0.5), ValueError, "not one number"),
    (lambda: filled().query_ranks(1.5), ValueError, r"\[0, 1\]"),
    (lambda: filled().query_ranks([0.5, -0.1]), ValueError, r"\[0, 1\]"),
    (lambda: quantile.combine([]), ValueError, "at least one stream"),
    (lambda: quantile.combine([filled(), quantile.low_biased(0.01)]), ValueError,
     r"different bounds: stream 0 is targeted\(\{0.5: 0.01, 0.99: 0.001\}\), stream 1 is low_biased\(0.01\)"),
    (lambda: quantile.combine(filled()), TypeError, "iterable of quantile.Stream, not Stream"),
    (lambda: quantile.combine([filled(), b"bytes"]), TypeError, "item 1 is bytes"),
    (lambda: quantile.Stream.from_bytes("text"), TypeError, "bytes"),
    (lambda: quantile.Stream.from_bytes(b""), ValueError, "invalid serialized"),
    (lambda: quantile.Stream.from_bytes(b"\x89QSS\x07"), ValueError, "version"),
]


@pytest.mark.parametrize("call,error,message", BAD)
def test_bad_input_raises_a_clear_error(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_corrupt_bytes_never_crash():
    """Every truncation and many single-byte changes of a valid state are
    refused with ValueError or restore a valid stream; none crashes."""
    good = filled(n=3_000).to_bytes()
    rng = np.random.default_rng(0)
    refused = 0
    candidates = [good[:i] for i in range(len(good))]
    for _ in range(3_000):
        b = bytearray(good)
        b[rng.integers(len(b))] = rng.integers(256)
        candidates.append(bytes(b))
    candidates.append(good + b"\x00")
    for b in candidates:
        try:
            s = quantile.Stream.from_bytes(b)
        except ValueError as e:
            assert str(e).startswith("invalid serialized quantile stream: byte ")
            refused += 1
            continue
        s.insert_many([1.0, 2.0])
        s.query_many([0.0, 0.5, 1.0])
        s.to_bytes()
    assert refused >= len(good) + 1  # every truncation and the trailing byte


def test_pickle_of_bad_state_raises():
    with pytest.raises(ValueError):
        pickle.loads(pickle.dumps(filled()).replace(b"\x89QSS", b"\x89QSX"))


def test_insert_many_reads_a_float64_array_in_place():
    """A C-contiguous float64 array is not copied (NumPy's allocations are
    traced by tracemalloc); other inputs are converted once."""
    import tracemalloc

    x = np.random.default_rng(6).normal(size=1_000_000)  # 8 MB
    s = quantile.low_biased(0.01)
    tracemalloc.start()
    s.insert_many(x)
    _, in_place = tracemalloc.get_traced_memory()
    tracemalloc.reset_peak()
    s.insert_many(x[::2])  # strided: one contiguous copy of 4 MB
    _, strided = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert in_place < 100_000
    assert strided >= 4_000_000


def test_insert_many_releases_the_gil():
    """Another Python thread keeps running while insert_many works."""
    values = np.random.default_rng(2).normal(size=10_000_000)
    s = quantile.low_biased(0.001)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    t = threading.Thread(target=tick)
    t.start()
    time.sleep(0.05)
    start = time.perf_counter()
    s.insert_many(values)
    end = time.perf_counter()
    stop.set()
    t.join()
    assert s.count == len(values)
    inside = [x for x in ticks if start + 0.01 < x < end - 0.01]
    assert end - start > 0.1, "insert_many too fast to tell"
    # With the GIL held throughout, the other thread could not tick at all.
    assert len(inside) > 1000, f"{len(inside)} ticks in {end - start:.3f} s"


def test_threads_sharing_a_stream_take_turns():
    """Several threads inserting into and querying one stream, some of them
    without the GIL: every value is counted, and nothing crashes."""
    s = quantile.high_biased(0.01)
    other = quantile.high_biased(0.01)
    block = np.random.default_rng(4).normal(size=200_000)

    def insert():
        for _ in range(5):
            s.insert_many(block)

    def mixed():
        for i in range(2_000):
            s.insert(float(i))
            s.query(0.9)
            if i % 500 == 0:
                other.merge(s)
                s.merge(other)  # both ways at once must not deadlock
                quantile.combine([s, other, s])

    threads = [threading.Thread(target=f) for f in (insert, insert, mixed, mixed)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive()
    assert s.count >= 2 * 5 * len(block) + 2 * 2_000
    assert math.isfinite(s.query(0.99))
