// The program quantile_check: the tables of the quantile library's checks and
// benchmarks, in run order, handed with the name matcher to the harness.

#include <cstdlib>
#include <iostream>

#include "_test/match.h"
#include "harness/harness.h"
#include "quantile/stream_test.h"

namespace {

// Each name is a literal typed beside its function, and the compiler does not compare the two, so
// a renamed check needs both edited. The array length comes from the rows, so a new row needs no
// count changed here.
constexpr harness::Check tests[] = {
    {"TestTargetedQuery", quantile::TestTargetedQuery},
    {"TestLowBiasedQuery", quantile::TestLowBiasedQuery},
    {"TestHighBiasedQuery", quantile::TestHighBiasedQuery},
    {"TestUncompressed", quantile::TestUncompressed},
    {"TestUncompressedSamples", quantile::TestUncompressedSamples},
    {"TestUncompressedOne", quantile::TestUncompressedOne},
    {"TestDefaults", quantile::TestDefaults},
};

constexpr harness::Benchmark benchmarks[] = {
    {"BenchmarkInsertTargeted", quantile::BenchmarkInsertTargeted},
    {"BenchmarkInsertTargetedSmallEpsilon", quantile::BenchmarkInsertTargetedSmallEpsilon},
    {"BenchmarkInsertBiased", quantile::BenchmarkInsertBiased},
    {"BenchmarkInsertBiasedSmallEpsilon", quantile::BenchmarkInsertBiasedSmallEpsilon},
    {"BenchmarkQuery", quantile::BenchmarkQuery},
    {"BenchmarkQuerySmallEpsilon", quantile::BenchmarkQuerySmallEpsilon},
};

}  // namespace

int main(int argc, char** argv) {
  // The matcher goes in as a function, but its one-entry cache lives in unsynchronized globals, so
  // calls to it must not overlap across threads.
  const harness::Suite suite{"quantile_check", tests, benchmarks, quantile::matchString};
  // Main's result becomes the process status. std::exit destroys static objects, such as the
  // matcher's cached pattern, but not main's locals, so suite's destructor does not run.
  std::exit(harness::Main(suite, harness::Arguments(argc, argv), std::cout, std::cerr));
}
