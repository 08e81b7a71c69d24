"""Speed of the Python module, in one run:

1. insert_many of 10^7 NumPy doubles, against a Python loop of insert and
   insert_many of a generator of Python floats (each timed on 10^6 values
   and scaled by 10), against the C++ library's own Insert and InsertMany on
   the same values (the reference program, quantile_python_reference), and
   against numpy.quantile on the same array: time and peak memory
   (tracemalloc). Every stream has the module's default batch, growing,
   the C++ ones too;
2. the default rule (quantile.for_quantiles) at q = 0.5, 0.9, 0.99, 0.999,
   one stream with the four targets: insert_many of the 10^7 doubles and the
   four answers, against numpy.quantile(x, qs, method="inverted_cdf") for the
   same q, as the median ratio of 5 interleaved rounds, with the C++
   library's InsertMany of the same stream on the same values (the part of
   the time that is the library's, not the binding's);
3. quantile.dask.quantiles on a local cluster of 3 worker processes
   (127.0.0.1) against Dask's own Series.quantile on the same Series: time
   and rank error from the exact nearest-rank answer in the sorted data.

Usage, from the repository, with the package installed into a venv (the
reference program comes from a CMake build with -DQUANTILE_BUILD_PYTHON=ON):

    v/bin/python python/bench/bench.py --reference build/python/quantile_python_reference

or against the CMake build itself:

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench.py [--dask-n 100000000]

--profile runs nothing but the default rule's stream, 5 times over the 10^7
values, 2 s after the values are made, for a profiler started late enough to
miss making them (docs/python.md, "Speed"):

    perf record -D 2000 -o perf.data -- /usr/bin/python3 python/bench/bench.py --profile
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np

import quantile

QS = [0.01, 0.1, 0.5, 0.9, 0.99, 0.999]


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def peak_bytes(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak


def _hex(v):
    return np.float64(v).tobytes()[::-1].hex()


def _targeted_header(targets):
    """The reference program's line that starts a targeted stream of targets."""
    return "targeted " + ",".join(f"{_hex(q)}:{_hex(e)}" for q, e in targets.items())


def _cpp_times(reference, header, path, runs=3):
    """The reference program's Insert loop and InsertMany on the values in
    path, in nanoseconds a value: the least of `runs` runs of each."""
    loop, many = [], []
    for _ in range(runs):
        out = subprocess.run([reference], input=f"batch growing\n{header}\ntime {path}\n",
                             capture_output=True, text=True, check=True).stdout.split()
        loop.append(float(out[0]))
        many.append(float(out[1]))
    return min(loop), min(many)


RULE_QS = [0.5, 0.9, 0.99, 0.999]


def _in_threads(x, pool, threads):
    """for_quantiles(RULE_QS) over x split into `threads` parts, each part's
    insert_many in a thread of its own (each releases the GIL), combined with
    quantile.combine and queried: the same bound, other answers than one
    stream's (within the bound too)."""
    parts = [quantile.for_quantiles(RULE_QS) for _ in range(threads)]
    list(pool.map(lambda part, piece: part.insert_many(piece), parts,
                  np.array_split(x, threads)))
    s = quantile.combine(parts)
    return s, s.query(RULE_QS)


def default_rule_against_numpy(x, reference, rounds=5, threads=4):
    """quantile.for_quantiles(RULE_QS): insert_many of x and the answers,
    against numpy.quantile(x, RULE_QS, method="inverted_cdf"), in `rounds`
    interleaved rounds (numpy, the stream, then the stream in `threads`
    threads, each round), so that all see the same load; each ratio is the
    median of the rounds' ratios."""
    from concurrent.futures import ThreadPoolExecutor

    n = len(x)
    t_np, t_insert, t_query, t_threads, ratios, thread_ratios = [], [], [], [], [], []
    with ThreadPoolExecutor(threads) as pool:
        for _ in range(rounds):
            t = time.perf_counter()
            np.quantile(x, RULE_QS, method="inverted_cdf")
            t_np.append(time.perf_counter() - t)
            t = time.perf_counter()
            s = quantile.for_quantiles(RULE_QS)
            s.insert_many(x)
            middle = time.perf_counter()
            answers = s.query(RULE_QS)
            end = time.perf_counter()
            t_insert.append(middle - t)
            t_query.append(end - middle)
            ratios.append((end - t) / t_np[-1])
            t = time.perf_counter()
            combined, combined_answers = _in_threads(x, pool, threads)
            t_threads.append(time.perf_counter() - t)
            thread_ratios.append(t_threads[-1] / t_np[-1])
    table = quantile.default_targets(RULE_QS)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "values.f64")
        x.tofile(path)
        _, cpp_many = _cpp_times(reference, _targeted_header(table), path)
    py_many = np.median(t_insert) / n * 1e9
    exact = np.sort(x)

    def errors(values):
        # Each answer's rank error as a multiple of the rule's promise.
        return ", ".join(f"{rank_error(exact, v, q) / quantile.default_error(q):.2f}"
                         for q, v in zip(RULE_QS, values))

    print(f"## The default rule at q = {', '.join(map(str, RULE_QS))} against numpy.quantile: "
          f"{n:.0e} random normal doubles, median of {rounds} interleaved rounds\n")
    print("stream: `quantile.for_quantiles(" + repr(RULE_QS) + ")` = `"
          + str(quantile.for_quantiles(RULE_QS).bound) + "`\n")
    print("| method | time | / numpy.quantile (median of the rounds' ratios) | "
          "rank error / the rule's promise at each q | summary entries |")
    print("|---|---|---|---|---|")
    print(f"| numpy.quantile(x, {len(RULE_QS)} qs, method=\"inverted_cdf\") | "
          f"{np.median(t_np):.3f} s | 1 | exact | |")
    print(f"| for_quantiles: insert_many + query | "
          f"{np.median(np.add(t_insert, t_query)):.3f} s (insert_many {py_many:.1f} ns/value, "
          f"query {np.median(t_query) * 1e6:.0f} µs) | {np.median(ratios):.2f} "
          f"(rounds {min(ratios):.2f}–{max(ratios):.2f}) | {errors(answers)} | "
          f"{len(s.samples())} |")
    print(f"| for_quantiles in {threads} threads: insert_many of 1/{threads} each, combine, "
          f"query | {np.median(t_threads):.3f} s | {np.median(thread_ratios):.2f} "
          f"(rounds {min(thread_ratios):.2f}–{max(thread_ratios):.2f}) | "
          f"{errors(combined_answers)} | {len(combined.samples())} |")
    print()
    print(f"C++ InsertMany of the same stream on the same values: {cpp_many:.1f} ns/value; "
          f"insert_many / InsertMany: {py_many / cpp_many:.2f}\n")


def profile(n):
    """The default rule's stream alone, for a profiler: see the usage above."""
    x = np.random.default_rng(42).normal(size=n)
    time.sleep(2)
    t = time.perf_counter()
    for _ in range(5):
        s = quantile.for_quantiles(RULE_QS)
        s.insert_many(x)
        s.query(RULE_QS)
    print(f"{(time.perf_counter() - t) / 5:.3f} s a round")


def makers():
    return {
        "targeted({0.5: 0.01, 0.9: 0.001, 0.99: 0.001})": (
            lambda: quantile.targeted({0.5: 0.01, 0.9: 0.001, 0.99: 0.001}),
            _targeted_header({0.5: 0.01, 0.9: 0.001, 0.99: 0.001}),
        ),
        "low_biased(0.01)": (lambda: quantile.low_biased(0.01), "low " + _hex(0.01)),
    }


def single_process(n, reference):
    rng = np.random.default_rng(42)
    x = rng.normal(size=n)
    print(f"## One process: {n:.0e} random normal doubles\n")
    print("| stream | insert_many | Python loop of insert (10^6 values, scaled) | "
          "insert_many of a generator (10^6 values, scaled) | "
          "C++ Insert loop | C++ InsertMany | insert_many / C++ Insert |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "values.f64")
        x.tofile(path)
        for name, (make, header) in makers().items():
            def many():
                make().insert_many(x)
            t_many = best_of(many)
            s = make()
            ins = s.insert
            piece = x[:1_000_000].tolist()
            t = time.perf_counter()
            for v in piece:
                ins(v)
            t_loop = (time.perf_counter() - t) * (n / len(piece))
            t = time.perf_counter()
            make().insert_many(v for v in piece)
            t_gen = (time.perf_counter() - t) * (n / len(piece))
            cpp_loop, cpp_many = _cpp_times(reference, header, path)
            per = t_many / n * 1e9
            print(f"| {name} | {t_many:.3f} s ({per:.1f} ns/value) | {t_loop:.2f} s "
                  f"({t_loop / n * 1e9:.0f} ns/value) | {t_gen:.2f} s "
                  f"({t_gen / n * 1e9:.0f} ns/value) | {cpp_loop:.1f} ns/value | "
                  f"{cpp_many:.1f} ns/value | {per / cpp_loop:.2f} |")

    def np_quantile():
        np.quantile(x, QS)

    t_np = best_of(np_quantile)

    def stream_all():
        s = quantile.targeted({0.5: 0.01, 0.9: 0.001, 0.99: 0.001})
        s.insert_many(x)
        s.query(QS)

    t_stream = best_of(stream_all)
    print()
    print("| on the same array | time | peak memory beyond the input (tracemalloc) |")
    print("|---|---|---|")
    print(f"| numpy.quantile(x, {len(QS)} qs) | {t_np:.3f} s | "
          f"{peak_bytes(np_quantile) / 1e6:.1f} MB |")
    s = quantile.targeted({0.5: 0.01, 0.9: 0.001, 0.99: 0.001})
    print(f"| targeted stream: insert_many + query | {t_stream:.3f} s | "
          f"{peak_bytes(stream_all) / 1e6:.3f} MB (the Stream object, its buffer and its "
          "entries are C++ allocations, not traced; its summary is "
          f"{len(quantile.Stream.from_bytes(_filled(s, x).to_bytes()).samples()) * 24 / 1e3:.1f} KB) |")
    print()
    default_rule_against_numpy(x, reference)


def _filled(s, x):
    s.insert_many(x)
    return s


def rank_error(sorted_data, v, q):
    """How far v lies, in ranks over n, from the nearest rank max(1, ceil(q * n))
    (0 when any rank v's ties occupy is that rank)."""
    n = len(sorted_data)
    k = max(1, np.ceil(q * n))
    lo = np.searchsorted(sorted_data, v, side="left") + 1
    hi = np.searchsorted(sorted_data, v, side="right")
    return max(0.0, lo - k, k - hi) / n


def on_dask(n, partitions):
    import dask
    import dask.array as da
    import dask.dataframe as dd
    import distributed

    import quantile.dask as qd

    print(f"## Dask: {n:.0e} random normal doubles in {partitions} partitions, "
          "3 worker processes on 127.0.0.1\n")
    with distributed.LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                                  host="127.0.0.1", dashboard_address=":0",
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(3)
        # Import the modules in every worker before timing anything.
        client.run(lambda: __import__("quantile.dask") and None)
        arr = da.random.RandomState(7).normal(size=n, chunks=n // partitions)
        series = dd.from_dask_array(arr).persist()
        distributed.wait(series)
        exact = np.sort(series.compute().to_numpy())
        rows = []
        for name, fn in [
            ("quantile.dask.quantiles (targeted, the default rule)",
             lambda: qd.quantiles(series, QS)),
            ("quantile.dask.quantiles (targeted, error 0.001)",
             lambda: qd.quantiles(series, QS, error=0.001)),
            ("quantile.dask.quantiles (high_biased, error 0.01)",
             lambda: qd.quantiles(series, QS, kind="high_biased")),
            ("dask Series.quantile", lambda: series.quantile(QS)),
        ]:
            # No warm-up run of the same graph: its results, released
            # asynchronously, could still be in memory and answer at once.
            t = time.perf_counter()
            got = fn().compute()
            elapsed = time.perf_counter() - t
            errs = [rank_error(exact, v, q) for q, v in zip(QS, got.to_numpy())]
            rows.append((name, elapsed, errs))
        print("| method | time | rank error / n at " + ", ".join(map(str, QS)) + " |")
        print("|---|---|---|")
        for name, elapsed, errs in rows:
            print(f"| {name} | {elapsed:.2f} s | " + ", ".join(f"{e:.2e}" for e in errs) + " |")
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=10**7, help="values in one process; 0: none")
    ap.add_argument("--dask-n", type=int, default=10**8, help="values on Dask; 0: none")
    ap.add_argument("--partitions", type=int, default=100)
    ap.add_argument("--reference", default=os.environ.get("QUANTILE_REFERENCE") or str(
        pathlib.Path(quantile.__file__).parent.parent / "quantile_python_reference"))
    ap.add_argument("--profile", action="store_true",
                    help="only the default rule's stream, 5 times, 2 s after making the values")
    args = ap.parse_args()
    if args.profile:
        return profile(args.n)
    print(f"Python {sys.version.split()[0]} ({sys.executable}), NumPy {np.__version__}, "
          f"quantile {quantile.__version__} from {os.path.dirname(quantile.__file__)}\n")
    if args.n:
        single_process(args.n, args.reference)
    if args.dask_n:
        on_dask(args.dask_n, args.partitions)


if __name__ == "__main__":
    main()
