// The Python extension module quantile._quantile: quantile::Stream for
// Python, re-exported by the package quantile (python/quantile/__init__.py).
//
// Every argument from Python is checked here before it reaches the library,
// so bad input raises TypeError or ValueError instead of taking one of the
// library's silent fallbacks (a NaN epsilon taken as 0, a q clamped into
// [0, 1]). A stream's own operations are the library's, bit for bit.
//
// Threads: insert_many releases the GIL while the library inserts, so each
// stream carries a mutex that every method holds while it touches the
// stream. A method that finds the mutex taken releases the GIL before it
// waits, so a thread inserting without the GIL can always take it back.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quantile/bound.h"
#include "quantile/combine.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"

namespace py = pybind11;

namespace {

// A stream and the mutex that guards it.
struct PyStream {
  explicit PyStream(quantile::Stream s) : stream(std::move(s)) {}
  PyStream(const PyStream& other) : stream(other.stream) {}

  quantile::Stream stream;
  std::mutex mu;
};

// Holds p->mu for the lifetime of the guard. Called with the GIL held; when
// the mutex is taken (another thread is inside insert_many without the GIL),
// waits for it with the GIL released.
class Lock {
 public:
  explicit Lock(PyStream& p) : lock_(p.mu, std::try_to_lock) {
    if (!lock_.owns_lock()) {
      py::gil_scoped_release release;
      lock_.lock();
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds the mutexes of two distinct streams, taken together so that two
// threads merging a into b and b into a cannot deadlock.
class Lock2 {
 public:
  Lock2(PyStream& a, PyStream& b) : a_(a.mu, std::defer_lock), b_(b.mu, std::defer_lock) {
    // std::try_lock returns -1 when it took both, and otherwise holds neither.
    if (std::try_lock(a_, b_) == -1) return;
    py::gil_scoped_release release;
    std::lock(a_, b_);
  }

 private:
  std::unique_lock<std::mutex> a_;
  std::unique_lock<std::mutex> b_;
};

std::string FormatDouble(double v) {
  // repr() of a Python float: the shortest text that reads back exactly.
  return py::repr(py::float_(v)).cast<std::string>();
}

const char* KindName(quantile::BoundKind kind) {
  switch (kind) {
    case quantile::BoundKind::kLowBiased:
      return "low_biased";
    case quantile::BoundKind::kHighBiased:
      return "high_biased";
    case quantile::BoundKind::kTargeted:
      return "targeted";
  }
  return "unknown";
}

std::string TargetsText(const std::map<double, double>& targets) {
  std::string out = "{";
  bool first = true;
  for (const auto& [q, e] : targets) {
    if (!first) out += ", ";
    first = false;
    out += FormatDouble(q) + ": " + FormatDouble(e);
  }
  return out + "}";
}

std::string BoundText(const quantile::BoundParameters& b) {
  if (b.Kind == quantile::BoundKind::kTargeted) {
    return std::string("targeted(") + TargetsText(b.Targets) + ")";
  }
  return std::string(KindName(b.Kind)) + "(" + FormatDouble(b.Epsilon) + ")";
}

// A Python number as a double, or TypeError naming the argument.
double ToDouble(py::handle obj, const char* what) {
  if (PyBool_Check(obj.ptr()) || !(PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr()) ||
                                   PyObject_HasAttrString(obj.ptr(), "__float__"))) {
    throw py::type_error(std::string(what) + " must be a real number, not " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

double CheckEpsilon(py::handle obj) {
  double eps = ToDouble(obj, "epsilon");
  if (!(eps >= 0 && eps < 1)) {
    throw py::value_error("epsilon must be in [0, 1), got " + FormatDouble(eps));
  }
  return eps;
}

void CheckQuantile(double q) {
  if (!(q >= 0 && q <= 1)) {
    throw py::value_error("quantile must be in [0, 1], got " + FormatDouble(q));
  }
}

// A 1-D float64 C-contiguous array holding `values`: the same array, without
// a copy, when it already is one; otherwise NumPy's conversion. Strings,
// complex numbers, dates and other non-real dtypes are refused rather than
// parsed or truncated.
py::array_t<double, py::array::c_style> ToDoubles(py::handle values, const char* what) {
  py::module_ np = py::module_::import("numpy");
  if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()) ||
      PyByteArray_Check(values.ptr())) {
    throw py::type_error(std::string(what) + " must be an array-like of real numbers, not " +
                         std::string(py::str(py::type::handle_of(values).attr("__name__"))));
  }
  py::object arr = np.attr("asarray")(values);
  std::string kind = py::str(arr.attr("dtype").attr("kind"));
  if (kind != "f" && kind != "i" && kind != "u" && kind != "b" && kind != "O") {
    throw py::type_error(std::string(what) + " must hold real numbers, not dtype " +
                         std::string(py::str(arr.attr("dtype"))));
  }
  int ndim = arr.attr("ndim").cast<int>();
  if (ndim != 1) {
    throw py::value_error(std::string(what) + " must be 1-dimensional, got " +
                          std::to_string(ndim) + " dimensions");
  }
  py::object dense;
  try {
    dense = np.attr("ascontiguousarray")(arr, py::arg("dtype") = np.attr("float64"));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) {
      throw py::type_error(std::string(what) + " must hold real numbers: " + e.what());
    }
    throw;
  }
  return py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(dense);
}

// The quantiles a query asks for, each checked to lie in [0, 1]: one number
// (`scalar`: answered with Python numbers) or a 1-D array-like of them
// (answered with NumPy arrays of the same length), as numpy.quantile takes q.
struct Quantiles {
  std::vector<double> qs;
  bool scalar;
};

Quantiles ToQuantiles(py::handle obj, bool allow_scalar) {
  Quantiles out;
  // Python's own numbers skip NumPy: a loop of scalar queries stays cheap.
  out.scalar = PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr()) ||
               py::module_::import("numpy").attr("ndim")(obj).cast<int>() == 0;
  if (out.scalar && allow_scalar) {
    out.qs.push_back(ToDouble(obj, "q"));
  } else {
    auto arr = ToDoubles(obj, "qs");
    out.qs.assign(arr.data(), arr.data() + arr.size());
  }
  for (double q : out.qs) CheckQuantile(q);
  return out;
}

// The nearest-rank answer and its guaranteed ranks for each q, in order,
// taken under the stream's lock.
std::vector<quantile::Estimate> Estimates(PyStream& p, const std::vector<double>& qs) {
  std::vector<quantile::Estimate> out;
  out.reserve(qs.size());
  Lock lock(p);
  for (double q : qs) out.push_back(p.stream.QueryWithRanks(q));
  return out;
}

// One field of each estimate as a 1-D NumPy array.
template <typename T, typename Field>
py::array_t<T> Column(const std::vector<quantile::Estimate>& estimates, Field field) {
  py::array_t<T> out(static_cast<py::ssize_t>(estimates.size()));
  T* data = out.mutable_data();
  for (const quantile::Estimate& e : estimates) *data++ = e.*field;
  return out;
}

py::object QueryValues(PyStream& p, py::handle q, bool allow_scalar) {
  Quantiles args = ToQuantiles(q, allow_scalar);
  std::vector<quantile::Estimate> estimates = Estimates(p, args.qs);
  if (args.scalar && allow_scalar) return py::float_(estimates[0].Value);
  return Column<double>(estimates, &quantile::Estimate::Value);
}

py::tuple QueryRanks(PyStream& p, py::handle q) {
  Quantiles args = ToQuantiles(q, /*allow_scalar=*/true);
  std::vector<quantile::Estimate> estimates = Estimates(p, args.qs);
  if (args.scalar) {
    const quantile::Estimate& e = estimates[0];
    return py::make_tuple(py::float_(e.Value), py::int_(e.MinRank), py::int_(e.MaxRank));
  }
  return py::make_tuple(Column<double>(estimates, &quantile::Estimate::Value),
                        Column<std::int64_t>(estimates, &quantile::Estimate::MinRank),
                        Column<std::int64_t>(estimates, &quantile::Estimate::MaxRank));
}

// Bytes from a bytes, bytearray or memoryview (any contiguous buffer).
std::string ToBytes(py::handle obj) {
  if (PyBytes_Check(obj.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj.ptr(), &data, &size) != 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
  }
  if (!PyObject_CheckBuffer(obj.ptr())) {
    throw py::type_error("expected bytes, bytearray or memoryview, not " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
    throw py::error_already_set();
  }
  std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return out;
}

PyStream FromBytes(py::handle obj) {
  std::string bytes = ToBytes(obj);
  std::string why;
  std::optional<quantile::Stream> s = quantile::Deserialize(bytes, &why);
  if (!s) throw py::value_error("invalid serialized quantile stream: " + why);
  return PyStream(std::move(*s));
}

py::bytes ToPyBytes(PyStream& p) {
  std::string bytes;
  {
    Lock lock(p);
    bytes = quantile::Serialize(p.stream);
  }
  return py::bytes(bytes);
}

// Reads an LEB128 varint at *pos of the serialized form (docs/format.md).
uint64_t ReadVarint(std::string_view b, size_t* pos) {
  uint64_t v = 0;
  for (int shift = 0; *pos < b.size() && shift < 64; shift += 7) {
    auto byte = static_cast<unsigned char>(b[(*pos)++]);
    v |= uint64_t{byte & 0x7fu} << shift;
    if (!(byte & 0x80)) break;
  }
  return v;
}

// The number of summary entries, read from the serialized form's header
// (format version 1: magic, version, kind, flags, bound, total, entry count),
// because the library offers no way to read it that leaves the stream as it
// is (Samples() flushes the pending values first).
uint64_t EntryCount(const quantile::Stream& s) {
  std::string b = quantile::Serialize(s);
  size_t pos = 7;
  if (b.size() < pos) return 0;
  if (static_cast<unsigned char>(b[5]) == 2) {
    pos += 16 * ReadVarint(b, &pos);
  } else {
    pos += 8;
  }
  pos += 8;  // the total of widths
  return ReadVarint(b, &pos);
}

// quantile.combine. Each stream is copied under its own lock, one at a time,
// so no two locks are ever held together (a stream listed twice is copied
// twice and counts twice), and the library combines the copies with the GIL
// released: the callers' streams are neither changed nor held meanwhile.
PyStream CombineStreams(py::handle streams, std::optional<double> sizeLimit) {
  // None keeps the bound; a limit must be a number of at least 1.
  if (sizeLimit && !(*sizeLimit >= 1)) {
    throw py::value_error("size_limit must be None or a number of at least 1, not " +
                          std::to_string(*sizeLimit));
  }
  py::iterator items;
  try {
    items = py::iter(streams);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    throw py::type_error("combine() takes an iterable of quantile.Stream, not " +
                         std::string(py::str(py::type::handle_of(streams).attr("__name__"))));
  }
  std::vector<quantile::Stream> copies;
  for (py::handle item : items) {
    if (!py::isinstance<PyStream>(item)) {
      throw py::type_error("combine() takes quantile.Stream objects; item " +
                           std::to_string(copies.size()) + " is " +
                           std::string(py::str(py::type::handle_of(item).attr("__name__"))));
    }
    PyStream& p = item.cast<PyStream&>();
    Lock lock(p);
    copies.push_back(p.stream);
  }
  if (copies.empty()) throw py::value_error("combine() needs at least one stream, got none");
  const quantile::BoundParameters bound = copies[0].Bound();
  for (size_t i = 1; i < copies.size(); ++i) {
    if (copies[i].Bound() != bound) {
      throw py::value_error("cannot combine streams with different bounds: stream 0 is " +
                            BoundText(bound) + ", stream " + std::to_string(i) + " is " +
                            BoundText(copies[i].Bound()));
    }
  }
  std::vector<quantile::Stream*> pointers;
  pointers.reserve(copies.size());
  for (quantile::Stream& c : copies) pointers.push_back(&c);
  std::optional<quantile::Stream> out;
  {
    py::gil_scoped_release release;
    out = quantile::Combine(pointers, quantile::CombineOptions{sizeLimit.value_or(0)});
  }
  // Combine refuses only what was checked above: no streams, or two bounds.
  if (!out) throw py::value_error("cannot combine these streams");
  return PyStream(std::move(*out));
}

std::map<double, double> ToTargets(py::handle obj) {
  if (!PyDict_Check(obj.ptr()) &&
      !py::isinstance(obj, py::module_::import("collections.abc").attr("Mapping"))) {
    throw py::type_error(
        "targets must be a mapping from quantile to allowed rank error, e.g. "
        "{0.5: 0.05, 0.99: 0.001}, not " +
        std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  std::map<double, double> targets;
  for (py::handle item : py::reinterpret_borrow<py::object>(obj).attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    double q = ToDouble(kv[0], "a target quantile");
    double e = ToDouble(kv[1], "a target error");
    if (!(q > 0 && q < 1)) {
      throw py::value_error("a target quantile must lie strictly between 0 and 1, got " +
                            FormatDouble(q));
    }
    if (!(e >= 0 && e < 1)) {
      throw py::value_error("the error allowed at quantile " + FormatDouble(q) +
                            " must be in [0, 1), got " + FormatDouble(e));
    }
    if (!targets.emplace(q, e).second) {
      throw py::value_error("quantile " + FormatDouble(q) + " is listed twice");
    }
  }
  return targets;
}

py::object BoundTargets(const quantile::BoundParameters& b) {
  py::dict d;
  for (const auto& [q, e] : b.Targets) d[py::float_(q)] = py::float_(e);
  return d;
}

}  // namespace

PYBIND11_MODULE(_quantile, m) {
  m.doc() =
      "Streaming quantile estimation in bounded memory (the C++ library quantile).\n\n"
      "Build a Stream with targeted(), low_biased() or high_biased(), insert values,\n"
      "query quantiles; combine streams and move them between processes as bytes.";

  py::class_<quantile::BoundParameters>(m, "Bound", R"doc(
The error bound a stream was built with (read-only), as ``Stream.bound``.

``kind`` is ``"low_biased"``, ``"high_biased"`` or ``"targeted"``; ``epsilon``
the biased kinds' epsilon (0 for targeted); ``targets`` the targeted table
(quantile -> allowed rank error; empty for the biased kinds). Two streams can
be merged when their bounds are equal.
)doc")
      .def_property_readonly("kind",
                             [](const quantile::BoundParameters& b) { return KindName(b.Kind); })
      .def_property_readonly("epsilon",
                             [](const quantile::BoundParameters& b) { return b.Epsilon; })
      .def_property_readonly("targets", &BoundTargets)
      .def("__eq__",
           [](const quantile::BoundParameters& a, py::object b) -> py::object {
             if (!py::isinstance<quantile::BoundParameters>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const quantile::BoundParameters&>());
           })
      .def("__hash__",
           [](const quantile::BoundParameters& b) {
             py::list items;
             for (const auto& [q, e] : b.Targets) items.append(py::make_tuple(q, e));
             return py::hash(py::make_tuple(static_cast<int>(b.Kind), b.Epsilon, py::tuple(items)));
           })
      .def("__repr__", [](const quantile::BoundParameters& b) {
        return "quantile.Bound(" + BoundText(b) + ")";
      });

  py::class_<PyStream>(m, "Stream", R"doc(
A summary of a stream of floats that answers quantile queries in bounded memory.

Build one with ``quantile.targeted``, ``quantile.low_biased`` or
``quantile.high_biased``. Queries answer by the nearest rank (numpy's
``method="inverted_cdf"``). Until 500 values have been inserted or merged in,
the stream holds every value and answers exactly; after that each answer's
rank stays within the bound it was built with (see ``bound``), through any
number of merges, and ``query_ranks`` reports the ranks it may stand at.

A stream pickles and copies (through ``to_bytes``/``from_bytes``, bit for bit),
so it can be sent to other processes, e.g. Dask workers. One stream may be used
from several threads; its methods take turns.
)doc")
      .def(
          "insert",
          [](PyStream& p, py::handle x) {
            double v = ToDouble(x, "value");
            Lock lock(p);
            p.stream.Insert(v);
          },
          py::arg("x"),
          "Adds the value x (a real number). A NaN is skipped: it is neither stored nor counted.")
      .def(
          "insert_many",
          [](PyStream& p, py::handle values) {
            auto arr = ToDoubles(values, "values");
            std::span<const double> span(arr.data(), static_cast<size_t>(arr.size()));
            Lock lock(p);
            py::gil_scoped_release release;
            p.stream.InsertMany(span);
          },
          py::arg("values"), R"doc(
Adds every value of a 1-D array-like of real numbers, in order: the same
result, bit for bit, as calling ``insert`` on each. NaNs are skipped. A
C-contiguous float64 NumPy array is read in place, without a copy; other
inputs are converted to one first. The GIL is released while the values are
inserted, so other Python threads run meanwhile. None in an object array is
taken as NaN (NumPy's conversion), so it is skipped too.

Raises TypeError for input that does not hold real numbers (strings, complex
numbers, dates) and ValueError for an array that is not 1-dimensional.
)doc")
      .def(
          "query",
          [](PyStream& p, py::handle q) { return QueryValues(p, q, /*allow_scalar=*/true); },
          py::arg("q"), R"doc(
The nearest-rank q-quantile of everything inserted and merged: the value of
rank k = max(1, ceil(q * n)) among the n values sorted ascending (numpy's
``method="inverted_cdf"``, SQL's ``percentile_disc``). Exact while the stream
holds every value; otherwise a value whose rank lies within about the bound
at k (``query_ranks`` tells where).

``q`` is a number (the answer is a float) or a 1-D array-like of them (a
float64 NumPy array of the answers in the same order). An empty stream
answers NaN. Raises ValueError for a q outside [0, 1] or NaN, TypeError for a
q that is not a real number.
)doc")
      .def(
          "query_many",
          [](PyStream& p, py::handle qs) { return QueryValues(p, qs, /*allow_scalar=*/false); },
          py::arg("qs"), R"doc(
``query`` of a 1-D array-like of q: the float64 NumPy array of the answers,
in the same order. Raises ValueError when any q lies outside [0, 1] or is
NaN, or when ``qs`` is not 1-dimensional.
)doc")
      .def("query_ranks", &QueryRanks, py::arg("q"), R"doc(
The answer of ``query(q)`` with the ranks it is guaranteed to stand at:
``(value, min_rank, max_rank)``, ranks counted from 1 among the values sorted
ascending, so that ``value`` is the value of some rank in
``min_rank..max_rank``. Both equal k = max(1, ceil(q * n)) where the answer is
exact. An empty stream gives ``(nan, 0, 0)``. For a 1-D array-like of q, a
tuple of three arrays (float64 values, int64 ranks) in the order of q. Same
errors as ``query``.
)doc")
      .def(
          "rank",
          [](PyStream& p, py::handle v) {
            double vd = ToDouble(v, "value");
            if (std::isnan(vd)) throw py::value_error("value must not be NaN: NaN has no rank");
            Lock lock(p);
            return p.stream.Rank(vd);
          },
          py::arg("value"), R"doc(
The estimated number of values at or below ``value`` (a float: merged
widths need not be whole). Exact before the first 500 values. Raises
ValueError for NaN.
)doc")
      .def_property_readonly(
          "count",
          [](PyStream& p) {
            Lock lock(p);
            return p.stream.Count();
          },
          "How many values the stream stands for (inserted and merged).")
      .def_property_readonly(
          "bound",
          [](PyStream& p) {
            Lock lock(p);
            return p.stream.Bound();
          },
          "The error bound the stream was built with, as a quantile.Bound.")
      .def(
          "samples",
          [](PyStream& p) {
            quantile::Samples samples;
            {
              Lock lock(p);
              samples = p.stream.Samples();
            }
            py::module_ np = py::module_::import("numpy");
            py::list fields;
            for (const char* name : {"value", "width", "delta"}) {
              fields.append(py::make_tuple(name, "<f8"));
            }
            py::dtype dtype(np.attr("dtype")(fields));
            py::array out(dtype, {static_cast<py::ssize_t>(samples.size())}, {});
            static_assert(sizeof(quantile::Sample) == 3 * sizeof(double));
            if (!samples.empty()) {
              std::memcpy(out.mutable_data(), samples.data(),
                          samples.size() * sizeof(quantile::Sample));
            }
            return out;
          },
          R"doc(
The summary's entries as a NumPy structured array with float64 fields
``value``, ``width`` (values the entry stands for) and ``delta`` (its rank
uncertainty), ascending by value. Before 500 values these are the values
themselves, each of width 1. Merges pending values into the summary first,
as the library's Samples() does.
)doc")
      .def(
          "merge",
          [](PyStream& self, PyStream& other) {
            bool ok;
            std::string why;
            if (&self == &other) {
              Lock lock(self);
              ok = self.stream.Merge(other.stream);
              if (!ok) why = BoundText(self.stream.Bound());
            } else {
              Lock2 lock(self, other);
              ok = self.stream.Merge(other.stream);
              if (!ok) {
                why = "this stream is " + BoundText(self.stream.Bound()) + ", the other " +
                      BoundText(other.stream.Bound());
              }
            }
            if (!ok) throw py::value_error("cannot merge streams with different bounds: " + why);
          },
          py::arg("other"), R"doc(
Makes this stream stand for everything it and ``other`` hold, as
``quantile.combine([self, other])`` does; ``other`` is unchanged (merging a
stream into itself doubles every count). Both must have been built with the
same bound (``bound`` equal), otherwise ValueError is raised and nothing
changes. The merged stream keeps the bound, however many merges built it.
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
      .def("__copy__",
           [](PyStream& p) {
             Lock lock(p);
             return PyStream(p);
           })
      .def(
          "__deepcopy__",
          [](PyStream& p, py::handle) {
            Lock lock(p);
            return PyStream(p);
          },
          py::arg("memo"))
      .def(py::pickle([](PyStream& p) { return py::make_tuple(ToPyBytes(p)); },
                      [](py::tuple t) {
                        if (t.size() != 1) throw py::value_error("bad pickled quantile.Stream");
                        return FromBytes(t[0]);
                      }))
      .def("__repr__", [](PyStream& p) {
        Lock lock(p);
        std::ostringstream out;
        out << "<quantile.Stream " << BoundText(p.stream.Bound()) << " count=" << p.stream.Count()
            << " entries=" << EntryCount(p.stream) << ">";
        return out.str();
      });

  m.def("combine", &CombineStreams, py::arg("streams"), py::arg("size_limit") = py::none(), R"doc(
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

Raises ValueError when ``streams`` is empty, their bounds differ or
``size_limit`` is below 1, TypeError when an item is not a Stream.
)doc");
  m.def(
      "low_biased",
      [](py::handle epsilon) { return PyStream(quantile::NewLowBiased(CheckEpsilon(epsilon))); },
      py::arg("epsilon"), R"doc(
A stream whose rank error grows with the rank from the low end: the answer for
q over n values is within about epsilon * q * n ranks. Most exact for small
quantiles. epsilon in [0, 1); 0 keeps every value. Typical: 0.01 to 0.0001.
)doc");
  m.def(
      "high_biased",
      [](py::handle epsilon) { return PyStream(quantile::NewHighBiased(CheckEpsilon(epsilon))); },
      py::arg("epsilon"), R"doc(
The mirror image of low_biased: the answer for q is within about
epsilon * (1 - q) * n ranks, most exact for tail quantiles (p99, p99.9), except
below q of about 2 * epsilon, where it may be off by up to 2 * epsilon * n.
epsilon in [0, 1); 0 keeps every value.
)doc");
  m.def(
      "targeted",
      [](py::handle targets) { return PyStream(quantile::NewTargeted(ToTargets(targets))); },
      py::arg("targets"), R"doc(
A stream tight at chosen quantiles: ``targets`` maps each quantile (strictly
between 0 and 1) to the rank error allowed there as a fraction of the stream
length, e.g. ``{0.5: 0.05, 0.99: 0.001}``: the median within 5% of n ranks,
p99 within 0.1%. Nothing is promised at quantiles outside the table.
)doc");
}
