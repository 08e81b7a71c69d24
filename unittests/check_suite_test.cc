// The program's checks of the library: fixtures, the data generator, the
// verifiers' ranks and messages, and every check passing on this library.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quantile/stream_test.h"

namespace quantile {
namespace {

TEST(PopulateStreamTest, InsertsTheValuesItReturns) {
  seedNormal(42);
  Stream s = NewLowBiased(0.01);
  const std::vector<double> a = populateStream(s);
  ASSERT_EQ(a.size(), 100'100u);
  EXPECT_EQ(s.Count(), 100'100);
  for (std::size_t i = 0; i < a.size(); i += 20) ASSERT_GE(a[i], 1) << i;
  // Away from the outliers the values are plain deviates: some are negative.
  EXPECT_LT(*std::min_element(a.begin(), a.end()), -3);
}

TEST(PopulateStreamTest, SeedRepeatsTheList) {
  Stream s1 = NewTargeted(Targets);
  Stream s2 = NewTargeted(Targets);
  seedNormal(42);
  const std::vector<double> first = populateStream(s1);
  seedNormal(7);
  const std::vector<double> other = populateStream(s2);
  seedNormal(42);
  Stream s3 = NewTargeted(Targets);
  EXPECT_EQ(populateStream(s3), first);
  EXPECT_NE(other, first);
}

// The first deviates of seed 42, pinned so that a change of method (or a
// standard library whose engine differed) shows here rather than as a rare
// accuracy failure.
TEST(NormalSourceTest, SeedFortyTwoSequence) {
  seedNormal(42);
  std::vector<double> got;
  for (int i = 0; i < 4; ++i) got.push_back(normalDeviate());
  seedNormal(42);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(normalDeviate(), got[static_cast<std::size_t>(i)]);
  EXPECT_THAT(got, ::testing::ElementsAre(1.2938204232729367, 0.70498826642085988,
                                          0.39797739618378869, -0.57409480672026136));
}

// Flake budget: none; the seed is fixed. Over 10^6 deviates the sample mean
// has standard error 0.001 and the variance about 0.0014, so the bounds are
// over five standard errors wide for any seed.
TEST(NormalSourceTest, MeanAndVariance) {
  seedNormal(1);
  constexpr int kDraws = 1'000'000;
  double sum = 0;
  double squares = 0;
  int beyondTwo = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double v = normalDeviate();
    sum += v;
    squares += v * v;
    if (std::abs(v) > 2) ++beyondTwo;
  }
  const double mean = sum / kDraws;
  EXPECT_NEAR(mean, 0, 0.005);
  EXPECT_NEAR(squares / kDraws - mean * mean, 1, 0.01);
  // P(|Z| > 2) = 0.0455; the count's standard error is about 208.
  EXPECT_NEAR(beyondTwo, 45'500, 1'200);
}

std::vector<std::string> texts(const harness::CheckContext& t) {
  std::vector<std::string> out;
  for (const harness::Message& m : t.Messages()) out.push_back(m.text);
  return out;
}

TEST(VerifierTest, ExactAnswersPass) {
  // 100 values stay in the stream's buffer, where answers are exact.
  std::vector<double> a(100);
  std::iota(a.begin(), a.end(), 1.0);
  std::reverse(a.begin(), a.end());
  Stream targeted = NewTargeted(Targets);
  Stream low = NewLowBiased(0.01);
  Stream high = NewHighBiased(0.01);
  for (const double v : a) {
    targeted.Insert(v);
    low.Insert(v);
    high.Insert(v);
  }
  harness::CheckContext t;
  std::vector<double> copy = a;
  verifyPercsWithAbsoluteEpsilon(t, copy, targeted);
  copy = a;
  verifyLowPercsWithRelativeEpsilon(t, copy, low);
  copy = a;
  verifyHighPercsWithRelativeEpsilon(t, copy, high);
  EXPECT_THAT(texts(t), ::testing::IsEmpty());
  EXPECT_TRUE(std::is_sorted(copy.begin(), copy.end()));
}

TEST(VerifierTest, AnswersOutsideTheRanksAreReportedWithTheirBounds) {
  // The stream holds 0..99, the list 1000..1099: every answer is below.
  std::vector<double> a(100);
  std::iota(a.begin(), a.end(), 1000.0);
  Stream s = NewTargeted(Targets);
  for (int v = 0; v < 100; ++v) s.Insert(v);
  harness::CheckContext t;
  verifyPercsWithAbsoluteEpsilon(t, a, s);
  // q=0.01: k = 1, lower = trunc(0.009 * 100) = 0 raised to 1, upper = ceil(1.1) = 2.
  // q=0.5: upper = ceil((0.5 + 0.05) * 100) = 56, since the double product exceeds 55;
  // q=0.1 and q=0.9: the products (0.1 + 0.01) * 100 and (0.9 + 0.01) * 100 are exactly
  // 11 and 91, so the upper ranks are 11 and 91.
  EXPECT_THAT(texts(t),
              ::testing::ElementsAre("q=0.010000: want 1000 [1000.000000,1001.000000], got 0",
                                     "q=0.100000: want 1009 [1008.000000,1010.000000], got 9",
                                     "q=0.500000: want 1049 [1044.000000,1055.000000], got 49",
                                     "q=0.900000: want 1089 [1088.000000,1090.000000], got 89",
                                     "q=0.990000: want 1098 [1097.000000,1099.000000], got 98"));
}

TEST(VerifierTest, ShortAndEmptyListsStayInBounds) {
  harness::CheckContext t;
  std::vector<double> one = {5};
  Stream s = NewLowBiased(0.01);
  s.Insert(5);
  verifyLowPercsWithRelativeEpsilon(t, one, s);
  EXPECT_FALSE(t.Failed());

  std::vector<double> none;
  Stream empty = NewHighBiased(0.01);
  verifyHighPercsWithRelativeEpsilon(t, none, empty);
  EXPECT_THAT(texts(t), ::testing::ElementsAre("q=0.990000: want NaN [NaN,NaN], got 0",
                                               "q=0.900000: want NaN [NaN,NaN], got 0",
                                               "q=0.500000: want NaN [NaN,NaN], got 0"));
}

}  // namespace
}  // namespace quantile
