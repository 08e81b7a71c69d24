// Headroom: a stream that compresses under a tighter bound than the one it
// promises, for rollups that use the room up level by level.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "quantile/combine.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"

namespace quantile {
namespace {

std::vector<double> normalValues(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> v(n);
  for (double& x : v) x = normal(rng);
  return v;
}

std::map<double, double> divided(const std::map<double, double>& targets, double h) {
  std::map<double, double> out;
  for (const auto& [q, e] : targets) out[q] = e / h;
  return out;
}

// A stream with headroom h keeps exactly the entries of a stream built at
// the bound divided by h, while it promises (and writes out) the bound it
// was asked for.
TEST(Headroom, CompressesAsTheTighterBoundAndPromisesItsOwn) {
  const std::map<double, double> table{{0.5, 0.01}, {0.99, 0.001}};
  const std::vector<double> values = normalValues(200000, 7);
  for (const Batch batch : {Batch::kFixed, Batch::kGrowing}) {
    for (const double h : {2.0, 3.0, 10.0}) {
      const StreamOptions options{batch, h};
      const std::vector<std::pair<Stream, Stream>> pairs{
          {NewLowBiased(0.01, options), NewLowBiased(0.01 / h, {batch})},
          {NewHighBiased(0.001, options), NewHighBiased(0.001 / h, {batch})},
          {NewTargeted(table, options), NewTargeted(divided(table, h), {batch})},
      };
      for (auto [roomy, tight] : pairs) {
        const BoundParameters promised = roomy.Bound();
        roomy.InsertMany(values);
        tight.InsertMany(values);
        EXPECT_EQ(roomy.Bound(), promised);
        EXPECT_EQ(roomy.Options(), options);
        EXPECT_EQ(roomy.Samples(), tight.Samples()) << ToString(promised) << " h=" << h;
        EXPECT_EQ(roomy.QueryWithRanks(0.99), tight.QueryWithRanks(0.99));

        const std::string bytes = Serialize(roomy);
        EXPECT_EQ(bytes[4], 2) << "headroom needs the second format version";
        std::string error;
        std::optional<Stream> back = Deserialize(bytes, &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(back->Options(), options);
        EXPECT_EQ(back->Bound(), promised);
        EXPECT_EQ(Serialize(*back), bytes);
      }
    }
  }
}

TEST(Headroom, CanonicalForm) {
  const std::vector<std::pair<double, double>> cases{
      {NAN, 1}, {-3, 1}, {0.5, 1}, {1, 1}, {1.5, 1.5}, {1024, 1024}, {1e9, 1024}, {INFINITY, 1024},
  };
  for (const auto& [given, canonical] : cases) {
    EXPECT_EQ(NewLowBiased(0.01, {Batch::kFixed, given}).Options().Headroom, canonical) << given;
    EXPECT_EQ(NewTargeted({{0.5, 0.01}}, {Batch::kGrowing, given}).Options().Headroom, canonical);
  }
  // No headroom writes the first version, byte for byte as before.
  Stream plain = NewLowBiased(0.01, {Batch::kFixed, 0.5});
  plain.Insert(1);
  EXPECT_EQ(Serialize(plain), Serialize([] {
              Stream s = NewLowBiased(0.01);
              s.Insert(1);
              return s;
            }()));
}

// Streams of one promise and different headroom merge and combine; the
// result takes the first one's options and keeps the promise.
TEST(Headroom, DifferentHeadroomCombines) {
  Stream a = NewHighBiased(0.01, {Batch::kGrowing, 4});
  Stream b = NewHighBiased(0.01, {Batch::kGrowing, 1});
  const std::vector<double> values = normalValues(100000, 3);
  for (std::size_t i = 0; i < values.size(); ++i) (i % 2 ? a : b).Insert(values[i]);
  Stream* both[] = {&a, &b};
  std::optional<Stream> all = Combine(both);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Options().Headroom, 4);
  EXPECT_EQ(all->Bound(), a.Bound());
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  for (const double q : {0.5, 0.9, 0.99, 0.999}) {
    const Estimate answer = all->QueryWithRanks(q);
    const auto below =
        std::lower_bound(sorted.begin(), sorted.end(), answer.Value) - sorted.begin();
    const auto through =
        std::upper_bound(sorted.begin(), sorted.end(), answer.Value) - sorted.begin();
    // The value stands at one of the certified ranks.
    EXPECT_LE(answer.MinRank, through) << q;
    EXPECT_GE(answer.MaxRank, below + 1) << q;
  }
  EXPECT_TRUE(b.Merge(a));
  EXPECT_EQ(b.Options().Headroom, 1);
}

}  // namespace
}  // namespace quantile
