// Prints, as a Markdown table for the docs, how many entries each stream of
// unittests/order_check.h keeps after every input order of unittests/orders.h,
// and the worst distance over promise of its answers on the grid
// q = 0.001 ... 0.999 (what unittests/orders_test.cc checks against limits).
//
// Not built by default. From the project root, after `make build`:
//
//   c++ -std=c++20 -O2 -I. bench/orders_size.cc build/libquantile.a -o build/orders_size
//   build/orders_size [--n=N] [--max-entries=E]
//
// (or, in a build configured with -DQUANTILE_BUILD_BENCH=ON, the target
// quantile_orders_size). --n is the values per order (default 10^6);
// --max-entries stops an order's insertion once the summary passes E
// entries (default 0: never), which keeps a run short on a summary that
// grows without bound.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "unittests/order_check.h"
#include "unittests/orders.h"

namespace {

// The value of `--name=value` in `arg`, or nothing.
const char* Flag(std::string_view arg, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  return arg.starts_with(prefix) ? arg.data() + prefix.size() : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t n = 1'000'000;
  std::size_t maxEntries = 0;
  for (int i = 1; i < argc; ++i) {
    if (const char* v = Flag(argv[i], "n")) {
      n = std::strtoll(v, nullptr, 10);
    } else if (const char* v = Flag(argv[i], "max-entries")) {
      maxEntries = std::strtoull(v, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--n=N] [--max-entries=E]\n", argv[0]);
      return 2;
    }
  }
  if (n < 1) {
    std::fprintf(stderr, "--n must be at least 1\n");
    return 2;
  }

  using quantile::orders::Order;
  std::vector<Order> all = quantile::orders::NamedOrders();
  const std::vector<Order>& designed = quantile::orders::DesignedOrders();
  all.insert(all.end(), designed.begin(), designed.end());

  std::vector<quantile::orders::Row> rows;
  for (const Order& order : all) {
    const std::vector<double> values = order.values(n);
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    quantile::orders::Row row{order.name, {}};
    for (const quantile::orders::StreamCase& stream : quantile::orders::Streams()) {
      row.cells.push_back(quantile::orders::Measure(stream, values, sorted, maxEntries));
    }
    rows.push_back(std::move(row));
  }
  quantile::orders::PrintTable(stdout, n, rows);
  return 0;
}
