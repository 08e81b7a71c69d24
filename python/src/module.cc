// The extension module quantile._quantile, re-exported by the package
// quantile (python/quantile/__init__.py). Its parts are listed in
// binding.h.

#include "python/src/binding.h"
#include "quantile/combine.h"

// The project's version, from project() in the top CMakeLists.txt, passed
// by both builds (python/CMakeLists.txt, python/setup.py).
#ifndef QUANTILE_VERSION
#error "QUANTILE_VERSION must be defined by the build"
#endif

PYBIND11_MODULE(_quantile, m) {
  m.doc() =
      "Streaming quantile estimation in bounded memory (the C++ library quantile).\n\n"
      "Build a Stream with for_quantiles(), targeted(), low_biased() or high_biased(),\n"
      "insert values, query quantiles; combine streams and move them between processes\n"
      "as bytes. default_error() is the rule for a quantile asked without a bound.";
  m.attr("__version__") = QUANTILE_VERSION;
  // The rollup recipe (quantile::kRollupHeadroom and kRollupSizeLimit):
  // parts built with this headroom, every level combined with this limit.
  m.attr("ROLLUP_HEADROOM") = quantile::kRollupHeadroom;
  m.attr("ROLLUP_SIZE_LIMIT") = quantile::kRollupSizeLimit;
  quantile_python::AddBound(m);
  quantile_python::AddStream(m);
  quantile_python::AddFunctions(m);
}
