// quantile.Bound: the error bound a stream was built with, read-only.

#include "quantile/bound.h"

#include <string>

#include "python/src/binding.h"

namespace quantile_python {
namespace {

using quantile::BoundParameters;

// The kind's name as the bound's text form spells it: the text before "(",
// which is also the name of the Python function that builds the kind.
std::string KindName(const BoundParameters& b) {
  const std::string text = quantile::ToString(b);
  return text.substr(0, text.find('('));
}

py::dict Targets(const BoundParameters& b) {
  py::dict d;
  for (const auto& [q, e] : b.Targets) d[py::float_(q)] = py::float_(e);
  return d;
}

}  // namespace

void AddBound(py::module_& m) {
  py::class_<BoundParameters>(m, "Bound", R"doc(
The error bound a stream was built with (read-only), as ``Stream.bound``.

``kind`` is ``"low_biased"``, ``"high_biased"`` or ``"targeted"``; ``epsilon``
the biased kinds' epsilon (0 for targeted); ``targets`` the targeted table
(quantile -> allowed rank error; empty for the biased kinds). Two streams can
be combined when their bounds are equal. ``str(bound)`` is the bound's text
form, e.g. ``targeted({0.5: 0.05, 0.99: 0.001})``, as the command-line tool
and the PostgreSQL extension print it.
)doc")
      .def_property_readonly("kind", &KindName)
      .def_property_readonly("epsilon", [](const BoundParameters& b) { return b.Epsilon; })
      .def_property_readonly("targets", &Targets)
      .def("__eq__",
           [](const BoundParameters& a, py::object b) -> py::object {
             if (!py::isinstance<BoundParameters>(b)) {
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
             return py::bool_(a == b.cast<const BoundParameters&>());
           })
      .def("__hash__",
           [](const BoundParameters& b) { return py::hash(py::str(quantile::ToString(b))); })
      .def("__str__", [](const BoundParameters& b) { return quantile::ToString(b); })
      .def("__repr__", [](const BoundParameters& b) {
        return "quantile.Bound(" + quantile::ToString(b) + ")";
      });
}

}  // namespace quantile_python
