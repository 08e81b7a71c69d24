"""The module against the C++ library itself: answers, ranks, counts and
serialized bytes must be identical bit for bit for the same operations."""

import subprocess
import struct

import numpy as np
import pytest

import quantile


def hexd(v: float) -> str:
    return struct.pack(">d", float(v)).hex()


def from_hex(h: str) -> float:
    return struct.unpack(">d", bytes.fromhex(h))[0]


def bits(values) -> list[str]:
    return [hexd(v) for v in np.asarray(values, dtype=np.float64)]


KINDS = {
    "low": (lambda: quantile.low_biased(0.01), f"low {hexd(0.01)}"),
    "high": (lambda: quantile.high_biased(0.005), f"high {hexd(0.005)}"),
    "targeted": (
        lambda: quantile.targeted({0.5: 0.01, 0.9: 0.005, 0.99: 0.001}),
        "targeted " + ",".join(f"{hexd(q)}:{hexd(e)}" for q, e in [(0.5, 0.01), (0.9, 0.005), (0.99, 0.001)]),
    ),
}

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


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("name,values", list(datasets()), ids=[n for n, _ in datasets()])
def test_answers_and_bytes_match_the_library(reference_program, kind, name, values):
    make, header = KINDS[kind]
    s = make()
    script = [header]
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
        expect.append(hexd(s.rank(v)))
    script.append("c")
    expect.append(str(s.count))
    script.append("s")
    expect.append(s.to_bytes().hex())
    assert run_reference(reference_program, script) == expect


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_merge_matches_the_library(reference_program, kind):
    make, header = KINDS[kind]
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
        header, "many " + " ".join(bits(b_values)), "push",
        header, "many " + " ".join(bits(a_values)), "merge",
        "push", "merge",
        "q " + " ".join(bits(QS)), "c", "s",
    ]
    expect = estimates(a, QS) + [str(a.count), a.to_bytes().hex()]
    assert run_reference(reference_program, script) == expect


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_combine_matches_the_library(reference_program, kind):
    """quantile.combine over parts of different sizes (one still exact, with
    values pending; one listed twice), and a second level over the result."""
    make, header = KINDS[kind]
    rng = np.random.default_rng(13)
    pieces = [rng.normal(size=20_000), rng.exponential(size=333), rng.normal(2.0, size=7_001)]
    parts = []
    script = []
    for piece in pieces:
        p = make()
        p.insert_many(piece)
        parts.append(p)
        script += [header, "many " + " ".join(bits(piece)), "push"]
    script += ["push", "combine 4"]  # the last part a second time
    first = quantile.combine(parts + [parts[-1]])
    tail = rng.uniform(size=5_000)
    script += ["push", header, "many " + " ".join(bits(tail)), "push", "combine 2"]
    last = make()
    last.insert_many(tail)
    root = quantile.combine([first, last])
    script += ["q " + " ".join(bits(QS)), "c", "s"]
    expect = estimates(root, QS) + [str(root.count), root.to_bytes().hex()]
    assert root.count == sum(map(len, pieces)) + len(pieces[-1]) + len(tail)
    assert run_reference(reference_program, script) == expect


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_insert_many_equals_a_loop_of_insert(kind):
    make, _ = KINDS[kind]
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


def test_every_array_like_inserts_the_same_values():
    values = np.random.default_rng(5).normal(size=4_000)
    ref = quantile.low_biased(0.01)
    ref.insert_many(values)
    wide = np.empty(2 * len(values))
    wide[::2] = values
    forms = [
        values.tolist(),
        tuple(values),
        wide[::2],  # strided view: copied to a contiguous array first
        values.astype(">f8"),  # big-endian
        values.astype(object),
        memoryview(values),
    ]
    for form in forms:
        s = quantile.low_biased(0.01)
        s.insert_many(form)
        assert s.to_bytes() == ref.to_bytes(), type(form)
    ints = np.arange(1_000, dtype=np.int32)
    a, b = quantile.low_biased(0.01), quantile.low_biased(0.01)
    a.insert_many(ints)
    b.insert_many(ints.astype(np.float64))
    assert a.to_bytes() == b.to_bytes()
