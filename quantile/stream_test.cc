/*
 * Feeds reproducible data to streams and checks their answers against a sorted copy of the same
 * values. An accuracy check reseeds the shared normal source, fills a stream while keeping the
 * values in a vector, and hands both to a verifier. The verifier turns each quantile into a window
 * of ranks, and one helper compares the answer with the values at its ends. The source is
 * process-wide state, so reseeding must come before filling. The remaining checks insert at most
 * 100 values, below the 500 that trigger a flush, and so exercise the exact path through the
 * pending buffer.
 */
#include "quantile/stream_test.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>

namespace quantile {

// The `extern` declaration in the header gives this table external linkage; a namespace-scope
// const would otherwise be local to this file.
const std::map<double, double> Targets = {
    {0.01, 0.001}, {0.10, 0.01}, {0.50, 0.05}, {0.90, 0.01}, {0.99, 0.001}};

const std::map<double, double> TargetsSmallEpsilon = {
    {0.01, 0.0001}, {0.10, 0.001}, {0.50, 0.005}, {0.90, 0.001}, {0.99, 0.0001}};

namespace {

// The normal source's state: the engine, and the second deviate of the last
// accepted pair, handed out by the next call.
struct NormalSource {
  std::mt19937_64 engine;
  double spare = 0;
  bool hasSpare = false;
};

NormalSource& normalSource() {
  // Constructed on the first call and returned by reference, so seeding and drawing act on the
  // same engine and spare.
  static NormalSource source;
  return source;
}

// A uniform double in [-1, 1): the engine's top 53 bits as a multiple of
// 2^-53 in [0, 1), doubled, minus 1. Every step is exact.
double uniformSigned(std::mt19937_64& engine) {
  // The shift leaves 53 bits, which a double holds exactly: an output of 2^63 becomes 2^52, then
  // 0.5, and finally 0.
  const double unit = static_cast<double>(engine() >> 11) * 0x1.0p-53;
  return 2.0 * unit - 1.0;
}

// Equals 200 full buffers of 500 plus 100 values, so the first query after filling still has
// pending values to merge.
constexpr std::size_t kPopulation = 100'100;

// The rank `r` (counted from 1) clamped into [1, size], as an index.
std::size_t indexOf(std::int64_t r, std::size_t size) {
  // `size` must be at least 1, since std::clamp needs its low bound not above its high one. With
  // size 100, rank 0 gives index 0 and rank 101 gives index 99.
  const auto last = static_cast<std::int64_t>(size);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(r, 1, last) - 1);
}

// Compares one answer with the order statistics at ranks k, lower and upper.
void verifyOne(harness::CheckContext& t, const std::vector<double>& a, Stream& s, double q,
               std::int64_t k, std::int64_t lower, std::int64_t upper) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const bool empty = a.empty();
  const double w = empty ? kNaN : a[indexOf(k, a.size())];
  const double min = empty ? kNaN : a[indexOf(lower, a.size())];
  const double max = empty ? kNaN : a[indexOf(upper, a.size())];
  const double got = s.Query(q);
  // Both ends of the window are accepted. `empty` is tested separately because comparisons with
  // the NaN bounds are false and would report nothing.
  if (empty || got < min || got > max) {
    t.Errorf("q=%f: want %v [%f,%f], got %v", q, w, min, max, got);
  }
}

// Truncation toward zero of a rank computed in doubles.
std::int64_t trunc(double x) { return static_cast<std::int64_t>(x); }

}  // namespace

void seedNormal(std::uint64_t seed) {
  NormalSource& source = normalSource();
  source.engine.seed(seed);
  // A spare left from the previous seed would otherwise come out first and shift the new sequence
  // by one.
  source.hasSpare = false;
}

double normalDeviate() {
  NormalSource& source = normalSource();
  if (source.hasSpare) {
    source.hasSpare = false;
    return source.spare;
  }
  // Marsaglia's polar method: a point drawn uniformly in the unit disc (0
  // excluded) gives two independent deviates.
  double x;
  double y;
  double r2;
  do {
    x = uniformSigned(source.engine);
    y = uniformSigned(source.engine);
    // Outside the disc the logarithm would be positive and the root's argument negative; at 0 the
    // logarithm and the division both break down.
    r2 = x * x + y * y;
  } while (r2 >= 1.0 || r2 == 0.0);
  const double factor = std::sqrt(-2.0 * std::log(r2) / r2);
  source.spare = y * factor;
  source.hasSpare = true;
  return x * factor;
}

std::vector<double> populateStream(Stream& s) {
  std::vector<double> a;
  a.reserve(kPopulation);
  for (std::size_t i = 0; i < kPopulation; ++i) {
    double v = normalDeviate();
    // One deviate is drawn per position either way, so the replacement leaves the rest of the
    // sequence unchanged. It touches 5,005 values.
    if (i % 20 == 0) v = v * v + 1;
    s.Insert(v);
    a.push_back(v);
  }
  return a;
}

void verifyPercsWithAbsoluteEpsilon(harness::CheckContext& t, std::vector<double>& a, Stream& s) {
  std::sort(a.begin(), a.end());
  const auto n = static_cast<double>(a.size());
  const auto length = static_cast<std::int64_t>(a.size());
  for (const auto& [quantile, epsilon] : Targets) {
    // For quantile 0.99 with error 0.001 and 100,100 values, the products 98,998.9 and 99,199.1
    // give the window 98,998 to 99,200: rounding widens it at both ends.
    const std::int64_t lower = std::max<std::int64_t>(trunc((quantile - epsilon) * n), 1);
    const std::int64_t upper = std::min(trunc(std::ceil((quantile + epsilon) * n)), length);
    const std::int64_t k = trunc(quantile * n);
    verifyOne(t, a, s, quantile, k, lower, upper);
  }
}

void verifyLowPercsWithRelativeEpsilon(harness::CheckContext& t, std::vector<double>& a,
                                       Stream& s) {
  std::sort(a.begin(), a.end());
  const auto n = static_cast<double>(a.size());
  for (const double qu : LowQuantiles) {
    const std::int64_t k = trunc(qu * n);
    // The window is 1% of the quantile's own rank each way: at 0.01 of 100,100 values, 990.99 and
    // 1,011.01 give ranks 990 to 1,012. A lower rank of 0 on a short list is left to `indexOf`.
    const std::int64_t lower = trunc((0.99 * qu) * n);
    const std::int64_t upper = trunc(std::ceil((1.01 * qu) * n));
    verifyOne(t, a, s, qu, k, lower, upper);
  }
}

void verifyHighPercsWithRelativeEpsilon(harness::CheckContext& t, std::vector<double>& a,
                                        Stream& s) {
  std::sort(a.begin(), a.end());
  const auto n = static_cast<double>(a.size());
  for (const double qu : HighQuantiles) {
    const std::int64_t k = trunc(qu * n);
    // Here the 1% applies to the distance from the top: at 0.99, 99,088.99 and 99,109.01 give
    // ranks 99,088 to 99,110.
    const std::int64_t lower = trunc((1 - ((1 - qu) * 1.01)) * n);
    const std::int64_t upper = trunc(std::ceil((1 - ((1 - qu) * 0.99)) * n));
    verifyOne(t, a, s, qu, k, lower, upper);
  }
}

void TestTargetedQuery(harness::CheckContext& t) {
  seedNormal(42);
  Stream s = NewTargeted(Targets);
  std::vector<double> a = populateStream(s);
  verifyPercsWithAbsoluteEpsilon(t, a, s);
}

void TestLowBiasedQuery(harness::CheckContext& t) {
  seedNormal(42);
  Stream s = NewLowBiased(0.01);
  std::vector<double> a = populateStream(s);
  verifyLowPercsWithRelativeEpsilon(t, a, s);
}

void TestHighBiasedQuery(harness::CheckContext& t) {
  seedNormal(42);
  Stream s = NewHighBiased(0.01);
  std::vector<double> a = populateStream(s);
  verifyHighPercsWithRelativeEpsilon(t, a, s);
}

void TestUncompressed(harness::CheckContext& t) {
  Stream s = NewTargeted(Targets);
  // Descending order means the queries below succeed only if the buffer is sorted first. Rank and
  // value then coincide: q = 0.1 gives 100 * 0.1 = 10, index 9, value 10.
  for (int i = 100; i > 0; --i) s.Insert(i);
  if (const std::int64_t g = s.Count(); g != 100) t.Errorf("want count 100, got %d", g);
  for (const auto& [q, epsilon] : Targets) {
    const double w = q * 100;
    const double g = s.Query(q);
    if (g != w) t.Errorf("want %f, got %f", w, g);
  }
}

void TestUncompressedSamples(harness::CheckContext& t) {
  Stream s = NewTargeted({{0.99, 0.001}});
  for (int i = 1; i <= 100; ++i) s.Insert(i);
  if (const std::size_t g = s.Samples().size(); g != 100) t.Errorf("want count 100, got %d", g);
}

void TestUncompressedOne(harness::CheckContext& t) {
  Stream s = NewTargeted({{0.99, 0.01}});
  s.Insert(3.14);
  // With one value, 1 * 0.9 is below 2, so index 0 is read; the value comes back unchanged, which
  // makes exact comparison valid.
  if (const double g = s.Query(0.9); g != 3.14) t.Error("want PI, got", g);
}

void TestDefaults(harness::CheckContext& t) {
  Stream s = NewTargeted({{0.99, 0.001}});
  if (const double g = s.Query(0.99); g != 0) t.Errorf("want 0, got %f", g);
}

}  // namespace quantile
