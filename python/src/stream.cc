// quantile.Stream: quantile::Stream for Python.
//
// Threads: insert_many releases the GIL while the library inserts, so each
// stream carries a mutex (PyStream) that every method holds while it
// touches the stream; see Lock in binding.h.

#include "quantile/stream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "python/src/binding.h"
#include "quantile/bound.h"
#include "quantile/serialize.h"

namespace quantile_python {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The nearest-rank answer and its guaranteed ranks for each q, in order,
// taken under the stream's lock.
std::vector<quantile::Estimate> Estimates(PyStream& p, const std::vector<double>& qs) {
  // Room for the answers is reserved before the lock is taken, which keeps the allocation out of
  // the time other threads may wait for this stream.
  std::vector<quantile::Estimate> out;
  out.reserve(qs.size());
  // One lock covers the whole loop, so the answers describe a single state of the stream even
  // while another thread inserts. A query needs the lock as much as an insert does, since it may
  // settle pending values and so change the stream's stored state.
  Lock lock(p);
  for (double q : qs) out.push_back(p.stream.QueryWithRanks(q));
  return out;
}

// One field of each estimate, in order.
template <typename T, typename Field>
std::vector<T> Column(const std::vector<quantile::Estimate>& estimates, Field field) {
  // The field is a pointer to member, so one template serves the value and both rank columns. T is
  // the element type the NumPy array will have, double for values and std::int64_t for ranks.
  // Order is kept, so index i of each column belongs to the i-th q.
  std::vector<T> out;
  out.reserve(estimates.size());
  for (const quantile::Estimate& e : estimates) out.push_back(e.*field);
  return out;
}

// Serves both query and query_many. Input is converted and checked first, then Estimates takes the
// lock for the library calls, and the Python result is built after that lock is gone. The
// allowScalar flag also picks the argument name handed to ToNumbers, so that it matches the
// parameter the caller sees: q for query, qs for query_many.
py::object Query(PyStream& p, py::handle q, bool allowScalar) {
  Numbers qs = ToNumbers(q, allowScalar ? "q" : "qs", allowScalar);
  // The check covers the whole batch before the stream is touched, so [0.5, 1.5] raises ValueError
  // without answering the 0.5.
  CheckQuantiles(qs);
  std::vector<quantile::Estimate> estimates = Estimates(p, qs.values);
  // A single number becomes a batch of one, so its answer is element 0 and is returned as a plain
  // float. An array of one q takes the next line instead and comes back as an array.
  if (qs.scalar) return py::float_(estimates[0].Value);
  return ToArray(Column<double>(estimates, &quantile::Estimate::Value), qs.shape);
}

// Works as Query does but keeps the ranks. While the stream holds 10, 20, 30 and 40 exactly, q =
// 0.5 gives k = max(1, ceil(0.5 * 4)) = 2, so the result is (20.0, 2, 2). For an empty stream the
// value is NaN and both ranks are 0.
py::tuple QueryRanks(PyStream& p, py::handle q) {
  Numbers qs = ToNumbers(q, "q");
  CheckQuantiles(qs);
  std::vector<quantile::Estimate> estimates = Estimates(p, qs.values);
  if (qs.scalar) {
    const quantile::Estimate& e = estimates[0];
    return py::make_tuple(py::float_(e.Value), py::int_(e.MinRank), py::int_(e.MaxRank));
  }
  // The three arrays are cut from one vector of estimates taken under one lock. Querying again for
  // each column could pair a value with ranks from a later state of the stream.
  return py::make_tuple(
      ToArray(Column<double>(estimates, &quantile::Estimate::Value), qs.shape),
      ToArray(Column<std::int64_t>(estimates, &quantile::Estimate::MinRank), qs.shape),
      ToArray(Column<std::int64_t>(estimates, &quantile::Estimate::MaxRank), qs.shape));
}

// For each value v: the library's estimated count of values at or below v
// (Stream::CountAtOrBelow), or (`fraction`) its rank as a fraction
// (Stream::Rank: that count over the stream's count, NaN when empty).
py::object Ranks(PyStream& p, py::handle value, bool fraction) {
  Numbers vs = ToNumbers(value, "value");
  // NaN compares false with everything, so no count at or below it would mean anything. The full
  // scan comes before the lock and the first answer, so one NaN among many values rejects the call
  // as a whole.
  for (double v : vs.values) {
    if (std::isnan(v)) throw py::value_error("value must not be NaN: NaN has no rank");
  }
  std::vector<double> out;
  out.reserve(vs.values.size());
  {
    // The lock is held across the batch so that the counts or fractions belong to the same state
    // and can be compared with each other. The inner scope ends it before the Python objects are
    // built.
    Lock lock(p);
    for (double v : vs.values) {
      // With 1, 2, 3 and 4 held exactly, v = 2 gives 0.5 from Rank and 2 from CountAtOrBelow. Both
      // go into a vector of doubles because a count may be fractional after merges.
      out.push_back(fraction ? p.stream.Rank(v) : p.stream.CountAtOrBelow(v));
    }
  }
  if (vs.scalar) return py::float_(out[0]);
  return ToArray(out, vs.shape);
}

// count and len(s): how many values the stream stands for.
std::int64_t CountOf(PyStream& p) {
  Lock lock(p);
  return p.stream.Count();
}

// The answer at rank 1 (q = 0) or at the last rank (q = 1).
double Extreme(PyStream& p, double q) {
  Lock lock(p);
  return p.stream.QueryWithRanks(q).Value;
}

PyStream FromBytes(py::handle obj) {
  std::string bytes = ToBytes(obj);
  std::string why;
  // Deserialize reports bad input through an empty optional and puts the reason in why, which
  // becomes the text of the Python ValueError. The same path serves from_bytes and unpickling, so
  // both reject a damaged state in the same way.
  std::optional<quantile::Stream> s = quantile::Deserialize(bytes, &why);
  if (!s) throw py::value_error("invalid serialized quantile stream: " + why);
  return PyStream(std::move(*s));
}

py::bytes ToPyBytes(PyStream& p) {
  std::string bytes;
  {
    // The state is serialized into a C++ string under the lock, and the Python bytes object is
    // made from it afterwards. Pending values are not settled first, so the bytes keep the stream
    // as it stands, which is why Equal compares SettledState and not this output.
    Lock lock(p);
    bytes = quantile::Serialize(p.stream);
  }
  return py::bytes(bytes);
}

// The serialized state of a copy of p's stream once a query has settled
// its pending values (merged them into the summary, or sorted them before
// the first flush), which changes no answer: what equality compares, so
// that a query on one of two equal streams leaves them equal.
std::string SettledState(PyStream& p) {
  // The optional lets the copy be declared outside the lock's scope and filled inside it. The
  // query and the serialization then work on a private copy, without holding up other users of p.
  std::optional<quantile::Stream> copy;
  {
    Lock lock(p);
    copy = p.stream;
  }
  // Called for its effect on the copy, so the answer is dropped. Because p itself is not queried
  // here, comparing two streams leaves their pending values, and hence their to_bytes output, as
  // they were.
  copy->QueryWithRanks(0);
  return quantile::Serialize(*copy);
}

bool Equal(PyStream& a, PyStream& b) {
  // A stream equals itself without serializing anything. Returning here also means that the pair
  // lock below is given two distinct streams.
  if (&a == &b) return true;
  {
    Lock2 lock(a, b);
    // Cheap checks first: streams with counts 3 and 4, or with different bounds, are told apart
    // without copying or serializing either one.
    if (a.stream.Bound() != b.stream.Bound() || a.stream.Count() != b.stream.Count()) {
      return false;
    }
  }
  // SettledState locks the stream it is given, so the pair lock has to end before this line.
  // Properties that are not compared above, such as the batch, count here through the serialized
  // bytes.
  return SettledState(a) == SettledState(b);
}

// The library refuses a merge by returning false, and this turns the refusal into a ValueError.
// The result is carried out of the locked scopes in ok and why, so the exception is raised after
// the locks are released.
void Merge(PyStream& self, PyStream& other) {
  bool ok;
  std::string why;
  // Both arguments may be the same Python object, as in s.merge(s). There is then one mutex to
  // take, so the single lock is used; the merge doubles the counts.
  if (&self == &other) {
    Lock lock(self);
    ok = self.stream.Merge(other.stream);
  } else {
    Lock2 lock(self, other);
    ok = self.stream.Merge(other.stream);
    if (!ok) {
      // The text is put together while both locks are held, because it reads the bound of each
      // stream.
      why = "this stream is " + quantile::ToString(self.stream.Bound()) + ", the other " +
            quantile::ToString(other.stream.Bound());
    }
  }
  if (!ok) throw py::value_error("cannot merge streams with different bounds: " + why);
}

// The entries are copied out under the lock, then copied once more into an array that NumPy owns.
// The result shares no memory with the stream, so later inserts do not alter it and writing to it
// does not alter the stream.
py::array Samples(PyStream& p) {
  quantile::Samples samples;
  {
    Lock lock(p);
    samples = p.stream.Samples();
  }
  py::list fields;
  // Field names and their order have to follow the layout of quantile::Sample, because the rows
  // are filled by a raw memory copy. Each field is an 8-byte float, so a row takes 24 bytes.
  for (const char* name : {"value", "width", "delta"}) fields.append(py::make_tuple(name, "<f8"));
  py::dtype dtype(py::module_::import("numpy").attr("dtype")(fields));
  py::array out(dtype, {static_cast<py::ssize_t>(samples.size())}, {});
  // Stops the build if Sample gains a field or padding, either of which would shift the rows
  // copied below. It checks the size alone, so a reordering of the members would pass unnoticed.
  static_assert(sizeof(quantile::Sample) == 3 * sizeof(double));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes. The array then simply has length 0.
  if (!samples.empty()) {
    std::memcpy(out.mutable_data(), samples.data(), samples.size() * sizeof(quantile::Sample));
  }
  return out;
}

std::string Repr(PyStream& p) {
  // Held while the whole text is built, so that the bound, count, entries and pending shown belong
  // to the same moment.
  Lock lock(p);
  std::ostringstream out;
  out << "<quantile.Stream " << quantile::ToString(p.stream.Bound())
      << " count=" << p.stream.Count() << " entries=" << p.stream.Size()
      << " pending=" << p.stream.Pending() << ">";
  return out.str();
}

}  // namespace

// Registers the Python class and ties its methods to the helpers above. Most arguments arrive as
// plain handles, so the conversion and its error messages are handled by this module's own
// functions and not by pybind11's automatic casts.
void AddStream(py::module_& m) {
  py::class_<PyStream> stream(m, "Stream", R"doc(
A summary of a stream of floats that answers quantile queries in bounded memory.

Build one with ``quantile.for_quantiles`` (the default rule's error at each
quantile asked for), ``quantile.targeted``, ``quantile.low_biased`` or
``quantile.high_biased``, each with a keyword ``batch`` (``"growing"``, the
default, or ``"fixed"``) that ``batch`` tells. Queries answer by the nearest
rank (numpy's ``method="inverted_cdf"``). Until 500 values have been inserted
or merged in, the stream holds every value and answers exactly; after that
each answer's rank stays within the bound it was built with (see ``bound``),
through any number of merges, and ``query_ranks`` reports the ranks it may
stand at.

``len(s)`` is the count. Two streams are equal (``==``) when they have the
same bound, the same ``batch`` and the same state once their pending values
are settled (as any query settles them, changing no answer): a copy, a pickle
and a ``to_bytes``/``from_bytes`` round trip equal the original, before and
after queries on either. Streams change, so they are not hashable.

A stream pickles and copies (through ``to_bytes``/``from_bytes``, bit for bit),
so it can be sent to other processes, e.g. Dask workers. One stream may be used
from several threads; its methods take turns.
)doc");
  stream
      .def(py::init([](const py::args&, const py::kwargs&) -> PyStream* {
        // Taking any arguments makes each direct call of the class reach this message instead of
        // pybind11's generic complaint about a wrong signature. The body throws on each call, and
        // the pointer return type is there because py::init needs a factory's type.
        throw py::type_error(
            "quantile.Stream cannot be built directly: use quantile.for_quantiles([0.5, 0.99]), "
            "quantile.targeted({0.99: 0.001}), quantile.low_biased(0.01) or "
            "quantile.high_biased(0.01)");
      }))
      .def(
          "insert",
          [](PyStream& p, py::handle x) {
            // Conversion comes before the lock, so an argument that is not a number raises while
            // the stream is still untouched.
            double v = ToDouble(x, "value");
            Lock lock(p);
            p.stream.Insert(v);
          },
          py::arg("x"),
          "Adds the value x (a real number). A NaN is skipped: it is neither stored nor counted.")
      .def(
          "insert_many",
          [](PyStream& p, py::handle values) {
            ForEachSlice(values, [&p](std::span<const double> slice) {
              if (slice.empty()) return;
              // The lock is taken per slice, not for the whole call. Between two slices of a long
              // input another thread may insert or query, and the GIL is held again while the next
              // slice is fetched.
              Lock lock(p);
              // Declared after the lock, so it is destroyed first: the GIL is taken back while the
              // stream's mutex is still held, also when InsertMany throws. Until then nothing here
              // may touch a Python object; the slice is plain doubles.
              py::gil_scoped_release release;
              p.stream.InsertMany(slice);
            });
          },
          py::arg("values"), R"doc(
Adds every value of ``values``, in order: the same result, bit for bit, as
calling ``insert`` on each. Missing values (NaN, None, pandas' NA) are
skipped, as pandas skips them. ``values`` may be

- a NumPy array of real numbers (integers signed or unsigned included), of
  any shape and strides (read in C order, as ``numpy.quantile`` reads it); a
  C-contiguous float64 array is read in place, without a copy;
- a list, a tuple or any other array-like NumPy reads as numbers;
- a pandas Series, Index or extension array, nullable dtypes included;
- any other iterable, a generator included: read 65,536 values at a time,
  so memory stays bounded however long it is.

The GIL is released while the values are inserted, so other Python threads
run meanwhile.

Raises TypeError for anything that does not hold real numbers (strings,
complex numbers, dates, a DataFrame, a single number), naming the first
item that is not one. For an array, a list or a pandas object nothing is
inserted then; from an iterator (which cannot be read twice) the values
before that item have been inserted, as a loop of ``insert`` would have.
)doc")
      .def(
          "query", [](PyStream& p, py::handle q) { return Query(p, q, /*allowScalar=*/true); },
          py::arg("q"), R"doc(
The nearest-rank q-quantile of everything inserted and merged: the value of
rank k = max(1, ceil(q * n)) among the n values sorted ascending (numpy's
``method="inverted_cdf"``, SQL's ``percentile_disc``). Exact while the stream
holds every value; otherwise a value whose rank lies within about the bound
at k (``query_ranks`` tells where).

``q`` is a number (the answer is a float) or an array-like of them of any
shape (a float64 NumPy array of the answers, of the same shape), as
``numpy.quantile`` takes q. An empty stream answers NaN. Raises ValueError
for a q outside [0, 1] or NaN, TypeError for a q that is not a real number.
)doc")
      .def(
          "query_many",
          [](PyStream& p, py::handle qs) { return Query(p, qs, /*allowScalar=*/false); },
          py::arg("qs"), R"doc(
``query`` of an array-like of q: always a float64 NumPy array of the
answers, of the shape of ``qs``. Raises ValueError for a single number, and
for any q outside [0, 1] or NaN.
)doc")
      .def("query_ranks", &QueryRanks, py::arg("q"), R"doc(
The answer of ``query(q)`` with the ranks it is guaranteed to stand at:
``(value, min_rank, max_rank)``, ranks counted from 1 among the values sorted
ascending, so that ``value`` is the value of some rank in
``min_rank..max_rank``. Both equal k = max(1, ceil(q * n)) where the answer is
exact. An empty stream gives ``(nan, 0, 0)``. For an array-like of q, a
tuple of three arrays of its shape (float64 values, int64 ranks). Same
errors as ``query``.
)doc")
      .def(
          "rank", [](PyStream& p, py::handle v) { return Ranks(p, v, /*fraction=*/true); },
          py::arg("value"), R"doc(
The estimated fraction of the values that are at or below ``value``, in
[0, 1]: ``count_at_or_below(value) / count``, as an empirical distribution
function reads it. NaN for an empty stream. Exact while the stream holds
every value. ``value`` is a number (a float answer) or an array-like of any
shape (an array of the same shape). Raises ValueError for NaN, which has no
rank.
)doc")
      .def(
          "count_at_or_below",
          [](PyStream& p, py::handle v) { return Ranks(p, v, /*fraction=*/false); },
          py::arg("value"), R"doc(
The estimated number of values at or below ``value`` (a float: merged
widths need not be whole); 0 for an empty stream. Exact while the stream
holds every value; otherwise off by at most about half the bound at that
rank. Shapes and errors as for ``rank``.
)doc")
      .def_property_readonly(
          "count", &CountOf,
          "How many values the stream stands for (inserted and merged), as ``len(s)``.")
      .def("__len__", &CountOf)
      .def_property_readonly(
          "max", [](PyStream& p) { return Extreme(p, 1); },
          "The largest value inserted or merged (always kept exactly); NaN for an empty stream.")
      .def_property_readonly(
          "min", [](PyStream& p) { return Extreme(p, 0); }, R"doc(
The smallest value the stream keeps; NaN for an empty stream. It is the
smallest value inserted or merged for a low-biased stream and while the
stream holds every value. A high-biased or targeted stream may fold the
smallest values into the entry above them, whose value is then the answer:
``query_ranks(0)`` gives the ranks it stands at (1 when it is the minimum).
)doc")
      .def_property_readonly(
          "bound",
          [](PyStream& p) {
            Lock lock(p);
            return p.stream.Bound();
          },
          "The error bound the stream was built with, as a quantile.Bound.")
      .def_property_readonly(
          "headroom",
          [](PyStream& p) {
            Lock lock(p);
            return p.stream.Options().Headroom;
          },
          R"doc(
The headroom the stream was built with (1: none; see ``quantile.low_biased``):
it compresses under its bound divided by this, while ``bound`` is the one
it promises. Kept by copies, pickles, ``to_bytes``/``from_bytes``, ``merge``
and ``reset``; a combination takes the first stream's.
)doc")
      .def_property_readonly(
          "batch",
          [](PyStream& p) {
            Lock lock(p);
            return BatchName(p.stream.Options().Batch);
          },
          R"doc(
How the stream batches the values it is given, as it was built with:
``"growing"`` or ``"fixed"`` (see ``quantile.low_biased``). Kept by copies,
pickles, ``to_bytes``/``from_bytes``, ``merge`` and ``reset``; a combination
has its first stream's. Not part of the bound: streams of either batch merge
and combine.
)doc")
      .def("samples", &Samples, R"doc(
The summary's entries as a NumPy structured array with float64 fields
``value``, ``width`` (values the entry stands for) and ``delta`` (its rank
uncertainty), ascending by value. Before 500 values these are the values
themselves, each of width 1. Merges pending values into the summary first,
as the library's Samples() does.
)doc")
      .def("merge", &Merge, py::arg("other"), R"doc(
Makes this stream stand for everything it and ``other`` hold, as
``quantile.combine([self, other])`` does; ``other`` is unchanged (merging a
stream into itself doubles every count), and this stream keeps its
``batch``. Both must have been built with the same bound (``bound`` equal),
otherwise ValueError is raised and nothing changes. The merged stream keeps the bound, however many merges built it.
)doc")
      .def(
          "reset",
          [](PyStream& p) {
            Lock lock(p);
            p.stream.Reset();
          },
          "Forgets every value; keeps the bound. Answers are exact again afterwards.")
      .def(
          "shrink_to_fit",
          [](PyStream& p) {
            Lock lock(p);
            p.stream.ShrinkToFit();
          },
          "Releases storage kept for the next flush: an idle stream holds only its entries.")
      .def("to_bytes", &ToPyBytes, R"doc(
The stream's whole state as bytes (the library's versioned format): restore it
with ``Stream.from_bytes`` in any process, on any machine, bit for bit.
)doc")
      .def_static("from_bytes", &FromBytes, py::arg("data"), R"doc(
The stream whose state ``data`` (bytes, bytearray or memoryview) holds, as made
by ``to_bytes``. Raises ValueError with the reason when ``data`` is not a valid
serialized stream, TypeError when it is not bytes-like.
)doc")
      .def("__eq__",
           [](PyStream& a, py::handle b) -> py::object {
             if (!py::isinstance<PyStream>(b)) {
               // NotImplemented lets Python try the other operand and then fall back to identity,
               // so comparing a stream with 3 gives False, not an error. The object is borrowed
               // from the interpreter, hence reinterpret_borrow, which adds the reference that the
               // return value needs.
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
             return py::bool_(Equal(a, b.cast<PyStream&>()));
           })
      .def("__copy__",
           [](PyStream& p) {
             Lock lock(p);
             // The copy is constructed before the lock's destructor runs, so it is taken from a
             // state no other method is changing.
             return PyStream(p);
           })
      .def(
          "__deepcopy__",
          [](PyStream& p, py::handle) {
            // The memo is accepted because copy.deepcopy passes one, and it goes unused: the copy
            // is made exactly as in __copy__.
            Lock lock(p);
            return PyStream(p);
          },
          py::arg("memo"))
      .def(py::pickle([](PyStream& p) { return py::make_tuple(ToPyBytes(p)); },
                      [](const py::tuple& t) {
                        // The state is a tuple of one bytes object, as the function above makes
                        // it. A pickle can carry a tuple of another length, so the size is checked
                        // before t[0] is read; the bytes themselves are then checked by FromBytes.
                        if (t.size() != 1) throw py::value_error("bad pickled quantile.Stream");
                        return FromBytes(t[0]);
                      }))
      .def("__repr__", &Repr);
  // Equal by value, and mutable: not hashable.
  stream.attr("__hash__") = py::none();
}

}  // namespace quantile_python
