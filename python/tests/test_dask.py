"""quantile.dask on a real local cluster: three worker processes on
127.0.0.1, started and shut down here. Answers must lie within the promised
rank error of the exact sorted data, over merge trees of 24 partitions."""

import os

import numpy as np
import pandas as pd
import pytest

import dask.array as da
import dask.dataframe as dd
import distributed

import quantile
import quantile.dask as qd

QS = [0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999]
PARTITIONS = 24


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


def rank_error(sorted_data, answer, q):
    """How far, in ranks, answer lies from rank q * n of the sorted data (0 when
    any of its tied ranks is right)."""
    lo = np.searchsorted(sorted_data, answer, side="left") + 1
    hi = np.searchsorted(sorted_data, answer, side="right")
    return max(0.0, lo - q * len(sorted_data), q * len(sorted_data) - hi)


def promised(kind, q, n, error=None):
    """The promised rank error, plus the documented two ranks of rounding:
    answers are values of whole ranks, the target q * n need not be whole,
    and where the bound is below a rank (a small group, q = 0.999) merged
    summaries were measured up to 2 ranks off."""
    e = qd.DEFAULT_ERROR[kind] if error is None else error
    return 2 + {"targeted": e * n, "low_biased": e * q * n, "high_biased": e * (1 - q) * n}[kind]


def data(n=1_200_000, seed=0):
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(size=n // 2), rng.lognormal(2, 1, size=n - n // 2)])
    rng.shuffle(x)
    x[::1001] = np.nan
    return x


def single_stream(kind, values, qs):
    s = qd._new_stream(qd._recipe(np.asarray(qs), kind, None))
    s.insert_many(values)
    return s


@pytest.mark.parametrize("kind", qd.KINDS)
def test_series_quantiles_within_the_promise(client, kind):
    x = data()
    # Sorted partitions: the harder case for merging (each holds one range).
    for values in (x, np.sort(x)):
        series = dd.from_pandas(pd.Series(values), npartitions=PARTITIONS)
        assert series.npartitions >= 12
        got = qd.quantiles(series, QS, kind=kind).compute()
        assert list(got.index) == QS
        exact = np.sort(values[~np.isnan(values)])
        n = len(exact)
        one = single_stream(kind, values, QS)
        assert one.count == n
        for q, v in got.items():
            if kind == "high_biased" and q < 2 * qd.DEFAULT_ERROR[kind]:
                continue  # below 2 * error a high-biased stream promises nothing
            err = rank_error(exact, v, q)
            assert err <= promised(kind, q, n), (q, err, promised(kind, q, n))
            # One stream over all the data is within the promise too, so the
            # two answers' ranks differ by at most twice the promise.
            single = rank_error(exact, one.query(q), q)
            assert single <= promised(kind, q, n)
            assert abs(err - single) <= 2 * promised(kind, q, n)


def test_array_quantiles_and_summary(client):
    x = data(seed=1)
    arr = da.from_array(x, chunks=len(x) // 16)
    got = qd.quantiles(arr, QS).compute()
    exact = np.sort(x[~np.isnan(x)])
    assert got.shape == (len(QS),)
    for q, v in zip(QS, got):
        assert rank_error(exact, v, q) <= promised("targeted", q, len(exact))
    assert float(qd.quantiles(arr, 0.5).compute()) == got[QS.index(0.5)]
    merged = qd.summary(arr, kind="low_biased").compute()
    assert isinstance(merged, quantile.Stream) and merged.count == len(exact)
    v = merged.query(0.01)
    assert rank_error(exact, v, 0.01) <= promised("low_biased", 0.01, len(exact))
    # The Series path and the Array path over the same partitions agree.
    series = dd.from_pandas(pd.Series(x), npartitions=16)
    np.testing.assert_array_equal(qd.quantiles(series, QS).compute().to_numpy(), got)


def test_groupby_aggregation_within_the_promise(client):
    rng = np.random.default_rng(2)
    n = 600_000
    keys = rng.choice(["a", "b", "c", "d", "e"], size=n, p=[0.4, 0.3, 0.15, 0.1, 0.05])
    scale = pd.Series(keys).map({"a": 1, "b": 10, "c": 100, "d": 0.1, "e": 5}).to_numpy()
    values = rng.exponential(size=n) * scale
    pdf = pd.DataFrame({"key": keys, "x": values})
    ddf = dd.from_pandas(pdf, npartitions=PARTITIONS)
    assert ddf.npartitions >= 12
    out = ddf.groupby("key").agg(
        {"x": [qd.aggregation(0.99), qd.aggregation(QS, kind="high_biased")]}
    ).compute()
    assert sorted(out.index) == ["a", "b", "c", "d", "e"]
    for key, group in pdf.groupby("key"):
        exact = np.sort(group.x.to_numpy())
        n_g = len(exact)
        p99 = out.loc[key, ("x", "quantile_targeted_p99")]
        assert rank_error(exact, p99, 0.99) <= promised("targeted", 0.99, n_g)
        many = out.loc[key, ("x", "quantile_high_biased_p0_1_p1_p10_p50_p90_p99_p99_9")]
        assert len(many) == len(QS)
        for q, v in zip(QS, many):
            if q >= 2 * qd.DEFAULT_ERROR["high_biased"]:
                assert rank_error(exact, v, q) <= promised("high_biased", q, n_g), (key, q)


def test_bad_arguments_fail_before_computing():
    s = dd.from_pandas(pd.Series([1.0, 2.0]), npartitions=1)
    with pytest.raises(ValueError, match=r"\[0, 1\]"):
        qd.quantiles(s, [0.5, 1.5])
    with pytest.raises(ValueError, match="kind"):
        qd.quantiles(s, 0.5, kind="median")
    with pytest.raises(ValueError, match="error"):
        qd.quantiles(s, 0.5, error=0)
    with pytest.raises(TypeError, match="dtype"):
        qd.quantiles(dd.from_pandas(pd.Series(["a", "b"]), npartitions=1), 0.5)
    with pytest.raises(TypeError, match="dask"):
        qd.quantiles(pd.Series([1.0]), 0.5)
    many = dd.from_pandas(pd.Series(np.arange(5000.0)), npartitions=4097)
    with pytest.raises(ValueError, match="deeper"):
        qd.quantiles(many, 0.5)
    empty = dd.from_pandas(pd.Series([], dtype=float), npartitions=1)
    assert np.isnan(qd.quantiles(empty, 0.5).compute())


def test_tree_depth_matches_the_default_split_every():
    assert [qd.tree_depth(n) for n in (1, 2, 8, 9, 64, 65, 4096, 4097)] == [0, 1, 1, 2, 2, 3, 4, 5]
