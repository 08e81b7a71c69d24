// One run of bench/rule_compare.sh: feeds each of five streams the same n
// standard normal values and prints, per stream, one line
//
//   stream=NAME n=N entries=E ns_per_insert=T median=V
//
// E is Size() after the inserts and one QueryWithRanks(0.5) (which merges the
// pending values), T the time of the inserts alone divided by n (the values
// are drawn into a vector first, so drawing is not timed), and V the value
// QueryWithRanks(0.5) gave. The script compiles this file against two builds
// of the library and runs them in turn; by hand, from the project root:
//
//   c++ -std=c++20 -O2 -I. bench/rule_compare.cc build/libquantile.a -o rule_compare
//   ./rule_compare [--n=N] [--seed=S]    (defaults 1000000 and 1)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quantile/stream.h"

namespace {

// The value of `--name=value` in `arg`, or nothing.
const char* Flag(std::string_view arg, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  return arg.starts_with(prefix) ? arg.data() + prefix.size() : nullptr;
}

struct Case {
  const char* name;
  quantile::Stream (*make)();
};

const Case kCases[] = {
    {"low_0.01", [] { return quantile::NewLowBiased(0.01); }},
    {"low_0.001", [] { return quantile::NewLowBiased(0.001); }},
    {"high_0.01", [] { return quantile::NewHighBiased(0.01); }},
    {"high_0.001", [] { return quantile::NewHighBiased(0.001); }},
    {"targeted",
     [] {
       return quantile::NewTargeted(
           {{0.01, 0.001}, {0.1, 0.005}, {0.5, 0.005}, {0.9, 0.001}, {0.99, 0.0001}});
     }},
};

}  // namespace

int main(int argc, char** argv) {
  std::int64_t n = 1'000'000;
  std::uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    if (const char* v = Flag(argv[i], "n")) {
      n = std::strtoll(v, nullptr, 10);
    } else if (const char* v = Flag(argv[i], "seed")) {
      seed = std::strtoull(v, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--n=N] [--seed=S]\n", argv[0]);
      return 2;
    }
  }
  if (n <= 0) {
    std::fprintf(stderr, "--n must be positive\n");
    return 2;
  }

  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> values(static_cast<std::size_t>(n));
  for (double& v : values) v = normal(rng);

  for (const Case& c : kCases) {
    quantile::Stream s = c.make();
    const auto start = std::chrono::steady_clock::now();
    for (double v : values) s.Insert(v);
    const auto stop = std::chrono::steady_clock::now();
    const quantile::Estimate median = s.QueryWithRanks(0.5);
    const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
    std::printf("stream=%s n=%lld entries=%zu ns_per_insert=%.3f median=%.17g\n", c.name,
                static_cast<long long>(n), s.Size(), ns / static_cast<double>(n), median.Value);
  }
  return 0;
}
