// The module's functions: the constructors of a stream (each with the
// keyword `batch`), the default rule for a quantile asked without a bound
// (quantile::DefaultError and DefaultTargets), and combine.

#include <pybind11/stl.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/src/binding.h"
#include "quantile/bound.h"
#include "quantile/combine.h"

namespace quantile_python {
namespace {

// What the three constructors take for `batch` when it is not given.
constexpr const char* kDefaultBatch = "growing";

// A constructor's docstring: `head`, then the paragraphs on `batch` and
// `headroom`.
std::string WithBatchDoc(const char* head) {
  // The raw string opens with a newline and each head passed in ends with one, so a blank line
  // separates the head from the paragraph on batch. The result is a temporary: callers pass its
  // c_str() inside the same m.def expression, which keeps it alive until pybind11 has copied the
  // text.
  return std::string(head) + R"doc(
``batch`` (keyword only) is how the stream gathers values before it merges
them into its summary: ``"growing"`` (the default) gathers 500 values until
its first merge, then batches that grow with the entries its bound needs, so
a value costs about the same whatever the accuracy; ``"fixed"`` gathers 500
values always, as streams of earlier releases did, with their answers and
bytes. Both keep the same bound, are exact up to 500 values, and merge and
combine with each other. ``Stream.batch`` tells which a stream has. Raises
ValueError for any other batch.

``headroom`` (keyword only, a number in [1, 1024], default 1) makes the
stream compress under its bound divided by ``headroom`` while it promises,
prints and serializes the bound asked: about that many times the entries,
for rollups that combine summaries level after level
(``ROLLUP_HEADROOM``, with ``combine(..., size_limit=ROLLUP_SIZE_LIMIT)``
at every level). ``Stream.headroom`` tells it.
)doc";
}

double CheckEpsilon(py::handle obj) {
  double eps = ToDouble(obj, "epsilon");
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. 0 passes
  // and 1 does not.
  if (!(eps >= 0 && eps < 1)) {
    throw py::value_error("epsilon must be in [0, 1), got " + FormatDouble(eps));
  }
  return eps;
}

// A targeted table: at least one quantile, each strictly between 0 and 1,
// listed once, with an error in [0, 1). The library would take an empty
// table and answer the largest value for every q; here it is refused.
std::map<double, double> ToTargets(py::handle obj) {
  // A plain dict or a subclass passes on the first test without importing collections.abc; any
  // other type must count as a Mapping there. A list of pairs is therefore refused.
  if (!PyDict_Check(obj.ptr()) &&
      !py::isinstance(obj, py::module_::import("collections.abc").attr("Mapping"))) {
    throw py::type_error(
        "targets must be a mapping from quantile to allowed rank error, e.g. "
        "{0.5: 0.05, 0.99: 0.001}, not " +
        TypeName(obj));
  }
  std::map<double, double> targets;
  // Going through the Python-level items() lets a dict and any other Mapping take the same path.
  // The first bad entry raises, and the partly filled table is dropped with the exception.
  for (py::handle item : py::reinterpret_borrow<py::object>(obj).attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    double q = ToDouble(kv[0], "a target quantile");
    double e = ToDouble(kv[1], "a target error");
    // Both ends are excluded here, unlike in CheckQuantiles, which accepts 0 and 1 for the default
    // rule. NaN fails the comparison and is refused as well.
    if (!(q > 0 && q < 1)) {
      throw py::value_error("a target quantile must lie strictly between 0 and 1, got " +
                            FormatDouble(q));
    }
    if (!(e >= 0 && e < 1)) {
      throw py::value_error("the error allowed at quantile " + FormatDouble(q) +
                            " must be in [0, 1), got " + FormatDouble(e));
    }
    // Keys that differ in Python can become the same double: Decimal("0.1") and 0.1 are unequal as
    // dict keys, yet both convert to 0.1. emplace then leaves the first entry in place and returns
    // false, so neither error silently wins.
    if (!targets.emplace(q, e).second) {
      throw py::value_error("quantile " + FormatDouble(q) + " is listed twice");
    }
  }
  if (targets.empty()) {
    throw py::value_error(
        "targets must name at least one quantile, e.g. {0.99: 0.001}: an empty table bounds "
        "no quantile");
  }
  return targets;
}

// The default rule's table for a quantile or an array-like of them, each
// checked to lie in [0, 1]. An empty list is refused, as targeted({}) is.
std::map<double, double> ToDefaultTargets(py::handle qs) {
  // A single number comes back as a one-element list, so 0.99 and [0.99] follow the same path from
  // here on.
  Numbers numbers = ToNumbers(qs, "qs");
  CheckQuantiles(numbers);
  // CheckQuantiles loops over the values and so accepts an empty list; emptiness needs this test
  // of its own.
  if (numbers.values.empty()) {
    throw py::value_error(
        "qs must name at least one quantile, e.g. [0.5, 0.99]: an empty list bounds no "
        "quantile");
  }
  return quantile::DefaultTargets(std::span<const double>(numbers.values));
}

// quantile.default_error: the rule's error at each q, shaped as q.
py::object DefaultError(py::handle q) {
  // A number, or a 0-d array, sets scalar and yields a Python float. An empty array is accepted
  // here, unlike in ToDefaultTargets, and gives an empty array of the same shape.
  Numbers qs = ToNumbers(q, "q");
  CheckQuantiles(qs);
  std::vector<double> out;
  out.reserve(qs.values.size());
  for (double v : qs.values) out.push_back(quantile::DefaultError(v));
  // scalar implies exactly one value, so out[0] exists.
  if (qs.scalar) return py::float_(out[0]);
  // Both the flattening in ToNumbers and the copy in ToArray use C order, so each error lands at
  // the position of its q: a 2 by 3 input becomes six values and then 2 by 3 again.
  return ToArray(out, qs.shape);
}

// quantile.combine. Each stream is copied under its own lock, one at a time,
// so no two locks are ever held together (a stream listed twice is copied
// twice and counts twice), and the library combines the copies with the GIL
// released: the callers' streams are neither changed nor held meanwhile.
PyStream Combine(py::handle streams, std::optional<double> sizeLimit) {
  // None keeps the bound; a limit must be a number of at least 1.
  if (sizeLimit && !(*sizeLimit >= 1)) {
    // NaN ends up here too, because NaN >= 1 is false. Infinity passes.
    throw py::value_error("size_limit must be None or a number of at least 1, not " +
                          FormatDouble(*sizeLimit));
  }
  py::iterator items;
  try {
    items = py::iter(streams);
  } catch (py::error_already_set& e) {
    // Only the TypeError of a non-iterable is reworded; whatever else an __iter__ raises reaches
    // the caller unchanged.
    if (!e.matches(PyExc_TypeError)) throw;
    throw py::type_error("combine() takes an iterable of quantile.Stream, not " +
                         TypeName(streams));
  }
  std::vector<quantile::Stream> copies;
  for (py::handle item : items) {
    if (!py::isinstance<PyStream>(item)) {
      // Each earlier item added one copy, so the number of copies is the zero-based index of this
      // item: with two streams read, a bad third one is reported as item 2.
      throw py::type_error("combine() takes quantile.Stream objects; item " +
                           std::to_string(copies.size()) + " is " + TypeName(item));
    }
    PyStream& p = item.cast<PyStream&>();
    // The guard ends with the loop body, before the iterator is advanced. Advancing may run Python
    // code, such as a generator that uses this same stream, and that code would wait forever on a
    // mutex still held here.
    Lock lock(p);
    copies.push_back(p.stream);
  }
  // Must come before copies[0] is read below.
  if (copies.empty()) throw py::value_error("combine() needs at least one stream, got none");
  // Comparing every stream with the first is enough, since equality to one bound makes them all
  // equal. Doing it here lets the message name the stream and both bounds.
  const quantile::BoundParameters bound = copies[0].Bound();
  for (size_t i = 1; i < copies.size(); ++i) {
    if (copies[i].Bound() != bound) {
      throw py::value_error("cannot combine streams with different bounds: stream 0 is " +
                            quantile::ToString(bound) + ", stream " + std::to_string(i) + " is " +
                            quantile::ToString(copies[i].Bound()));
    }
  }
  // These point into copies, which must not grow or be moved from now on: a reallocation would
  // leave them dangling.
  std::vector<quantile::Stream*> pointers;
  pointers.reserve(copies.size());
  for (quantile::Stream& c : copies) pointers.push_back(&c);
  std::optional<quantile::Stream> out;
  {
    // Nothing in this block touches a Python object; it works on the copies alone. The block ends
    // before the checks below because raising and building the result need the GIL again.
    py::gil_scoped_release release;
    // None is passed to the library as 0, which cannot be confused with a caller's limit, since
    // those are at least 1.
    out = quantile::Combine(pointers, quantile::CombineOptions{sizeLimit.value_or(0)});
  }
  // Combine refuses only what was checked above: no streams, or two bounds.
  if (!out) throw py::value_error("cannot combine these streams");
  // The new PyStream starts with a mutex of its own. A mutex cannot be copied or moved, so
  // PyStream's copy constructor carries over only the stream.
  return PyStream(std::move(*out));
}

}  // namespace

// Most arguments are taken as plain handles, so the checks and their messages come from this file
// and convert.cc. The exception is size_limit, which pybind11 converts to an optional double
// before Combine runs. The constructors place py::kw_only() before batch and headroom, so neither
// can be given by position.
void AddFunctions(py::module_& m) {
  m.def("combine", &Combine, py::arg("streams"), py::arg("size_limit") = py::none(), R"doc(
A new stream that stands for every value of ``streams`` (an iterable of
Streams) at once, as one summary of all of them. The streams are unchanged;
one listed twice counts twice. The result keeps the streams' bound, however
deep a tree of combinations built it, and ``query_ranks`` stays true after
it: build the parts with the error you want of the whole. It may keep more
entries than one stream fed everything would (parts that saw similar values
combine to a larger summary). With ``size_limit`` (a number of at least 1)
the result keeps at most about that many times the entries the bound needs
for the combined count instead, folding past the bound where it must; the
``query_ranks`` intervals then widen to say how far an answer may be.
The result has the first stream's ``batch``; streams of either batch
combine.

Raises ValueError when ``streams`` is empty, their bounds differ or
``size_limit`` is below 1, TypeError when an item is not a Stream.
)doc");
  m.def("default_error", &DefaultError, py::arg("q"), R"doc(
The rank error, as a fraction of the count, that the default rule allows at
quantile ``q``: ``max(min(q, 1 - q), 0.0002) / 500``. That is 0.001 at the
median, 2e-05 at 0.99 and 2e-06 at 0.999, and 4e-07 within 0.0002 of either
end: the nearer the tail, the tighter, in proportion to the values beyond q.
Every surface of the library (the tool, SQL, Python, ``quantile.dask``) uses
this rule for a quantile asked without a bound; a stream built with it
(``for_quantiles``) answers q within that error times its count.

``q`` is a number (a float answer) or an array-like of them of any shape
(an array of that shape). Raises ValueError for a q outside [0, 1] or NaN.
)doc");
  m.def(
      "default_targets",
      [](py::handle qs) {
        py::dict out;
        // The map iterates in ascending order and a Python dict keeps insertion order, so [0.99,
        // 0.5] gives {0.5: 0.001, 0.99: 2e-05}.
        for (const auto& [q, e] : ToDefaultTargets(qs)) out[py::float_(q)] = py::float_(e);
        return out;
      },
      py::arg("qs"), R"doc(
The targeted table of the default rule for the quantiles ``qs`` (a number or
an array-like of them): ``{q: default_error(q), ...}``, ascending, what
``for_quantiles(qs)`` builds its stream with and ``targeted`` takes. A q of
0 or 1 names no rank a targeted bound tightens (the minimum and the maximum
have ranks of their own), so its target sits 0.0002 in from that end, with
that end's error (4e-07); a q listed twice is listed once. Raises ValueError
for an empty list and for a q outside [0, 1] or NaN.
)doc");
  m.def(
      "for_quantiles",
      [](py::handle qs, py::handle batch, py::handle headroom) {
        // Building the table in its own statement fixes which error comes first: C++ leaves the
        // evaluation order of function arguments open, so with both qs and batch bad, this makes
        // the one about qs the one raised.
        const std::map<double, double> table = ToDefaultTargets(qs);
        return PyStream(quantile::NewTargeted(table, ToStreamOptions(batch, headroom)));
      },
      py::arg("qs"), py::kw_only(), py::arg("batch") = kDefaultBatch, py::arg("headroom") = 1.0,
      WithBatchDoc(R"doc(
A targeted stream for the quantiles ``qs`` (a number or an array-like of
them, each in [0, 1]) with the default rule's error at each
(``default_error``): ``for_quantiles(qs)`` is
``targeted(default_targets(qs))``, e.g. about ``{0.5: 0.001, 0.99: 2e-05}``
for ``[0.5, 0.99]``.
Each q is answered within ``default_error(q) * count`` ranks; nothing is
promised at quantiles outside the list. Raises ValueError for an empty
list and for a q outside [0, 1] or NaN.
)doc")
          .c_str());
  m.def(
      "low_biased",
      [](py::handle epsilon, py::handle batch, py::handle headroom) {
        // Checked before the options, so a bad epsilon is reported ahead of a bad batch or
        // headroom. ToStreamOptions in turn checks headroom before batch.
        const double eps = CheckEpsilon(epsilon);
        return PyStream(quantile::NewLowBiased(eps, ToStreamOptions(batch, headroom)));
      },
      py::arg("epsilon"), py::kw_only(), py::arg("batch") = kDefaultBatch,
      py::arg("headroom") = 1.0,
      WithBatchDoc(R"doc(
A stream whose rank error grows with the rank from the low end: the answer for
q over n values is within about epsilon * q * n ranks. Most exact for small
quantiles. epsilon in [0, 1); 0 keeps every value. Typical: 0.01 to 0.0001.
)doc")
          .c_str());
  // With epsilon 0.01 and 100000 values, the answer at q = 0.99 is within about 0.01 * 0.01 *
  // 100000 = 10 ranks, where low_biased would allow about 990.
  m.def(
      "high_biased",
      [](py::handle epsilon, py::handle batch, py::handle headroom) {
        const double eps = CheckEpsilon(epsilon);
        return PyStream(quantile::NewHighBiased(eps, ToStreamOptions(batch, headroom)));
      },
      py::arg("epsilon"), py::kw_only(), py::arg("batch") = kDefaultBatch,
      py::arg("headroom") = 1.0,
      WithBatchDoc(R"doc(
The mirror image of low_biased: the answer for q is within about
epsilon * (1 - q) * n ranks, most exact for tail quantiles (p99, p99.9).
epsilon in [0, 1); 0 keeps every value.
)doc")
          .c_str());
  m.def(
      "targeted",
      [](py::handle targets, py::handle batch, py::handle headroom) {
        // The caller's own errors are used as given, with no default rule applied; from here the
        // path is the same NewTargeted call that for_quantiles makes.
        const std::map<double, double> table = ToTargets(targets);
        return PyStream(quantile::NewTargeted(table, ToStreamOptions(batch, headroom)));
      },
      py::arg("targets"), py::kw_only(), py::arg("batch") = kDefaultBatch,
      py::arg("headroom") = 1.0,
      WithBatchDoc(R"doc(
A stream tight at chosen quantiles: ``targets`` maps each quantile (strictly
between 0 and 1) to the rank error allowed there as a fraction of the stream
length, e.g. ``{0.5: 0.05, 0.99: 0.001}``: the median within 5% of n ranks,
p99 within 0.1%. Nothing is promised at quantiles outside the table. Raises
ValueError for an empty table, which would bound nothing.
)doc")
          .c_str());
}

}  // namespace quantile_python
