"""Rank error and size after trees of combinations of depth 1 to 4, for each
kind of stream.

A Dask reduction combines summaries of summaries: the partitions' streams are
combined `fan_in` at a time (quantile.dask.merge_bytes, the function the Dask
code runs, through quantile.combine), the results again, and so on up to one
root. Each leaf is built as quantile.dask builds a partition's stream, with
the promised error itself. This measures how far the root's nearest-rank
answers stray, in rank, from rank max(1, ceil(q * n)) of the exact sorted
data, as a multiple of the promised error, checks that every reported rank
interval (query_ranks) holds the answer's true rank, and counts the root's
entries against one stream fed all the values.

Layouts: "iid" leaves hold independent draws of one distribution; "sorted"
leaves hold consecutive slices of the sorted data (as time-ordered data
partitioned by time may).

Usage: PYTHONPATH=build/python /usr/bin/python3 python/bench/merge_depth.py [--quick]
Prints a Markdown table (the one in docs/guide.md, "Merge depth").
"""

import argparse
import multiprocessing
import os
import sys
import time

import numpy as np

import quantile
import quantile.dask as qd

QS = [0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999]
KINDS = ["low_biased", "high_biased", "targeted"]


def promised(kind, q, n):
    """The rank error quantile.dask promises for q over n values, with its
    default error: the default rule's at q for a targeted summary."""
    if kind == "targeted":
        return quantile.default_error(q) * n
    error = qd.DEFAULT_ERROR[kind]
    if kind == "low_biased":
        return error * q * n
    return error * (1 - q) * n


def label(kind):
    return f"{kind} ({qd.DEFAULT_ERROR[kind]})" if kind in qd.DEFAULT_ERROR else \
        f"{kind} (default rule)"


def rank_errors(sorted_data, answers, qs):
    n = len(sorted_data)
    first = np.searchsorted(sorted_data, answers, side="left") + 1
    last = np.searchsorted(sorted_data, answers, side="right")
    k = np.maximum(1, np.ceil(np.asarray(qs) * n))
    # Any rank the answer's value occupies counts as right (ties).
    return np.maximum(0, np.maximum(first - k, k - last)), first, last


def measure(task):
    kind, layout, seed, fan_in, depth, leaf_size = task
    qs = QS
    recipe = qd._recipe(np.asarray(qs), kind, None, qd.BATCHES[0])  # the default batch
    leaves = fan_in**depth
    rng = np.random.default_rng([seed, fan_in, depth])
    data = rng.normal(size=leaves * leaf_size)
    sorted_data = np.sort(data)
    source = sorted_data if layout == "sorted" else data
    one = quantile.Stream.from_bytes(qd._summarize(source, recipe))
    if depth == 0:
        root = one
    else:
        level = [qd._summarize(source[i * leaf_size : (i + 1) * leaf_size], recipe)
                 for i in range(leaves)]
        while len(level) > 1:
            level = [qd.merge_bytes(level[i : i + fan_in]) for i in range(0, len(level), fan_in)]
        root = quantile.Stream.from_bytes(level[0])
    n = len(data)
    assert root.count == n
    answers, lo, hi = root.query_ranks(qs)
    errs, first, last = rank_errors(sorted_data, answers, qs)
    true_ranks = bool(np.all((lo <= last) & (first <= hi)))
    ratio = max(e / promised(kind, q, n) for e, q in zip(errs, qs))
    return task, ratio, true_ranks, len(root.samples()), len(one.samples())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fan-in 8 only, one seed")
    ap.add_argument("--seeds", type=int, default=2)
    # The trees of 65,536 leaves hold 1.3 * 10^8 values (about 3 GB a job).
    ap.add_argument("--jobs", type=int, default=max(1, min(4, (os.cpu_count() or 2) - 1)))
    args = ap.parse_args()
    fan_ins = [8] if args.quick else [4, 8, 16]
    seeds = range(1 if args.quick else args.seeds)
    tasks = []
    for kind in KINDS:
        for layout in ("iid", "sorted"):
            for seed in seeds:
                tasks.append((kind, layout, seed, 1, 0, 2_000_000))
                for f in fan_ins:
                    for d in (1, 2, 3, 4):
                        # 20,000 values a leaf; 2,000 for the 65,536 leaves of 16^4.
                        leaf = 20_000 if f**d <= 4096 else 2_000
                        tasks.append((kind, layout, seed, f, d, leaf))
    start = time.time()
    results = {}
    all_true = True
    largest = (0, None)
    with multiprocessing.Pool(args.jobs) as pool:
        for task, ratio, true_ranks, size, one_size in pool.imap_unordered(measure, tasks):
            kind, layout, seed, f, d, leaf = task
            key = (kind, layout, 1 if d == 0 else f, d)
            old = results.get(key, (0, 0))
            results[key] = (max(old[0], ratio), max(old[1], size / one_size))
            largest = max(largest, (size, task))
            all_true &= true_ranks
            print(f"  {task}: {ratio:.2f} x promise, {size} entries (one stream {one_size}), "
                  f"ranks {'true' if true_ranks else 'FALSE'}", file=sys.stderr, flush=True)
    print(f"# {len(tasks)} trees in {time.time() - start:.0f} s; every reported rank interval "
          f"held the answer's true rank: {all_true}; the largest root: {largest[0]} entries "
          f"{largest[1]}")
    print()
    print("| kind (promised error) | fan-in | layout | depth 0 | depth 1 | depth 2 | depth 3 | depth 4 |")
    print("|---|---|---|---|---|---|---|---|")
    for kind in KINDS:
        for f in fan_ins:
            for layout in ("iid", "sorted"):
                cells = []
                for d in range(5):
                    ratio, size_ratio = results[(kind, layout, 1 if d == 0 else f, d)]
                    cells.append(f"{ratio:.2f} ({size_ratio:.1f}×)")
                print(f"| {label(kind)} | {f} | {layout} | "
                      + " | ".join(cells) + " |")
    print()
    print("Each cell: the largest rank error over the quantiles and seeds, as a multiple of "
          "the promised error; in brackets the root's entries over those of one stream fed "
          "all the same values (the largest over seeds).")


if __name__ == "__main__":
    main()
