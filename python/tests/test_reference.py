"""The module against the C++ library itself: answers, ranks, counts and
serialized bytes must be identical bit for bit for the same operations, for
streams of either batch."""

import subprocess
import struct

import numpy as np
import pandas as pd
import pytest

import quantile


def hexd(v: float) -> str:
    return struct.pack(">d", float(v)).hex()


def from_hex(h: str) -> float:
    return struct.unpack(">d", bytes.fromhex(h))[0]


def bits(values) -> list[str]:
    return [hexd(v) for v in np.asarray(values, dtype=np.float64)]


KINDS = {
    "low": (lambda **batch: quantile.low_biased(0.01, **batch), f"low {hexd(0.01)}"),
    "high": (lambda **batch: quantile.high_biased(0.005, **batch), f"high {hexd(0.005)}"),
    "targeted": (
        lambda **batch: quantile.targeted({0.5: 0.01, 0.9: 0.005, 0.99: 0.001}, **batch),
        "targeted " + ",".join(f"{hexd(q)}:{hexd(e)}" for q, e in [(0.5, 0.01), (0.9, 0.005), (0.99, 0.001)]),
    ),
    # A bound that needs a few thousand entries, so that a growing stream's
    # batches grow well past 500 values.
    "low fine": (lambda **batch: quantile.low_biased(0.0005, **batch), f"low {hexd(0.0005)}"),
}

#: Each batch: the module's keywords for it, and the reference's lines
#: before its first stream. The module's default is compared with the
#: library's growing streams; "fixed" with the library's constructors
#: without options, whose answers and bytes are those of earlier releases.
BATCHES = {
    "growing (default)": ({}, ["batch growing"]),
    "fixed": ({"batch": "fixed"}, []),
}


def stream_maker(kind, batch):
    """The module's constructor for kind and batch, and the reference's
    lines that start such a stream."""
    make, header = KINDS[kind]
    keywords, options = BATCHES[batch]
    return (lambda: make(**keywords)), options + [header]

QS = [0.0, 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0]


def datasets():
    rng = np.random.default_rng(7)
    mixed = rng.normal(size=60_000)
    mixed[::97] = np.nan  # skipped, on both sides
    mixed[5] = np.inf
    mixed[6] = -np.inf
    mixed[7] = -0.0
    yield "mixed", mixed
    yield "ascending", np.sort(rng.exponential(size=20_011))
    yield "few", rng.integers(0, 50, size=321).astype(np.float64)  # exact, below 500 values
    yield "ties", np.repeat(rng.normal(size=300), 40)


def estimates(s, qs) -> list[str]:
    """What the reference's "q" prints for qs: each answer's bits and its
    ranks, from query_ranks, after checking that query gives the same values."""
    values, lo, hi = s.query_ranks(qs)
    assert bits(s.query(qs)) == bits(values)
    return [x for v, a, b in zip(values, lo, hi) for x in (hexd(v), str(a), str(b))]


def run_reference(program: str, script: list[str]) -> list[str]:
    out = subprocess.run(
        [program], input="\n".join(script) + "\n", capture_output=True, text=True, check=True
    )
    return out.stdout.split()


def chunks(values, n):
    return [values[i : i + n] for i in range(0, len(values), n)]


@pytest.mark.parametrize("batch", sorted(BATCHES))
@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("name,values", list(datasets()), ids=[n for n, _ in datasets()])
def test_answers_and_bytes_match_the_library(reference_program, kind, batch, name, values):
    make, header = stream_maker(kind, batch)
    s = make()
    script = list(header)
    expect = []
    # Insert in uneven slices through InsertMany, with queries and bytes
    # between slices so that intermediate states are compared too.
    for piece in chunks(values, 7_777):
        s.insert_many(piece)
        script.append("many " + " ".join(bits(piece)))
        script.append("s")
        expect.append(s.to_bytes().hex())
        for q in (0.5, 0.99):
            script.append(f"q {hexd(q)}")
            value, lo, hi = s.query_ranks(q)
            assert hexd(s.query(q)) == hexd(value)
            expect.extend([hexd(value), str(lo), str(hi)])
    script.append("q " + " ".join(bits(QS)))
    expect.extend(estimates(s, QS))
    finite = values[np.isfinite(values)]
    probes = np.quantile(finite, [0.0, 0.3, 0.77, 1.0]).tolist() + [np.inf, -np.inf, 0.0]
    for v in probes:
        script.append(f"r {hexd(v)}")
        count = s.count_at_or_below(v)
        expect.append(hexd(count))
        # rank is that count as a fraction of the count.
        assert s.rank(v) == min(1.0, count / s.count)
    script.append("c")
    expect.append(str(s.count))
    script.append("s")
    expect.append(s.to_bytes().hex())
    assert run_reference(reference_program, script) == expect


@pytest.mark.parametrize("batch", sorted(BATCHES))
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_merge_matches_the_library(reference_program, kind, batch):
    make, header = stream_maker(kind, batch)
    rng = np.random.default_rng(11)
    a_values, b_values = rng.normal(size=30_000), rng.normal(loc=1.0, size=12_345)
    a, b = make(), make()
    a.insert_many(a_values)
    b.insert_many(b_values)
    a.merge(b)
    a.merge(a)  # into itself: every count doubles
    # The reference keeps a stack: "push" sets a copy of the current stream
    # aside, "merge" pops it and merges it into the current one.
    script = [
        *header, "many " + " ".join(bits(b_values)), "push",
        *header, "many " + " ".join(bits(a_values)), "merge",
        "push", "merge",
        "q " + " ".join(bits(QS)), "c", "s",
    ]
    expect = estimates(a, QS) + [str(a.count), a.to_bytes().hex()]
    assert run_reference(reference_program, script) == expect


@pytest.mark.parametrize("batch", sorted(BATCHES))
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_combine_matches_the_library(reference_program, kind, batch):
    """quantile.combine over parts of different sizes (one still exact, with
    values pending; one listed twice), and a second level over the result."""
    make, header = stream_maker(kind, batch)
    rng = np.random.default_rng(13)
    pieces = [rng.normal(size=20_000), rng.exponential(size=333), rng.normal(2.0, size=7_001)]
    parts = []
    script = []
    for piece in pieces:
        p = make()
        p.insert_many(piece)
        parts.append(p)
        script += [*header, "many " + " ".join(bits(piece)), "push"]
    script += ["push", "combine 4"]  # the last part a second time
    first = quantile.combine(parts + [parts[-1]])
    tail = rng.uniform(size=5_000)
    script += ["push", *header, "many " + " ".join(bits(tail)), "push", "combine 2"]
    last = make()
    last.insert_many(tail)
    root = quantile.combine([first, last])
    script += ["q " + " ".join(bits(QS)), "c", "s"]
    expect = estimates(root, QS) + [str(root.count), root.to_bytes().hex()]
    assert root.count == sum(map(len, pieces)) + len(pieces[-1]) + len(tail)
    assert run_reference(reference_program, script) == expect


@pytest.mark.parametrize("batch", sorted(BATCHES))
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_insert_many_equals_a_loop_of_insert(kind, batch):
    make, _ = stream_maker(kind, batch)
    values = np.random.default_rng(3).lognormal(size=25_000)
    values[::1000] = np.nan
    one, many = make(), make()
    for v in values:
        one.insert(v)
    many.insert_many(values[:1234])
    many.insert_many(values[1234:])
    assert many.to_bytes() == one.to_bytes()
    assert many.count == one.count == np.count_nonzero(~np.isnan(values))
    assert bits(many.query_many(QS)) == [hexd(one.query(q)) for q in QS]


VALUES = np.random.default_rng(5).normal(size=4_000)


def _generator():
    yield from VALUES


def _strided():
    wide = np.empty(2 * len(VALUES))
    wide[::2] = VALUES
    return wide[::2]  # a strided view: copied to a contiguous array first


def _with_missing(missing):
    out = VALUES.astype(object)
    out[::7] = missing
    return out


#: (form, what it holds): every form insert_many takes, each inserting what
#: the float64 array of the values it holds (missing values left out) inserts.
FORMS = {
    "list": (lambda: VALUES.tolist(), VALUES),
    "tuple": (lambda: tuple(VALUES), VALUES),
    "strided": (_strided, VALUES),
    "big-endian": (lambda: VALUES.astype(">f8"), VALUES),
    "object array": (lambda: VALUES.astype(object), VALUES),
    "memoryview": (lambda: memoryview(VALUES), VALUES),
    "2-D, C order": (lambda: VALUES.reshape(40, 100), VALUES),
    "2-D, Fortran order": (lambda: np.asfortranarray(VALUES.reshape(40, 100)), VALUES),
    "generator": (_generator, VALUES),
    "iterator": (lambda: iter(VALUES.tolist()), VALUES),
    "map": (lambda: map(float, VALUES), VALUES),
    "reversed (negative stride)": (lambda: VALUES[::-1], VALUES[::-1].tolist()),
    "a column (stride of 40 values)": (lambda: VALUES.reshape(100, 40)[:, 3], VALUES[3::40].tolist()),
    "float32, strided": (lambda: VALUES.astype(np.float32)[::3],
                         [float(v) for v in VALUES.astype(np.float32).tolist()[::3]]),
    "int32": (lambda: np.arange(1_000, dtype=np.int32), np.arange(1_000.0)),
    # Unsigned: read as their values, never as the signed integers of the
    # same bits (uint8 200 is 200.0, not -56.0), rounded to the nearest
    # double past 2^53 as float() rounds them.
    "uint8": (lambda: np.arange(256, dtype=np.uint8), np.arange(256.0)),
    "uint64, past 2^53": (
        lambda: np.array([0, 1, 2**53 + 1, 2**63 + 2**11, 2**64 - 1], dtype=np.uint64),
        [float(v) for v in (0, 1, 2**53 + 1, 2**63 + 2**11, 2**64 - 1)]),
    "uint32, strided": (lambda: np.arange(3_000, dtype=np.uint32)[::-3],
                        [float(v) for v in range(2_999, -1, -3)]),
    "range": (lambda: range(1_000), np.arange(1_000.0)),
    "bool": (lambda: [True, False, True], np.array([1.0, 0.0, 1.0])),
    "None in a list": (lambda: [1.0, None, 3.0], np.array([1.0, 3.0])),
    "None in an object array": (lambda: _with_missing(None), np.delete(VALUES, slice(0, None, 7))),
    "NA in an object array": (lambda: _with_missing(pd.NA), np.delete(VALUES, slice(0, None, 7))),
    "None and NA from a generator": (
        lambda: iter(_with_missing(None).tolist()[:3] + [pd.NA] + [np.nan]),
        VALUES[1:3]),
    "pandas float64": (lambda: pd.Series(VALUES), VALUES),
    "pandas Index": (lambda: pd.Index(VALUES), VALUES),
    "pandas Float64 with NA": (
        lambda: pd.Series(_with_missing(pd.NA), dtype="Float64"), np.delete(VALUES, slice(0, None, 7))),
    "pandas Int64 with NA": (
        lambda: pd.Series([3, None, 1, 2], dtype="Int64"), np.array([3.0, 1.0, 2.0])),
    "pandas boolean with NA": (
        lambda: pd.array([True, None, False], dtype="boolean"), np.array([1.0, 0.0])),
    "pandas object with NA": (lambda: pd.Series([1.5, pd.NA, None, 2]), np.array([1.5, 2.0])),
    "pandas categorical": (
        lambda: pd.Series([2.0, np.nan, 1.0], dtype="category"), np.array([2.0, 1.0])),
}


@pytest.mark.parametrize("form", sorted(FORMS))
def test_every_form_of_values_inserts_the_same_values(form):
    make, held = FORMS[form]
    s, ref = quantile.low_biased(0.01), quantile.low_biased(0.01)
    s.insert_many(make())
    ref.insert_many(np.asarray(held, dtype=np.float64))
    assert s.to_bytes() == ref.to_bytes()


def test_an_iterator_is_read_in_bounded_memory_and_stops_at_a_bad_item():
    """A generator far longer than a slice inserts what an array of its
    values inserts, without holding them (NumPy's and Python's allocations
    are traced by tracemalloc); a bad item or an exception stops it with the
    values before it inserted, as a loop of insert would."""
    import tracemalloc

    n = 1_000_000
    values = np.random.default_rng(9).exponential(size=n)
    s, ref = quantile.targeted({0.5: 0.01, 0.99: 0.001}), quantile.targeted({0.5: 0.01, 0.99: 0.001})
    ref.insert_many(values)
    tracemalloc.start()
    s.insert_many(float(v) for v in values)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert s.to_bytes() == ref.to_bytes()
    assert peak < n  # under a byte a value: never the 8 MB an array of them takes

    def bad_after(k, bad):
        yield from values[:k].tolist()
        if isinstance(bad, Exception):
            raise bad
        yield bad

    for k in (0, 70_000, 65_536 * 2):  # inside, past and at the end of a slice
        for bad, error in (("x", TypeError), (ZeroDivisionError("stop"), ZeroDivisionError)):
            s, ref = quantile.low_biased(0.01), quantile.low_biased(0.01)
            with pytest.raises(error):
                s.insert_many(bad_after(k, bad))
            ref.insert_many(values[:k])
            assert s.count == k and s.to_bytes() == ref.to_bytes()
    # An array is checked whole first: nothing is inserted.
    s = quantile.low_biased(0.01)
    with pytest.raises(TypeError):
        s.insert_many(np.array([1.0, 2.0, "x"], dtype=object))
    assert s.count == 0
