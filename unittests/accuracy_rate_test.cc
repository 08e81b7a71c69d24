// How often the accuracy checks' procedure misses over many seeds: the same
// streams, the same generated data and the same verifiers as
// TestTargetedQuery, TestLowBiasedQuery and TestHighBiasedQuery, with seeds
// 1 to 300 instead of 42.
//
// Flake budget: none, the seeds are fixed and the generator repeats exactly.
// What the bounds allow: the biased streams never miss; the targeted stream
// may miss in at most 3% of seeds (about 1% is expected, since near a target
// an entry may be almost as wide as the bound while a query adds only half of
// it as slack; with a true rate of 1%, 10 or more misses in 300 seeds has a
// probability of about 0.1%).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "quantile/stream_test.h"

namespace quantile {
namespace {

constexpr int kSeeds = 300;

using Verifier = void (*)(harness::CheckContext&, std::vector<double>&, Stream&);

// Whether the verifier reports anything for the stream fed seed `seed`'s data.
bool misses(std::uint64_t seed, Stream s, Verifier verify) {
  seedNormal(seed);
  std::vector<double> a = populateStream(s);
  harness::CheckContext t;
  verify(t, a, s);
  return t.Failed();
}

TEST(AccuracyRateTest, MissesOverThreeHundredSeeds) {
  int targeted = 0;
  int low = 0;
  int high = 0;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    targeted += misses(seed, NewTargeted(Targets), verifyPercsWithAbsoluteEpsilon);
    low += misses(seed, NewLowBiased(0.01), verifyLowPercsWithRelativeEpsilon);
    high += misses(seed, NewHighBiased(0.01), verifyHighPercsWithRelativeEpsilon);
  }
  std::printf(
      "seeds with a miss, of %d: targeted %d (%.2f%%), low-biased %d (%.2f%%), "
      "high-biased %d (%.2f%%)\n",
      kSeeds, targeted, 100.0 * targeted / kSeeds, low, 100.0 * low / kSeeds, high,
      100.0 * high / kSeeds);
  RecordProperty("targeted_misses", targeted);
  RecordProperty("low_biased_misses", low);
  RecordProperty("high_biased_misses", high);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 0);
  EXPECT_LE(targeted, kSeeds * 3 / 100);
}

}  // namespace
}  // namespace quantile
