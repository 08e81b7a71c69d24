// Python values to C++ values: every check of what the module is given.

#include <Python.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python/src/binding.h"

namespace quantile_python {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How many values of an iterator are read before they are inserted: 512 KB
// of doubles, so that a generator of any length costs bounded memory.
constexpr std::size_t kSliceLength = std::size_t{1} << 16;

py::module_ NumPy() { return py::module_::import("numpy"); }

// The pandas module when the caller has imported it (it is never imported
// here: a stream of NumPy arrays should not pay for it), else None.
py::object LoadedPandas() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("pandas")) return py::none();
  return modules["pandas"];
}

bool IsText(py::handle obj) {
  return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr());
}

// One item of an object array or an iterator as a double: a real number as
// float() reads it (bool and int included, strings and complex numbers not),
// and None, NaN and pandas' NA as NaN, which the stream skips. False when
// the item is not a real number.
bool ItemToDouble(py::handle item, double* out) {
  if (PyFloat_Check(item.ptr())) {
    *out = PyFloat_AS_DOUBLE(item.ptr());
    return true;
  }
  if (item.is_none()) {
    *out = kNaN;
    return true;
  }
  if (!IsText(item) && !PyComplex_Check(item.ptr())) {
    double v = PyFloat_AsDouble(item.ptr());
    if (!(v == -1.0 && PyErr_Occurred())) {
      *out = v;
      return true;
    }
    // An int too large for a double keeps Python's OverflowError.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
  }
  py::object pandas = LoadedPandas();
  if (!pandas.is_none() && item.is(pandas.attr("NA"))) {
    *out = kNaN;
    return true;
  }
  return false;
}

[[noreturn]] void ThrowBadItem(const char* what, std::size_t index, py::handle item) {
  throw py::type_error(std::string(what) + " must hold real numbers: item " +
                       std::to_string(index) + " is " + TypeName(item));
}

// A C-contiguous float64 array of any shape holding `arr`'s numbers: `arr`
// itself, without a copy, when it is one. Real dtypes go through NumPy's
// conversion; object arrays item by item (ItemToDouble), which names the
// first item that is not a number; other dtypes (strings, complex numbers,
// dates) are refused rather than parsed or truncated.
py::array_t<double, py::array::c_style> ToFloat64(py::object arr, const char* what) {
  py::dtype dtype = arr.attr("dtype");
  const char kind = dtype.kind();
  if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
    // asarray rather than ascontiguousarray, which makes a 0-d array 1-d.
    return py::reinterpret_steal<py::array_t<double, py::array::c_style>>(
        NumPy()
            .attr("asarray")(arr, py::arg("dtype") = "float64", py::arg("order") = "C")
            .release());
  }
  if (kind != 'O') {
    throw py::type_error(std::string(what) + " must hold real numbers, not dtype " +
                         std::string(py::str(dtype)));
  }
  py::array objects = NumPy().attr("asarray")(arr, py::arg("order") = "C");
  py::array_t<double, py::array::c_style> out(
      std::vector<py::ssize_t>(objects.shape(), objects.shape() + objects.ndim()));
  const auto* items = static_cast<PyObject* const*>(objects.data());
  double* data = out.mutable_data();
  for (py::ssize_t i = 0; i < objects.size(); ++i) {
    if (!ItemToDouble(items[i], &data[i]))
      ThrowBadItem(what, static_cast<std::size_t>(i), items[i]);
  }
  return out;
}

// NumPy's array of an array-like (an ndarray, a list, a tuple, a buffer,
// anything with __array__), of any shape; a ragged list is refused.
py::object AsArray(py::handle obj, const char* what) {
  try {
    return NumPy().attr("asarray")(obj);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    throw py::type_error(std::string(what) + " must be an array-like of real numbers: " + e.what());
  }
}

// Whether NumPy reads obj as an array of its items, rather than as one
// object: the array-likes AsArray takes.
bool IsArrayLike(py::handle obj) {
  return py::isinstance<py::array>(obj) || PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) ||
         PyObject_CheckBuffer(obj.ptr()) || py::hasattr(obj, "__array__") ||
         py::hasattr(obj, "__array_interface__");
}

// A pandas Series, Index or extension array as float64, missing values
// (NaN, None, NA) as NaN, which the stream skips; nothing when obj is not
// one of them. A DataFrame is refused: which column is meant?
std::optional<py::array_t<double, py::array::c_style>> FromPandas(py::handle obj,
                                                                  const char* what) {
  py::object pandas = LoadedPandas();
  if (pandas.is_none()) return std::nullopt;
  if (py::isinstance(obj, pandas.attr("DataFrame"))) {
    throw py::type_error(std::string(what) +
                         " must be one column of values, not a DataFrame: pass df[column]");
  }
  if (!py::isinstance(obj, pandas.attr("Series")) && !py::isinstance(obj, pandas.attr("Index")) &&
      !py::isinstance(obj, pandas.attr("api").attr("extensions").attr("ExtensionArray"))) {
    return std::nullopt;
  }
  py::object dtype = obj.attr("dtype");
  if (py::isinstance(dtype, NumPy().attr("dtype"))) {
    // A NumPy dtype: numbers are read in place, objects item by item, with
    // None, NaN and NA as missing values.
    return ToFloat64(NumPy().attr("asarray")(obj), what);
  }
  // pandas' own dtypes: nullable numbers and booleans, and categories that
  // are numbers, through pandas' conversion with every missing value as NaN.
  // Text, periods, intervals and dates are refused.
  const bool categorical = py::isinstance(dtype, pandas.attr("CategoricalDtype"));
  py::object valuesDtype = categorical ? dtype.attr("categories").attr("dtype") : dtype;
  const std::string kind = py::str(valuesDtype.attr("kind"));
  if (kind != "f" && kind != "i" && kind != "u" && kind != "b") {
    throw py::type_error(std::string(what) + " must hold real numbers, not dtype " +
                         std::string(py::str(dtype)) +
                         (categorical ? " (categories of " + std::string(py::str(valuesDtype)) + ")"
                                      : std::string()));
  }
  return ToFloat64(
      obj.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = py::float_(kNaN)),
      what);
}

}  // namespace

std::string TypeName(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

std::string FormatDouble(double v) { return py::repr(py::float_(v)); }

double ToDouble(py::handle obj, const char* what) {
  if (PyBool_Check(obj.ptr()) || IsText(obj) ||
      !(PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr()) || py::hasattr(obj, "__float__"))) {
    throw py::type_error(std::string(what) + " must be a real number, not " + TypeName(obj));
  }
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

Numbers ToNumbers(py::handle obj, const char* what, bool allowScalar) {
  Numbers out;
  // Python's own numbers skip NumPy: a loop of scalar queries stays cheap.
  const bool number = PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr());
  if (number || (!IsArrayLike(obj) && !IsText(obj))) {
    if (!allowScalar) {
      throw py::value_error(std::string(what) + " must be an array of numbers, not one number");
    }
    out.values.push_back(ToDouble(obj, what));
    out.scalar = true;
    return out;
  }
  if (IsText(obj)) {
    throw py::type_error(std::string(what) + " must be a real number or an array of them, not " +
                         TypeName(obj));
  }
  auto arr = ToFloat64(AsArray(obj, what), what);
  out.shape.assign(arr.shape(), arr.shape() + arr.ndim());
  if (arr.ndim() == 0) {
    if (!allowScalar) {
      throw py::value_error(std::string(what) + " must be an array of numbers, not one number");
    }
    out.scalar = true;
  }
  out.values.assign(arr.data(), arr.data() + arr.size());
  return out;
}

void CheckQuantiles(const Numbers& qs) {
  for (double q : qs.values) {
    if (!(q >= 0 && q <= 1)) {
      throw py::value_error("quantile must be in [0, 1], got " + FormatDouble(q));
    }
  }
}

void ForEachSlice(py::handle values, const std::function<void(std::span<const double>)>& insert) {
  const char* what = "values";
  auto insertAll = [&](const py::array_t<double, py::array::c_style>& arr) {
    if (arr.ndim() == 0) {
      throw py::type_error(
          "values must be a collection of numbers, not one number: insert(x) "
          "adds one");
    }
    insert(std::span<const double>(arr.data(), static_cast<std::size_t>(arr.size())));
  };
  if (IsText(values)) {
    throw py::type_error("values must be an iterable of real numbers, not " + TypeName(values));
  }
  if (auto arr = FromPandas(values, what)) return insertAll(*arr);
  if (IsArrayLike(values)) return insertAll(ToFloat64(AsArray(values, what), what));
  // Any other iterable (a generator, a set, a range, ...): read in slices.
  py::iterator items;
  try {
    items = py::iter(values);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    throw py::type_error("values must be an iterable of real numbers, not " + TypeName(values));
  }
  std::vector<double> slice;
  slice.reserve(kSliceLength);
  std::size_t index = 0;
  py::object bad;
  try {
    for (py::handle item : items) {
      double v;
      if (!ItemToDouble(item, &v)) {
        bad = py::reinterpret_borrow<py::object>(item);
        break;
      }
      slice.push_back(v);
      ++index;
      if (slice.size() == kSliceLength) {
        insert(slice);
        slice.clear();
      }
    }
  } catch (...) {
    // The iterator raised: the values it gave before are inserted, as a
    // loop of insert would have inserted them.
    insert(slice);
    throw;
  }
  insert(slice);
  if (bad) ThrowBadItem(what, index, bad);
}

std::string ToBytes(py::handle obj) {
  if (PyBytes_Check(obj.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj.ptr(), &data, &size) != 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
  }
  if (!PyObject_CheckBuffer(obj.ptr())) {
    throw py::type_error("expected bytes, bytearray or memoryview, not " + TypeName(obj));
  }
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
    throw py::error_already_set();
  }
  std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return out;
}

quantile::StreamOptions ToStreamOptions(py::handle batch, py::handle headroom) {
  const double h = ToDouble(headroom, "headroom");
  if (!(h >= 1 && h <= quantile::kMaxHeadroom)) {
    throw py::value_error("headroom must be in [1, " +
                          std::to_string(static_cast<int>(quantile::kMaxHeadroom)) + "], got " +
                          FormatDouble(h));
  }
  // Compared without encoding, so that no string raises anything else.
  if (PyUnicode_Check(batch.ptr())) {
    for (quantile::Batch b : {quantile::Batch::kGrowing, quantile::Batch::kFixed}) {
      if (PyUnicode_CompareWithASCIIString(batch.ptr(), BatchName(b)) == 0) return {b, h};
    }
  }
  throw py::value_error("batch must be \"growing\" or \"fixed\", got " +
                        std::string(py::repr(batch)));
}

const char* BatchName(quantile::Batch batch) {
  return batch == quantile::Batch::kFixed ? "fixed" : "growing";
}

}  // namespace quantile_python
