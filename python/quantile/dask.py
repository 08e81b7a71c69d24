"""Quantiles of Dask collections, from one summary per partition.

Each partition (or block) is summarised by a :class:`quantile.Stream` on the
worker that holds it; the summaries travel as bytes (:meth:`Stream.to_bytes`,
about 10 bytes an entry) and are combined in a tree, ``split_every`` at a time,
as Dask's own reductions do. Nothing but the summaries leaves a worker;
:func:`quantiles` and :func:`summary` read the data once.

Example::

    import dask.dataframe as dd
    import pandas as pd
    import quantile.dask

    df = dd.from_pandas(pd.DataFrame({"key": [...], "x": [...]}), npartitions=12)
    quantile.dask.quantiles(df.x, [0.5, 0.99]).compute()      # a pandas Series by q, named x
    df.groupby("key").agg({"x": quantile.dask.aggregation(0.99)}).compute()
    df.groupby("key").agg({"x": quantile.dask.aggregation([0.5, 0.99])}).compute()  # a column per q

Answers follow the nearest-rank rule, as ``Stream.query`` does: the answer
for q over the n non-NaN values stands for the value of rank
k = max(1, ceil(q * n)) in the sorted data (numpy's
``method="inverted_cdf"``). What is promised: it is a value from the data
whose rank lies within about (measured up to 1.01 times: docs/guide.md,
"Merge depth")

- ``error * n`` of k for ``kind="targeted"`` (the default); without an
  ``error``, ``quantile.default_error(q) * n``, the library's default rule
  ``max(min(q, 1 - q), 0.0002) / 500``: 0.001 at the median, 2e-05 at 0.99,
  2e-06 at 0.999, tighter towards either tail in proportion to the values
  beyond q (the table is ``quantile.default_targets(qs)``),
- ``error * q * n`` for ``kind="low_biased"`` (default ``error=0.01``),
- ``error * (1 - q) * n`` for ``kind="high_biased"`` (default ``error=0.01``),

whatever the number of partitions. The tree follows the library's rollup
recipe: every partition's stream is built with headroom
(``quantile.ROLLUP_HEADROOM``: it compresses under half the promised error,
and answers within it) and every level combines with
``size_limit=quantile.ROLLUP_SIZE_LIMIT``, which spends the room left only
as far as the size needs, so that trees of any depth stay within the promise
in bounded size (docs/accuracy.md, "Rollups"). ``headroom=1`` and
``size_limit=None`` give the former tree: the bound kept at every level,
in a summary that grows with the number of partitions that saw similar
values. Missing values (NaN, and pandas' NA in nullable dtypes) are
skipped, as pandas skips them; an empty collection answers NaN.

``batch`` (keyword only, as for :func:`quantile.low_biased`) is how every
partition's stream batches its values: ``"growing"`` (the default) or
``"fixed"``; every combination of them keeps it, and the promise is the same
with either.
"""

from __future__ import annotations

import functools
from collections.abc import Iterable, Sequence
from typing import Any, Union

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd

from ._quantile import (
    ROLLUP_HEADROOM,
    ROLLUP_SIZE_LIMIT,
    Stream,
    combine,
    default_targets,
    high_biased,
    low_biased,
    targeted,
)

__all__ = ["quantiles", "summary", "aggregation"]

#: The kinds of stream, as for ``quantile.targeted`` and the others.
KINDS = ("targeted", "low_biased", "high_biased")

#: What ``batch`` takes, the default first: how every stream batches its values.
BATCHES = ("growing", "fixed")

#: The error promised when none is given, by biased kind. A targeted summary
#: without an error has the default rule's at each q instead
#: (``quantile.default_error(q)``, its table ``quantile.default_targets(qs)``).
DEFAULT_ERROR = {"low_biased": 0.01, "high_biased": 0.01}

#: How many summaries are combined at a time when ``split_every`` is not given:
#: Dask's default for dataframe reductions and groupby aggregations.
DEFAULT_SPLIT_EVERY = 8

Quantiles = Union[float, Sequence[float], np.ndarray]


def _check_qs(qs: Quantiles) -> tuple[np.ndarray, bool]:
    scalar = np.ndim(qs) == 0
    try:
        arr = np.atleast_1d(np.asarray(qs, dtype=np.float64))
    except (TypeError, ValueError) as e:
        raise TypeError(f"qs must be a quantile or a list of quantiles: {e}") from None
    if arr.ndim != 1:
        raise ValueError("qs must be a quantile or a 1-dimensional list of quantiles")
    if not np.all((arr >= 0) & (arr <= 1)):
        raise ValueError(f"every quantile must be in [0, 1], got {qs!r}")
    return arr, scalar


def _recipe(
    qs: np.ndarray, kind: str, error: float | None, batch: str, headroom: float = ROLLUP_HEADROOM
) -> tuple:
    """What every partition's stream is built from: picklable, and the same
    for every partition, so that their bounds are equal and they combine."""
    if not (isinstance(batch, str) and batch in BATCHES):
        raise ValueError(f'batch must be "growing" or "fixed", got {batch!r}')
    if isinstance(headroom, bool) or not isinstance(headroom, (int, float, np.floating, np.integer)):
        raise TypeError(f"headroom must be a real number, got {headroom!r}")
    headroom = float(headroom)
    if not (1 <= headroom <= 1024):
        raise ValueError(f"headroom must be in [1, 1024], got {headroom!r}")
    return _bound_recipe(qs, kind, error) + (batch, headroom)


def _bound_recipe(qs: np.ndarray, kind: str, error: float | None) -> tuple:
    """The kind and its parameters of every partition's stream."""
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}, got {kind!r}")
    if error is None and kind == "targeted":
        # The default rule, as for quantile.for_quantiles; with no q at all,
        # the median's.
        table = default_targets(qs if len(qs) else [0.5])
        return ("targeted", tuple(sorted(table.items())))
    if error is None:
        error = DEFAULT_ERROR[kind]
    if isinstance(error, bool) or not isinstance(error, (int, float, np.floating, np.integer)):
        raise TypeError(f"error must be a real number, got {error!r}")
    error = float(error)
    if not (0 < error < 1):
        raise ValueError(f"error must lie strictly between 0 and 1, got {error!r}")
    if kind != "targeted":
        return (kind, error)
    table: dict[float, float] = {}
    for q in qs.tolist():
        if 0 < q < 1:
            table[q] = error
    if 0.0 in qs or not table:
        # A targeted table bounds nothing below its lowest quantile: a target
        # at q = error keeps the bottom of the summary within error * n.
        table.setdefault(min(error, 0.5), error)
    return ("targeted", tuple(sorted(table.items())))


def _new_stream(recipe: tuple) -> Stream:
    kind, params, batch, headroom = recipe
    if kind == "targeted":
        return targeted(dict(params), batch=batch, headroom=headroom)
    make = low_biased if kind == "low_biased" else high_biased
    return make(params, batch=batch, headroom=headroom)


def _summarize(values: Any, recipe: tuple) -> bytes:
    """One partition's summary, as bytes. ``insert_many`` reads a pandas
    partition (nullable dtypes' missing values skipped) or a block of any
    shape."""
    s = _new_stream(recipe)
    s.insert_many(values)
    return s.to_bytes()


def merge_bytes(
    summaries: Iterable[bytes], size_limit: float | None = ROLLUP_SIZE_LIMIT
) -> bytes:
    """One serialized summary of everything the serialized ``summaries``
    (streams of one bound) stand for, by :func:`quantile.combine` (with its
    ``size_limit``, by default the rollup recipe's; None for no limit): what
    every level of the tree does. The result has the
    first summary's batch, which is every partition's. ValueError when there
    are none or their bounds differ."""
    return combine((Stream.from_bytes(b) for b in summaries), size_limit).to_bytes()


def _to_stream(summary_bytes: bytes) -> Stream:
    # A module-level function: Stream.from_bytes itself does not pickle.
    return Stream.from_bytes(summary_bytes)


def _answers(summary_bytes: bytes, qs: np.ndarray) -> np.ndarray:
    # Nearest-rank answers; NaN for a summary of nothing.
    return Stream.from_bytes(summary_bytes).query(qs)


def _check_collection(data: Any) -> None:
    if not isinstance(data, (dd.Series, da.Array)):
        raise TypeError(
            "expected a dask.dataframe.Series or a dask.array.Array, got "
            f"{type(data).__name__} (use df[column] for a DataFrame)"
        )
    # NumPy's dtypes and pandas' nullable ones alike have a kind.
    if getattr(data.dtype, "kind", "") not in tuple("fiub"):
        raise TypeError(f"the values must be real numbers, not dtype {data.dtype}")


def _check_split_every(split_every: int | None) -> int:
    if split_every is None:
        return DEFAULT_SPLIT_EVERY
    if isinstance(split_every, bool) or not isinstance(split_every, (int, np.integer)):
        raise TypeError(f"split_every must be an integer, got {split_every!r}")
    if split_every < 2:
        raise ValueError(f"split_every must be at least 2, got {split_every}")
    return int(split_every)


def _delayed_tree(
    data: dd.Series | da.Array, recipe: tuple, split_every: int, size_limit: float | None
):
    """The root of the tree of combinations over the partitions (blocks) of
    data, as a Delayed of bytes."""
    if isinstance(data, da.Array):
        blocks = data.ravel().to_delayed().ravel().tolist()
    else:
        blocks = data.to_delayed()
    summaries = [dask.delayed(_summarize, pure=True)(b, recipe) for b in blocks]
    merge = dask.delayed(merge_bytes, pure=True)
    while len(summaries) > 1:
        summaries = [
            merge(summaries[i : i + split_every], size_limit)
            for i in range(0, len(summaries), split_every)
        ]
    return summaries[0]


# --- Series: Dask's own reduction (apply-concat-apply), bytes at every level --


def _series_chunk(piece: pd.Series, recipe: tuple) -> bytes:
    return _summarize(piece, recipe)


def _series_combine(summaries: pd.Series, size_limit: float | None = ROLLUP_SIZE_LIMIT) -> bytes:
    return merge_bytes(summaries.tolist(), size_limit)


def _series_aggregate(
    summaries: pd.Series,
    qs: np.ndarray,
    scalar: bool,
    name: Any,
    size_limit: float | None = ROLLUP_SIZE_LIMIT,
):
    answers = _answers(merge_bytes(summaries.tolist(), size_limit), qs)
    if scalar:
        return answers[0]
    # As pandas' Series.quantile answers: indexed by q, named as the series.
    return pd.Series(answers, index=pd.Index(qs, dtype=np.float64), name=name)


def quantiles(
    data: dd.Series | da.Array,
    qs: Quantiles,
    kind: str = "targeted",
    error: float | None = None,
    split_every: int | None = None,
    size_limit: float | None = ROLLUP_SIZE_LIMIT,
    *,
    batch: str = "growing",
    headroom: float = ROLLUP_HEADROOM,
):
    """The q-quantiles of a Dask Series or Array, lazily.

    Each partition (block) is summarised on its worker; the summaries are
    combined ``split_every`` at a time (default 8) and queried once. For a
    Series the result is a lazy pandas Series indexed by q (a lazy scalar for
    a single q), named as the series, as ``Series.quantile`` gives; for an
    Array a lazy 1-D float64 array (0-D for a single q) over all its
    elements. NaNs (and pandas' missing values) are skipped; an empty
    collection answers NaN.

    ``kind`` and ``error`` set what is promised (see the module's doc): by
    default, a value whose rank lies within ``quantile.default_error(q) * n``
    of the nearest rank max(1, ceil(q * n)) (0.001 * n at the median,
    2e-05 * n at 0.99), for any number of partitions; with an ``error``,
    within ``error * n``. Every partition's stream is built with
    ``headroom`` (default ``quantile.ROLLUP_HEADROOM``) and every combined
    summary is capped at about ``size_limit`` (default
    ``quantile.ROLLUP_SIZE_LIMIT``) times the entries the bound needs, as
    :func:`quantile.combine` does: the rollup recipe, which keeps trees of
    any depth within the promise in bounded size (docs/accuracy.md,
    "Rollups"). ``size_limit=None`` keeps the bound at every level whatever
    the size; a tighter limit or less headroom may miss the promise.
    ``batch`` (``"growing"``, the default, or ``"fixed"``) is every stream's
    batch, as for :func:`quantile.low_biased`.

    Example::

        >>> import dask.array as da
        >>> x = da.random.random(10**7, chunks=10**6)
        >>> quantile.dask.quantiles(x, [0.5, 0.99]).compute()   # doctest: +SKIP
        array([0.49987..., 0.98998...])
    """
    _check_collection(data)
    qs_arr, scalar = _check_qs(qs)
    recipe = _recipe(qs_arr, kind, error, batch, headroom)
    every = _check_split_every(split_every)
    if isinstance(data, da.Array):
        root = _delayed_tree(data, recipe, every, size_limit)
        answers = dask.delayed(_answers, pure=True)(root, qs_arr)
        out = da.from_delayed(answers, shape=(len(qs_arr),), dtype=np.float64)
        return out[0] if scalar else out
    meta = np.float64(0) if scalar else pd.Series(
        [], dtype=np.float64, index=pd.Index([], dtype=np.float64), name=data.name
    )
    return data.reduction(
        _series_chunk,
        combine=_series_combine,
        aggregate=_series_aggregate,
        split_every=every,
        chunk_kwargs={"recipe": recipe},
        combine_kwargs={"size_limit": size_limit},
        aggregate_kwargs={"qs": qs_arr, "scalar": scalar, "name": data.name,
                          "size_limit": size_limit},
        meta=meta,
        token="quantile-dask-quantiles",
    )


def summary(
    data: dd.Series | da.Array,
    kind: str = "targeted",
    error: float | None = None,
    qs: Quantiles = (0.5, 0.9, 0.99),
    split_every: int | None = None,
    size_limit: float | None = ROLLUP_SIZE_LIMIT,
    *,
    batch: str = "growing",
    headroom: float = ROLLUP_HEADROOM,
):
    """The combined summary of a Dask Series or Array as a lazy
    :class:`quantile.Stream` (a ``dask.delayed`` object): compute it once,
    then query it for any q (``query_ranks`` gives each answer's guaranteed
    ranks). ``qs`` are the quantiles a targeted summary is built for (with
    the default rule's error at each unless ``error`` is given); the biased
    kinds ignore it. Same promise (and ``size_limit``, ``batch`` and
    ``headroom``, which the summary's ``batch`` and ``headroom`` tell) as
    :func:`quantiles`.
    """
    _check_collection(data)
    qs_arr, _ = _check_qs(qs)
    recipe = _recipe(qs_arr, kind, error, batch, headroom)
    every = _check_split_every(split_every)
    return dask.delayed(_to_stream, pure=True)(_delayed_tree(data, recipe, every, size_limit))


# --- Groupby ------------------------------------------------------------------


def _group_chunk(grouped, recipe: tuple) -> pd.Series:
    return grouped.agg(functools.partial(_series_chunk, recipe=recipe))


def _group_merge(grouped) -> pd.Series:
    return grouped.agg(merge_bytes)


def _group_finalize(merged: pd.Series, q: float) -> pd.Series:
    qs = np.array([q])
    return merged.map(lambda b: _answers(b, qs)[0]).astype(np.float64)


def _label(q: float) -> str:
    # A percentile without dots, which Dask cuts column names at: p99, p0_1.
    return "p" + f"{q * 100:.10g}".replace(".", "_")


def _one_aggregation(
    q: float, kind: str, error: float | None, batch: str, headroom: float, name: str
) -> dd.Aggregation:
    recipe = _recipe(np.array([q]), kind, error, batch, headroom)
    return dd.Aggregation(
        name,
        chunk=functools.partial(_group_chunk, recipe=recipe),
        agg=_group_merge,
        finalize=functools.partial(_group_finalize, q=q),
    )


def aggregation(
    qs: Quantiles,
    kind: str = "targeted",
    error: float | None = None,
    name: str | None = None,
    *,
    batch: str = "growing",
    headroom: float = ROLLUP_HEADROOM,
) -> dd.Aggregation | list[dd.Aggregation]:
    """Per-group quantiles for ``ddf.groupby(key).agg(...)``, from one
    summary per group and partition, combined as bytes. Same promise as
    :func:`quantiles` (and the same ``batch`` and ``headroom``, every level
    combined with the rollup recipe's size limit), for each group.

    For a single q, a ``dask.dataframe.Aggregation``: one float column,
    named ``name``, by default after the kind and the percentile
    (``quantile_targeted_p99``). For a list of qs, a list of them, one per q
    in order, each a float column named as that q alone would be (with
    ``name``: ``name`` + ``_p99`` and so on), so that the result has a column
    per q as ``groupby(key).quantile(qs).unstack()`` has in pandas. Each q
    has its own summaries (a targeted one built for that q only, with
    ``quantile.default_error(q)`` unless ``error`` is given), so a list
    costs a pass over the data per q.

    Example::

        >>> from quantile.dask import aggregation
        >>> ddf.groupby("host").agg({"latency": aggregation(0.99)}).compute()   # doctest: +SKIP
        >>> ddf.groupby("host").agg({"latency": aggregation([0.5, 0.99])})      # doctest: +SKIP
        ...  # columns (latency, quantile_targeted_p50), (latency, quantile_targeted_p99)
    """
    qs_arr, scalar = _check_qs(qs)
    _recipe(qs_arr, kind, error, batch, headroom)  # every argument checked first
    if scalar:
        q = float(qs_arr[0])
        return _one_aggregation(
            q, kind, error, batch, headroom, name or f"quantile_{kind}_{_label(q)}"
        )
    labels = [_label(q) for q in qs_arr.tolist()]
    if len(set(labels)) != len(labels):
        raise ValueError(f"each quantile needs a column of its own: {qs!r} repeats one")
    prefix = name or f"quantile_{kind}"
    return [
        _one_aggregation(q, kind, error, batch, headroom, f"{prefix}_{label}")
        for q, label in zip(qs_arr.tolist(), labels)
    ]
