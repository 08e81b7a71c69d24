// What the parts of the extension module quantile._quantile share: the
// Python-side stream with its lock, and the conversions of Python arguments.
//
//   bound.cc      quantile.Bound
//   stream.cc     quantile.Stream
//   functions.cc  the module's functions: the constructors, the default rule,
//                 combine
//   convert.cc    Python values to C++ values and back, every check on them
//   module.cc     the module itself
//
// Every argument from Python is checked (convert.cc) before it reaches the
// library, so bad input raises TypeError or ValueError instead of taking one
// of the library's silent fallbacks (a NaN epsilon taken as 0, a q clamped
// into [0, 1]). A stream's own operations are the library's, bit for bit.

#ifndef QUANTILE_PYTHON_BINDING_H_
#define QUANTILE_PYTHON_BINDING_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quantile/stream.h"

namespace quantile_python {

namespace py = pybind11;

// A stream and the mutex that guards it. insert_many releases the GIL while
// the library inserts, so every method holds the mutex while it touches the
// stream.
struct PyStream {
  explicit PyStream(quantile::Stream s) : stream(std::move(s)) {}
  PyStream(const PyStream& other) : stream(other.stream) {}

  quantile::Stream stream;
  std::mutex mu;
};

// Holds p.mu for the lifetime of the guard. Called with the GIL held; when
// the mutex is taken (another thread is inside insert_many without the GIL),
// waits for it with the GIL released, so that thread can take the GIL back.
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

// --- Conversions (convert.cc) -------------------------------------------------

// The name of obj's type, for messages.
std::string TypeName(py::handle obj);

// repr() of a Python float: the shortest text that reads back exactly.
std::string FormatDouble(double v);

// A Python real number (float, int, NumPy scalar, anything with __float__;
// not bool) as a double, or TypeError naming `what`.
double ToDouble(py::handle obj, const char* what);

// The arguments of a query or a rank: one number or an array-like of any
// shape, flattened in C order, each number checked by the caller. Answers
// are Python numbers for one number (`scalar`) and NumPy arrays of `shape`
// otherwise, as NumPy's functions answer.
struct Numbers {
  std::vector<double> values;
  std::vector<py::ssize_t> shape;
  bool scalar = false;
};

// `what` names the argument in messages ("q", "value"). With allowScalar
// false a single number is refused with ValueError (query_many).
Numbers ToNumbers(py::handle obj, const char* what, bool allowScalar = true);

// ValueError unless every number of qs is a quantile: in [0, 1], not NaN.
void CheckQuantiles(const Numbers& qs);

// An array of `shape` holding `values` (one per element, in C order).
template <typename T>
py::array_t<T> ToArray(const std::vector<T>& values, const std::vector<py::ssize_t>& shape) {
  py::array_t<T> out(shape);
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// Reads the values that insert_many takes (the rules are in its docstring,
// stream.cc) and hands them to `insert` in order, in slices: one slice
// without a copy for a C-contiguous float64 array, converted ones for other
// array-likes and pandas objects, and slices of a bounded size for any other
// iterable, so that a generator of any length costs bounded memory.
// `insert` is called with the GIL held. Bad input raises TypeError: before
// any slice for arrays and pandas objects; for an iterator at the item that
// cannot be read, after the values before it were handed over.
void ForEachSlice(py::handle values, const std::function<void(std::span<const double>)>& insert);

// Bytes from a bytes, bytearray or memoryview (any contiguous buffer), or
// TypeError.
std::string ToBytes(py::handle obj);

// The options of a stream from the keywords `batch`: the string "growing"
// (kGrowing) or "fixed" (kFixed), anything else, of any type, raising
// ValueError naming the argument and both values; and `headroom`: a real
// number in [1, quantile::kMaxHeadroom], else ValueError (TypeError for a
// non-number).
quantile::StreamOptions ToStreamOptions(py::handle batch, py::handle headroom);

// The name `batch` takes for a stream's batch: "growing" or "fixed".
const char* BatchName(quantile::Batch batch);

// --- The module's parts, each adding its names to m ----------------------------

void AddBound(py::module_& m);      // bound.cc
void AddStream(py::module_& m);     // stream.cc
void AddFunctions(py::module_& m);  // functions.cc

}  // namespace quantile_python

#endif  // QUANTILE_PYTHON_BINDING_H_
