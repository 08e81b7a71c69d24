#include "tools/segments.h"

#include <gtest/gtest.h>
#include <quantile/serialize.h>
#include <quantile/stream.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <vector>

namespace quantile_tool {
namespace {

constexpr std::int64_t kSize = 1000;  // numbers a segment, in these tests

// Normal values with many ties and both zeros.
std::vector<double> someValues(std::size_t n) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(0, 100);
  std::vector<double> v(n);
  for (double& x : v) {
    const std::uint64_t r = rng() % 8;
    x = r == 0 ? 0.0 : r == 1 ? -0.0 : r == 2 ? std::round(normal(rng) / 10) : normal(rng);
  }
  return v;
}

// Feeds `values` in pieces of random sizes, as chunks of input come.
quantile::Stream summarise(const quantile::Stream& prototype, unsigned threads,
                           std::span<const double> values) {
  SegmentedStream s(prototype, threads, kSize);
  std::mt19937_64 rng(9);
  while (!values.empty()) {
    const std::size_t take = std::min<std::size_t>(values.size(), 1 + rng() % 2500);
    s.Add(values.first(take));
    values = values.subspan(take);
  }
  return s.Finish();
}

// Many segments (combined 16 at a time, and the rest at the end) give the
// same bytes with no feeding thread and with several; the count is exact.
TEST(Segments, SameBytesForEveryNumberOfThreads) {
  const std::vector<double> values = someValues(40 * kSize + 321);
  for (const quantile::Stream& prototype :
       {quantile::NewLowBiased(0.01), quantile::NewHighBiased(0.01),
        quantile::NewTargeted({{0.5, 0.005}, {0.99, 0.0001}})}) {
    const quantile::Stream one = summarise(prototype, 0, values);
    EXPECT_EQ(one.Count(), static_cast<std::int64_t>(values.size()));
    for (unsigned threads : {1u, 3u}) {
      const quantile::Stream many = summarise(prototype, threads, values);
      EXPECT_EQ(quantile::Serialize(many), quantile::Serialize(one)) << threads;
    }
  }
}

// Up to one segment is the plain stream fed in input order, pending values
// and all; an empty input is the empty stream.
TEST(Segments, OneSegmentIsThePlainStream) {
  for (std::size_t n : {std::size_t{0}, std::size_t{499}, std::size_t{kSize}}) {
    const std::vector<double> values = someValues(n);
    quantile::Stream plain = quantile::NewLowBiased(0.01);
    plain.InsertMany(values);
    for (unsigned threads : {0u, 2u}) {
      const quantile::Stream s = summarise(quantile::NewLowBiased(0.01), threads, values);
      EXPECT_EQ(quantile::Serialize(s), quantile::Serialize(plain)) << n << " " << threads;
    }
  }
}

// Combined across 40 segments, a low-biased stream keeps its bound.
TEST(Segments, CombinedSegmentsKeepTheBiasedBound) {
  std::vector<double> values = someValues(40 * kSize);
  quantile::Stream s = summarise(quantile::NewLowBiased(0.02), 3, values);
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  for (double q : {0.01, 0.1, 0.3, 0.5, 0.9, 0.99}) {
    const double answer = s.Query(q);
    const double low = static_cast<double>(std::lower_bound(values.begin(), values.end(), answer) -
                                           values.begin() + 1);
    const double high = static_cast<double>(std::upper_bound(values.begin(), values.end(), answer) -
                                            values.begin());
    const double want = std::ceil(q * n);
    const double off = want < low ? low - want : want > high ? want - high : 0;
    EXPECT_LE(off, 0.02 * q * n + 1) << "q=" << q;
  }
}

// Many small segments combine to a summary near a plain stream's size (the
// combination compresses as it goes), and within the bound.
TEST(Segments, ManySegmentsStaySmall) {
  std::vector<double> values = someValues(300 * kSize);
  const quantile::Stream prototype = quantile::NewLowBiased(0.01);
  quantile::Stream s = summarise(prototype, 2, values);
  quantile::Stream plain = prototype;
  plain.InsertMany(values);
  EXPECT_LE(s.Samples().size(), 4 * plain.Samples().size());
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  for (double q : {0.01, 0.5, 0.99}) {
    const quantile::Estimate e = s.QueryWithRanks(q);
    const double low = static_cast<double>(std::lower_bound(values.begin(), values.end(), e.Value) -
                                           values.begin() + 1);
    const double high = static_cast<double>(
        std::upper_bound(values.begin(), values.end(), e.Value) - values.begin());
    const double want = std::ceil(q * n);
    const double off = want < low ? low - want : want > high ? want - high : 0;
    EXPECT_LE(off, std::ceil(0.01 * q * n)) << "q=" << q;
  }
}

}  // namespace
}  // namespace quantile_tool
