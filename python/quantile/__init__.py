"""Streaming quantile estimation in bounded memory.

Build a :class:`Stream`, insert values, ask for quantiles::

    import numpy as np
    import quantile

    s = quantile.targeted({0.5: 0.01, 0.99: 0.001})
    s.insert_many(np.random.default_rng(1).exponential(size=100_000))
    s.query(0.99)        # within 0.1% of the stream length, in rank, of the true p99
    s.query_ranks(0.99)  # (value, min_rank, max_rank): the ranks it is guaranteed to stand at
    s.rank(2.0)          # the fraction of the values at or below 2.0

    t = quantile.for_quantiles([0.5, 0.99])  # the default rule: targeted({0.5: 0.001, 0.99: 2e-05})
    quantile.default_error(0.999)            # 2e-06: max(min(q, 1 - q), 0.0002) / 500

Answers follow the nearest-rank rule (numpy's ``method="inverted_cdf"``).
Streams combine (:func:`combine`, :meth:`Stream.merge`) with their bound kept,
pickle and turn into bytes (:meth:`Stream.to_bytes`, :meth:`Stream.from_bytes`),
so summaries can be built in several processes and combined.
:mod:`quantile.dask` does that over Dask collections.
"""

from ._quantile import (
    ROLLUP_HEADROOM,
    ROLLUP_SIZE_LIMIT,
    Bound,
    Stream,
    __version__,
    combine,
    default_error,
    default_targets,
    for_quantiles,
    high_biased,
    low_biased,
    targeted,
)

# __version__ is the project's version (project() in the top CMakeLists.txt),
# compiled into the extension by either build of it.
__all__ = ["ROLLUP_HEADROOM", "ROLLUP_SIZE_LIMIT", "Bound", "Stream", "combine",
           "default_error", "default_targets", "for_quantiles", "high_biased", "low_biased",
           "targeted"]

# Shown and pickled as quantile.Stream and quantile.Bound, where users find them.
for _cls in (Bound, Stream):
    _cls.__module__ = __name__
del _cls
