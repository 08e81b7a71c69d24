// The program's checks of the quantile library: the fixtures they share, the
// generator of their data, the behaviour and accuracy checks, and the
// verifiers the accuracy checks use. Checks report through the harness's
// check context and never stop at a failure.

#ifndef QUANTILE_STREAM_TEST_H_
#define QUANTILE_STREAM_TEST_H_

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "harness/harness.h"
#include "quantile/stream.h"

namespace quantile {

// Target quantile -> allowed error: 0.01, 0.1, 0.5, 0.9 and 0.99 with errors
// 0.001, 0.01, 0.05, 0.01 and 0.001. Built before main runs; never changed.
extern const std::map<double, double> Targets;

// The same quantiles with a tenth of each error (0.0001, 0.001, 0.005, 0.001,
// 0.0001).
extern const std::map<double, double> TargetsSmallEpsilon;

// The quantiles the low- and high-biased checks ask for, in asking order.
inline constexpr std::array<double, 3> LowQuantiles = {0.01, 0.1, 0.5};
inline constexpr std::array<double, 3> HighQuantiles = {0.99, 0.9, 0.5};

// The process-wide source of standard normal deviates (mean 0, standard
// deviation 1). The same seed gives the same sequence with every compiler and
// standard library: the polar method over std::mt19937_64, with uniforms made
// from the generator's top 53 bits. Not thread-safe.
void seedNormal(std::uint64_t seed);
double normalDeviate();

// Inserts 100,100 values drawn from the normal source into `s` and returns
// them in insertion order. Every value at a position divisible by 20 is
// replaced by its square plus 1 (an outlier of at least 1).
std::vector<double> populateStream(Stream& s);

// The verifiers. Each sorts `a` ascending, then for each quantile of its set
// (`Targets`; `LowQuantiles`; `HighQuantiles`) reports
// "q=%f: want %v [%f,%f], got %v" when `s` answers outside the order
// statistics at the lower and upper ranks that the quantile's bound allows.
// Ranks that fall outside [1, a.size()] (only possible for short lists) are
// clamped into it; for an empty list every quantile is reported, with NaN as
// the wanted value and bounds.
void verifyPercsWithAbsoluteEpsilon(harness::CheckContext& t, std::vector<double>& a, Stream& s);
void verifyLowPercsWithRelativeEpsilon(harness::CheckContext& t, std::vector<double>& a, Stream& s);
void verifyHighPercsWithRelativeEpsilon(harness::CheckContext& t, std::vector<double>& a,
                                        Stream& s);

// Accuracy checks: seed 42, 100,100 generated values, then the verifier.
void TestTargetedQuery(harness::CheckContext& t);
void TestLowBiasedQuery(harness::CheckContext& t);
void TestHighBiasedQuery(harness::CheckContext& t);

// Behaviour checks of a stream that has never compressed anything.
void TestUncompressed(harness::CheckContext& t);
void TestUncompressedSamples(harness::CheckContext& t);
void TestUncompressedOne(harness::CheckContext& t);
void TestDefaults(harness::CheckContext& t);

// Benchmarks (quantile/bench_test.cc): N insertions of 0, 1, 2, ... into a
// fresh stream, or N queries sweeping [0, 1) on a stream of a million values
// inserted before the timer starts.
void BenchmarkInsertTargeted(harness::BenchmarkContext& b);
void BenchmarkInsertTargetedSmallEpsilon(harness::BenchmarkContext& b);
void BenchmarkInsertBiased(harness::BenchmarkContext& b);
void BenchmarkInsertBiasedSmallEpsilon(harness::BenchmarkContext& b);
void BenchmarkQuery(harness::BenchmarkContext& b);
void BenchmarkQuerySmallEpsilon(harness::BenchmarkContext& b);

}  // namespace quantile

#endif  // QUANTILE_STREAM_TEST_H_
