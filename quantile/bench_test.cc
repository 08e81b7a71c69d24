// The program's benchmarks: insertion into targeted and low-biased streams,
// and queries on targeted streams, each at two error levels.

#include "quantile/stream_test.h"

namespace quantile {
namespace {

// Inserts 0, 1, 2, ... while the value is below N as a double.
void insertN(harness::BenchmarkContext& b, Stream& s) {
  const auto n = static_cast<double>(b.N());
  for (double v = 0; v < n; ++v) s.Insert(v);
}

// Untimed: a million values in ascending order. Timed: N queries i / N for
// i = 0, 1, ..., sweeping [0, 1); the answers are discarded.
void queryN(harness::BenchmarkContext& b, Stream s) {
  for (double v = 0; v < 1'000'000; ++v) s.Insert(v);
  b.ResetTimer();
  const auto n = static_cast<double>(b.N());
  for (double i = 0; i < n; ++i) s.Query(i / n);
}

}  // namespace

void BenchmarkInsertTargeted(harness::BenchmarkContext& b) {
  b.ReportAllocs();
  Stream s = NewTargeted(Targets);
  b.ResetTimer();
  insertN(b, s);
}

void BenchmarkInsertTargetedSmallEpsilon(harness::BenchmarkContext& b) {
  Stream s = NewTargeted(TargetsSmallEpsilon);
  b.ResetTimer();
  insertN(b, s);
}

void BenchmarkInsertBiased(harness::BenchmarkContext& b) {
  Stream s = NewLowBiased(0.01);
  b.ResetTimer();
  insertN(b, s);
}

void BenchmarkInsertBiasedSmallEpsilon(harness::BenchmarkContext& b) {
  Stream s = NewLowBiased(0.0001);
  b.ResetTimer();
  insertN(b, s);
}

void BenchmarkQuery(harness::BenchmarkContext& b) { queryN(b, NewTargeted(Targets)); }

void BenchmarkQuerySmallEpsilon(harness::BenchmarkContext& b) {
  queryN(b, NewTargeted(TargetsSmallEpsilon));
}

}  // namespace quantile
