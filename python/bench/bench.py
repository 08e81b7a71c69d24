"""Speed of the Python module, in one run:

1. insert_many of 10^7 NumPy doubles, against a Python loop of insert and
   insert_many of a generator of Python floats (each timed on 10^6 values
   and scaled by 10), against the C++ library's own Insert and InsertMany on
   the same values (the reference program, quantile_python_reference), and
   against numpy.quantile on the same array: time and peak memory
   (tracemalloc). Every stream has the module's default batch, growing,
   the C++ ones too;
2. quantile.dask.quantiles on a local cluster of 3 worker processes
   (127.0.0.1) against Dask's own Series.quantile on the same Series: time
   and rank error from the exact nearest-rank answer in the sorted data.

Usage, from the repository, with the package installed into a venv (the
reference program comes from a CMake build with -DQUANTILE_BUILD_PYTHON=ON):

    v/bin/python python/bench/bench.py --reference build/python/quantile_python_reference

or against the CMake build itself:

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench.py [--dask-n 100000000]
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


def makers():
    return {
        "targeted({0.5: 0.01, 0.9: 0.001, 0.99: 0.001})": (
            lambda: quantile.targeted({0.5: 0.01, 0.9: 0.001, 0.99: 0.001}),
            "targeted " + ",".join(
                f"{np.float64(q).tobytes()[::-1].hex()}:{np.float64(e).tobytes()[::-1].hex()}"
                for q, e in [(0.5, 0.01), (0.9, 0.001), (0.99, 0.001)]
            ),
        ),
        "low_biased(0.01)": (lambda: quantile.low_biased(0.01),
                             "low " + np.float64(0.01).tobytes()[::-1].hex()),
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
            cpp_loop, cpp_many = [], []
            for _ in range(3):
                out = subprocess.run([reference], input=f"batch growing\n{header}\ntime {path}\n",
                                     capture_output=True, text=True, check=True).stdout.split()
                cpp_loop.append(float(out[0]))
                cpp_many.append(float(out[1]))
            per = t_many / n * 1e9
            print(f"| {name} | {t_many:.3f} s ({per:.1f} ns/value) | {t_loop:.2f} s "
                  f"({t_loop / n * 1e9:.0f} ns/value) | {t_gen:.2f} s "
                  f"({t_gen / n * 1e9:.0f} ns/value) | {min(cpp_loop):.1f} ns/value | "
                  f"{min(cpp_many):.1f} ns/value | {per / min(cpp_loop):.2f} |")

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
            ("quantile.dask.quantiles (targeted, error 0.001)", lambda: qd.quantiles(series, QS)),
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
    ap.add_argument("--n", type=int, default=10**7)
    ap.add_argument("--dask-n", type=int, default=10**8)
    ap.add_argument("--partitions", type=int, default=100)
    ap.add_argument("--reference", default=os.environ.get("QUANTILE_REFERENCE") or str(
        pathlib.Path(quantile.__file__).parent.parent / "quantile_python_reference"))
    args = ap.parse_args()
    print(f"Python {sys.version.split()[0]} ({sys.executable}), NumPy {np.__version__}, "
          f"quantile {quantile.__version__} from {os.path.dirname(quantile.__file__)}\n")
    single_process(args.n, args.reference)
    if args.dask_n:
        on_dask(args.dask_n, args.partitions)


if __name__ == "__main__":
    main()
