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
      "query quantiles; merge streams and move them between processes as bytes.";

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
``quantile.high_biased``. Until 500 values have been inserted (and nothing has
been merged) answers are exact order statistics; after that the summary keeps
each answer's rank within the bound it was built with (see ``bound``).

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
          [](PyStream& p, py::handle q) {
            double qd = ToDouble(q, "q");
            CheckQuantile(qd);
            Lock lock(p);
            return p.stream.Query(qd);
          },
          py::arg("q"), R"doc(
The estimated q-quantile (0 <= q <= 1) of everything inserted and merged.
Returns 0.0 for an empty stream (check ``count``). Raises ValueError for q
outside [0, 1] or NaN.
)doc")
      .def(
          "query_many",
          [](PyStream& p, py::handle qs) {
            auto arr = ToDoubles(qs, "qs");
            std::span<const double> span(arr.data(), static_cast<size_t>(arr.size()));
            for (double q : span) CheckQuantile(q);
            std::vector<double> answers;
            {
              Lock lock(p);
              answers = p.stream.QueryMany(span);
            }
            py::array_t<double> out(static_cast<py::ssize_t>(answers.size()));
            if (!answers.empty()) {
              std::memcpy(out.mutable_data(), answers.data(), answers.size() * sizeof(double));
            }
            return out;
          },
          py::arg("qs"), R"doc(
The answers of ``query`` for each q of a 1-D array-like, as a float64 NumPy
array in the same order, equal bit for bit to calling ``query`` for each.
Raises ValueError when any q lies outside [0, 1] or is NaN.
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
Merges everything ``other`` holds into this stream; ``other`` is unchanged.
Both must have been built with the same bound (``bound`` equal), otherwise
ValueError is raised and nothing changes. Merged summaries keep exact counts
but their answers may stray up to about twice the bound (see docs/guide.md).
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
