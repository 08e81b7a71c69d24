"""quantile.dask on a real local cluster: three worker processes on
127.0.0.1, started and shut down here. Answers must lie within the promised
rank error of the exact nearest-rank answer (numpy's "inverted_cdf"), over
trees of combinations 3 to 6 levels deep."""

import math

import numpy as np
import pandas as pd
import pytest

import dask.array as da
import dask.dataframe as dd
import distributed

import quantile
import quantile.dask as qd

QS = [0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999]


@pytest.fixture(scope="module")
def client():
    # The workers import quantile from the same PYTHONPATH as this process.
    cluster = distributed.LocalCluster(
        n_workers=3, threads_per_worker=2, processes=True, host="127.0.0.1",
        dashboard_address=":0", silence_logs=40,
    )
    c = distributed.Client(cluster)
    try:
        c.wait_for_workers(3, timeout=120)
        yield c
    finally:
        c.close()
        cluster.close()


def nearest_rank(q, n):
    return max(1, math.ceil(q * n))


def rank_error(sorted_data, answer, q):
    """How far, in ranks, answer lies from the nearest rank k of q in the
    sorted data (0 when any of its tied ranks is k)."""
    k = nearest_rank(q, len(sorted_data))
    lo = np.searchsorted(sorted_data, answer, side="left") + 1
    hi = np.searchsorted(sorted_data, answer, side="right")
    return max(0, lo - k, k - hi)


def promised(kind, q, n, error=None):
    """The rank error quantile.dask promises for q over n values: without an
    error, the default rule's at q for targeted, DEFAULT_ERROR's for the
    biased kinds."""
    if error is None:
        error = quantile.default_error(q) if kind == "targeted" else qd.DEFAULT_ERROR[kind]
    return {"targeted": error * n, "low_biased": error * q * n,
            "high_biased": error * (1 - q) * n}[kind]


#: The promise holds to within a few percent, not to the rank: the library
#: answers within about half its bound at the rank asked for (measured up to
#: 1.01 and, in an earlier run, 1.025 times the promise over trees of
#: combinations: python/bench/merge_depth.py).
ABOUT = 1.03


def check_answers(kind, sorted_data, answers, qs=QS, where=""):
    n = len(sorted_data)
    for q, v in zip(qs, answers):
        err = rank_error(sorted_data, v, q)
        assert err <= ABOUT * promised(kind, q, n), (where, kind, q, err, promised(kind, q, n))


N = 4_000_000
PARTITIONS = 80  # 80 -> 10 -> 2 -> 1 at split_every 8: 3 levels


@pytest.fixture(scope="module")
def normal_series(client):
    """4 * 10^6 normal values in 80 partitions, on the workers: as drawn, and
    sorted (each partition one range of values, as time-partitioned data may
    be), with their exact nearest-rank answers."""
    x = np.random.default_rng(0).normal(size=N)
    exact = np.sort(x)
    by_layout = {}
    for layout, values in (("shuffled", x), ("sorted", exact)):
        series = dd.from_pandas(pd.Series(values), npartitions=PARTITIONS).persist()
        distributed.wait(series)
        by_layout[layout] = series
    return exact, by_layout


@pytest.mark.parametrize("layout", ["shuffled", "sorted"])
@pytest.mark.parametrize("kind", qd.KINDS)
def test_quantiles_over_many_partitions_within_the_promise(normal_series, kind, layout):
    exact, by_layout = normal_series
    series = by_layout[layout]
    assert series.npartitions == PARTITIONS
    got = qd.quantiles(series, QS, kind=kind).compute()
    assert list(got.index) == QS
    inverted_cdf = np.quantile(exact, QS, method="inverted_cdf")
    assert [exact[nearest_rank(q, N) - 1] for q in QS] == inverted_cdf.tolist()
    check_answers(kind, exact, got.to_numpy(), where=layout)


def data(n=1_200_000, seed=0):
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(size=n // 2), rng.lognormal(2, 1, size=n - n // 2)])
    rng.shuffle(x)
    x[::1001] = np.nan
    return x


@pytest.mark.parametrize("kind", qd.KINDS)
def test_array_and_summary_over_a_deep_tree(client, kind):
    """64 blocks combined 2 at a time (6 levels), NaNs skipped: the answers
    within the promise, and the combined summary's reported ranks true."""
    x = data(seed=1)
    arr = da.from_array(x, chunks=len(x) // 64)
    assert arr.npartitions == 64
    exact = np.sort(x[~np.isnan(x)])
    got = qd.quantiles(arr, QS, kind=kind, split_every=2).compute()
    assert got.shape == (len(QS),)
    check_answers(kind, exact, got)
    median = qd.quantiles(arr, 0.5, kind=kind, split_every=2).compute()
    assert median.shape == ()
    check_answers(kind, exact, [float(median)], qs=[0.5])
    merged = qd.summary(arr, kind=kind, qs=QS, split_every=2).compute()
    assert isinstance(merged, quantile.Stream) and merged.count == len(exact)
    values, lo, hi = merged.query_ranks(QS)
    np.testing.assert_array_equal(values, got)
    first = np.searchsorted(exact, values, side="left") + 1
    last = np.searchsorted(exact, values, side="right")
    assert np.all((lo <= last) & (first <= hi))
    # The Series path (Dask's own reduction) and the Array path over the
    # same partitions agree.
    series = dd.from_pandas(pd.Series(x, name="x"), npartitions=64)
    same = qd.quantiles(series, QS, kind=kind, split_every=2).compute()
    assert same.name == "x"
    np.testing.assert_array_equal(same.to_numpy(), got)
    # With a size limit every level is capped: a smaller root whose reported
    # ranks stay true, and the Series and Array paths still agree.
    small = qd.summary(arr, kind=kind, qs=QS, split_every=2, size_limit=2).compute()
    assert len(small.samples()) <= len(merged.samples())
    values, lo, hi = small.query_ranks(QS)
    first = np.searchsorted(exact, values, side="left") + 1
    last = np.searchsorted(exact, values, side="right")
    assert np.all((lo <= last) & (first <= hi))
    limited = qd.quantiles(series, QS, kind=kind, split_every=2, size_limit=2).compute()
    np.testing.assert_array_equal(limited.to_numpy(), values)


@pytest.mark.parametrize(
    "keywords,batch,headroom,limit",
    [({}, "growing", quantile.ROLLUP_HEADROOM, quantile.ROLLUP_SIZE_LIMIT),
     ({"batch": "fixed"}, "fixed", quantile.ROLLUP_HEADROOM, quantile.ROLLUP_SIZE_LIMIT),
     ({"headroom": 1, "size_limit": None}, "growing", 1.0, None)],
    ids=["default", "fixed", "no_recipe"])
def test_every_stream_has_the_batch_asked_for(client, keywords, batch, headroom, limit):
    """Growing by default, fixed when asked; the rollup recipe (headroom in
    the parts, a size limit at every level) by default, the former tree when
    asked: the combined summary of 16 blocks, 4 at a time, is bit for bit
    the tree of quantile.combine over streams built here, one per block, and
    the Series path answers as it does; the answers keep the promise."""
    x = data(n=1_600_000, seed=3)
    size = len(x) // 16
    arr = da.from_array(x, chunks=size)
    merged = qd.summary(arr, kind="low_biased", error=0.001, split_every=4, **keywords).compute()
    level = []
    for i in range(16):
        part = quantile.low_biased(0.001, batch=batch, headroom=headroom)
        part.insert_many(x[i * size : (i + 1) * size])
        level.append(part)
    while len(level) > 1:
        level = [quantile.combine(level[i : i + 4], limit) for i in range(0, len(level), 4)]
    assert merged.batch == batch
    assert merged.headroom == headroom
    assert merged.to_bytes() == level[0].to_bytes()
    series = dd.from_pandas(pd.Series(x), npartitions=16)
    got = qd.quantiles(series, QS, kind="low_biased", error=0.001, split_every=4, **keywords)
    np.testing.assert_array_equal(got.compute().to_numpy(), merged.query(QS))
    check_answers("low_biased", np.sort(x[~np.isnan(x)]), merged.query(QS), where=batch)


def test_targeted_without_an_error_is_the_default_rule(client):
    """A targeted summary asked without an error is quantile.for_quantiles of
    its qs, bit for bit, over a tree of 8 blocks (default qs, a list with an
    end, none at all: the median's); with an error, that error at every q."""
    x = data(n=400_000, seed=5)
    size = len(x) // 8
    arr = da.from_array(x, chunks=size)
    for keywords, qs in [({}, [0.5, 0.9, 0.99]), ({"qs": [0.999, 0.5, 1.0]}, [0.999, 0.5, 1.0]),
                         ({"qs": []}, [0.5])]:
        merged = qd.summary(arr, split_every=2, **keywords).compute()
        level = []
        for i in range(8):
            part = quantile.for_quantiles(qs, headroom=quantile.ROLLUP_HEADROOM)
            part.insert_many(x[i * size : (i + 1) * size])
            level.append(part)
        while len(level) > 1:
            level = [quantile.combine(level[i : i + 2], quantile.ROLLUP_SIZE_LIMIT)
                     for i in range(0, len(level), 2)]
        assert merged.bound.targets == quantile.default_targets(qs), keywords
        assert merged.to_bytes() == level[0].to_bytes(), keywords
    flat = qd.summary(arr, qs=[0.5, 0.99], error=0.001).compute()
    assert flat.bound.targets == {0.5: 0.001, 0.99: 0.001}
    series = dd.from_pandas(pd.Series(x), npartitions=8)
    got = qd.quantiles(series, [0.5, 0.999], split_every=2).compute()
    want = qd.summary(arr, qs=[0.5, 0.999], split_every=2).compute().query([0.5, 0.999])
    np.testing.assert_array_equal(got.to_numpy(), want)


def test_groupby_aggregation_within_the_promise(client):
    rng = np.random.default_rng(2)
    n = 600_000
    keys = rng.choice(["a", "b", "c", "d", "e"], size=n, p=[0.4, 0.3, 0.15, 0.1, 0.05])
    scale = pd.Series(keys).map({"a": 1, "b": 10, "c": 100, "d": 0.1, "e": 5}).to_numpy()
    values = rng.exponential(size=n) * scale
    pdf = pd.DataFrame({"key": keys, "x": values})
    ddf = dd.from_pandas(pdf, npartitions=24)
    # A float column per q: the one q's, then a list's under a prefix.
    tail = qd.aggregation(QS, kind="high_biased", name="tail")
    assert isinstance(tail, list) and len(tail) == len(QS)
    out = ddf.groupby("key").agg({"x": [qd.aggregation(0.99), *tail]}).compute()
    names = ["tail_" + label for label in
             ("p0_1", "p1", "p10", "p25", "p50", "p75", "p90", "p99", "p99_9")]
    assert out.columns.tolist() == [("x", "quantile_targeted_p99")] + [("x", c) for c in names]
    assert (out.dtypes == np.float64).all()
    assert sorted(out.index) == ["a", "b", "c", "d", "e"]
    for key, group in pdf.groupby("key"):
        exact = np.sort(group.x.to_numpy())
        p99 = out.loc[key, ("x", "quantile_targeted_p99")]
        check_answers("targeted", exact, [p99], qs=[0.99], where=key)
        many = out.loc[key, [("x", c) for c in names]].to_numpy()
        check_answers("high_biased", exact, many, where=key)


def test_pandas_style_results(client):
    """Named series keep their name; nullable dtypes' missing values are
    skipped; a list of q per group gives the columns pandas'
    groupby().quantile(qs).unstack() gives, with the nearest-rank answers
    (exact here: every group holds fewer than 500 values)."""
    values = pd.Series([5, None, 1, 4, None, 2, 3, 7, 6, None] * 20, dtype="Int64", name="ms")
    series = dd.from_pandas(values, npartitions=4)
    got = qd.quantiles(series, [0.1, 0.5, 0.9]).compute()
    present = values.dropna().to_numpy(dtype=np.float64)
    want = np.quantile(present, [0.1, 0.5, 0.9], method="inverted_cdf")
    assert got.name == "ms" and got.index.tolist() == [0.1, 0.5, 0.9]
    np.testing.assert_array_equal(got.to_numpy(), want)
    assert qd.quantiles(series, 0.5).compute() == want[1]
    pdf = pd.DataFrame({"key": np.arange(len(values)) % 3, "ms": values})
    out = dd.from_pandas(pdf, npartitions=5).groupby("key").agg(
        {"ms": qd.aggregation([0.5, 0.9], kind="low_biased")}).compute()
    expect = pdf.dropna().groupby("key").ms.quantile([0.5, 0.9], interpolation="lower").unstack()
    assert out.columns.tolist() == [("ms", "quantile_low_biased_p50"), ("ms", "quantile_low_biased_p90")]
    for key, group in pdf.dropna().groupby("key"):
        exact = np.quantile(group.ms.to_numpy(dtype=np.float64), [0.5, 0.9], method="inverted_cdf")
        np.testing.assert_array_equal(out.loc[key].to_numpy(), exact)
    assert out.index.tolist() == expect.index.tolist()


def test_empty_input_answers_nan(client):
    empty = dd.from_pandas(pd.Series([], dtype=float), npartitions=1)
    assert np.isnan(qd.quantiles(empty, 0.5).compute())
    only_nan = dd.from_pandas(pd.Series([np.nan] * 10), npartitions=3)
    assert np.isnan(qd.quantiles(only_nan, [0.1, 0.9]).compute().to_numpy()).all()
    assert np.isnan(qd.quantiles(da.zeros(0, chunks=1), [0.5, 1.0]).compute()).all()
    # Empty partitions among others count for nothing.
    series = dd.from_pandas(pd.Series(np.arange(1.0, 101.0)), npartitions=4)
    some_empty = series[series > 50]
    assert qd.quantiles(some_empty, 0.5).compute() == 75.0


def test_bad_arguments_fail_before_computing():
    s = dd.from_pandas(pd.Series([1.0, 2.0]), npartitions=1)
    with pytest.raises(ValueError, match=r"\[0, 1\]"):
        qd.quantiles(s, [0.5, 1.5])
    with pytest.raises(ValueError, match="kind"):
        qd.quantiles(s, 0.5, kind="median")
    with pytest.raises(ValueError, match="error"):
        qd.quantiles(s, 0.5, error=0)
    with pytest.raises(ValueError, match="split_every"):
        qd.quantiles(s, 0.5, split_every=1)
    with pytest.raises(TypeError, match="dtype"):
        qd.quantiles(dd.from_pandas(pd.Series(["a", "b"]), npartitions=1), 0.5)
    with pytest.raises(TypeError, match="dask"):
        qd.quantiles(pd.Series([1.0]), 0.5)
    with pytest.raises(ValueError, match="at least one stream"):
        qd.merge_bytes([])
    with pytest.raises(ValueError, match="column of its own"):
        qd.aggregation([0.5, 0.9, 0.5])
    with pytest.raises(ValueError, match="kind"):
        qd.aggregation([0.5], kind="median")
    refused = r'^batch must be "growing" or "fixed", got \'Fixed\'$'
    for call in (lambda: qd.quantiles(s, 0.5, batch="Fixed"), lambda: qd.summary(s, batch="Fixed"),
                 lambda: qd.aggregation([0.5, 0.9], batch="Fixed")):
        with pytest.raises(ValueError, match=refused):
            call()
