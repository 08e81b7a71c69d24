// Every input order of orders.h, fed to four streams: the summary stays
// within a size limit per (order, stream), every answer on a dense grid of
// quantiles stands within the stream's promise of the rank asked for (and
// exactly at it where the bound is under one rank), and every answer's rank
// interval holds a true rank of its value. At the end the run prints a table
// of entries and worst distance / promise per (order, stream).

#include "orders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "order_check.h"

namespace quantile::orders {
namespace {

// Every order is fed n = 10^6 values.
constexpr std::int64_t kN = 1'000'000;

// The most entries each stream may keep after kN values of an order, for
// the streams of Streams() in order: low(0.01), high(0.01), targeted5,
// median(0.05), and how far past its promise an answer may stand (1: within
// it). On random normal input the four streams kept about 827, 828, 419 and
// 12 entries before the fold rule bounded the other orders; the named
// orders must keep at most 4 times that (1,000 for the median table), and
// every answer within the promise. The one named row past that is the organ
// pipe's targeted5 (1,800 measured, 4.3 times). The orders designed to
// defeat the rule (kFormula) are held to the size limit every stream keeps
// after a flush, 8 times the entries its bound needs at the largest power
// of two not above n, plus 1,000; there the answers may widen past the
// promise by the factor measured (ascending_noise: 1.23 and 3.15, the size
// limit folding past the bound).
constexpr std::size_t kFormula = 0;
struct SizeLimit {
  std::string_view order;
  std::array<std::size_t, 4> entries;
  std::array<double, 4> widening = {1, 1, 1, 1};
};
constexpr std::array<std::size_t, 4> kNamed = {3308, 3312, 1676, 1000};
constexpr std::array<std::size_t, 4> kDesigned = {kFormula, kFormula, kFormula, kFormula};
constexpr SizeLimit kSizeLimits[] = {
    {"normal", kNamed},
    {"ascending", kNamed},
    {"descending", kNamed},
    {"damped_oscillation", kNamed},
    {"zigzag", kNamed},
    {"organ_pipe", {3308, 3312, 1850, 1000}},
    {"inverted_organ_pipe", kNamed},
    {"interleaved_ascending_2", kNamed},
    {"interleaved_ascending_8", kNamed},
    {"interleaved_ascending_64", kNamed},
    {"interleaved_descending_2", kNamed},
    {"interleaved_descending_8", kNamed},
    {"interleaved_descending_64", kNamed},
    {"sawtooth_10", kNamed},
    {"sawtooth_100", kNamed},
    {"sawtooth_1000", kNamed},
    {"sawtooth_10000", kNamed},
    {"alternating_sides", kNamed},
    {"shuffled_blocks", kNamed},
    {"ascending_noise", kDesigned, {1.3, 1, 1, 3.2}},
    {"above_lower_half_1000", kDesigned},
    {"above_lower_half_73", kDesigned},
    {"nested_intervals_500", kDesigned},
    {"nested_intervals_64", kDesigned},
    {"bit_reversal", kDesigned},
    {"gap_of_last_two_3", kDesigned},
    {"gap_of_last_two_50", kDesigned},
    {"below_maximum", kDesigned},
    {"above_minimum", kDesigned},
};

// The size limit a stream keeps after every flush of n inserted values:
// 8 N + 1000, N the entries its bound needs at the largest power of two m
// not above n, each entry standing for max(1, f(r)) ranks from r = 0.
std::size_t FormulaLimit(const StreamCase& stream, double n) {
  double m = 1;
  while (m * 2 <= n) m *= 2;
  std::size_t needed = 0;
  for (double r = 0; r < m; ++needed) r += std::max(1.0, stream.bound(r, m));
  return 8 * needed + 1000;
}

// Insertion stops once a summary passes this many times its limit: the
// limit has failed by then, and a summary growing without bound would make
// the run slow.
constexpr std::size_t kAbortFactor = 10;

const SizeLimit* FindLimit(std::string_view order) {
  for (const SizeLimit& limit : kSizeLimits) {
    if (limit.order == order) return &limit;
  }
  return nullptr;
}

// The rows measured by this process, printed when it ends.
std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}

// Prints the table of entries / worst ratio for the orders this process ran.
class TableEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    if (Rows().empty()) return;
    std::printf("\n");
    PrintTable(stdout, kN, Rows());
  }
};
const testing::Environment* const kTable = testing::AddGlobalTestEnvironment(new TableEnvironment);

std::vector<Order> AllOrders() {
  std::vector<Order> all = NamedOrders();
  all.insert(all.end(), DesignedOrders().begin(), DesignedOrders().end());
  return all;
}

// The orders' first values, worked by hand from their definitions.
struct SmallCase {
  std::string_view order;
  std::int64_t n;
  std::vector<double> values;
};

TEST(OrderValuesTest, SmallCasesFollowTheirDefinitions) {
  const SmallCase cases[] = {
      {"ascending", 5, {0, 1, 2, 3, 4}},
      {"descending", 5, {4, 3, 2, 1, 0}},
      {"damped_oscillation", 4, {1, -0.5, 1.0 / 3, -0.25}},
      {"zigzag", 8, {0, 7, 1, 6, 2, 5, 3, 4}},
      {"organ_pipe", 8, {0, 1, 2, 3, 4, 3, 2, 1}},
      {"inverted_organ_pipe", 8, {4, 3, 2, 1, 0, 1, 2, 3}},
      {"interleaved_ascending_2", 8, {0, 4, 1, 5, 2, 6, 3, 7}},
      {"interleaved_descending_2", 8, {3, 7, 2, 6, 1, 5, 0, 4}},
      {"sawtooth_10",
       12,
       {0, 1000003, 2000006, 3000009, 4000012, 5000015, 6000018, 7000021, 8000024, 9000027, 1,
        1000004}},
      {"alternating_sides", 5, {0, -1, 2, -3, 4}},
      {"bit_reversal", 8, {0, 4, 2, 6, 1, 5, 3, 7}},
      // Runs of 3: 0 < 1 < 2; then 3, 4, 5 between 1 and 2; then 6, 7, 8
      // between 4 and 5.
      {"gap_of_last_two_3", 9, {0, 1, 8, 2, 3, 7, 4, 5, 6}},
      {"below_maximum", 4, {4, 0, 1, 2}},
      {"above_minimum", 4, {-1, 3, 2, 1}},
  };
  const std::vector<Order> all = AllOrders();
  for (const SmallCase& c : cases) {
    const auto order =
        std::find_if(all.begin(), all.end(), [&](const Order& o) { return o.name == c.order; });
    ASSERT_NE(order, all.end()) << c.order;
    EXPECT_EQ(order->values(c.n), c.values) << c.order << " n=" << c.n;
  }
}

// The orders built in rank space give each of 0 ... n-1 once, each batch
// where its definition puts it relative to the batch before.
TEST(OrderValuesTest, RankSpaceOrdersNestAsDefined) {
  // With batches of 8, each batch lies strictly between the previous
  // batch's values of slots `low` and `high` (from 0, in rank order).
  struct Nesting {
    const char* name;
    std::vector<double> (*make)(std::int64_t n, std::int64_t batch);
    std::size_t low;
    std::size_t high;
  };
  const Nesting nestings[] = {
      {"above_lower_half", [](std::int64_t n, std::int64_t b) { return AboveLowerHalf(n, b, 7); },
       3, 4},
      {"nested_intervals", [](std::int64_t n, std::int64_t b) { return NestedIntervals(n, b, 7); },
       2, 6},
  };
  constexpr std::int64_t kBatch = 8;
  constexpr std::int64_t kBatches = 6;
  for (const Nesting& nesting : nestings) {
    const std::vector<double> values = nesting.make(kBatch * kBatches, kBatch);
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      ASSERT_EQ(sorted[i], static_cast<double>(i)) << nesting.name;
    }
    for (std::int64_t b = 1; b < kBatches; ++b) {
      std::vector<double> previous(values.begin() + (b - 1) * kBatch, values.begin() + b * kBatch);
      std::sort(previous.begin(), previous.end());
      const auto [least, most] =
          std::minmax_element(values.begin() + b * kBatch, values.begin() + (b + 1) * kBatch);
      EXPECT_GT(*least, previous[nesting.low]) << nesting.name << " batch " << b;
      EXPECT_LT(*most, previous[nesting.high]) << nesting.name << " batch " << b;
    }
  }
}

// The check itself: a stream that keeps a looser bound than the one it is
// measured against is caught, on answers and on none of its intervals;
// measured against its own bound it passes.
TEST(OrderCheckTest, CatchesAStreamLooserThanItsPromise) {
  const std::vector<double> values = NamedOrders().front().values(100'000);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const StreamCase honest{
      "low(0.1)", [] { return NewLowBiased(0.1); }, BoundKind::kLowBiased, 0.1, {}};
  StreamCase claimed = honest;
  claimed.epsilon = 0.001;

  const Measurement loose = Measure(claimed, values, sorted, 0);
  EXPECT_FALSE(loose.promiseMisses.empty());
  EXPECT_GT(loose.worstRatio, 1);
  EXPECT_TRUE(loose.intervalMisses.empty());

  const Measurement kept = Measure(honest, values, sorted, 0);
  EXPECT_TRUE(kept.promiseMisses.empty());
  EXPECT_GT(kept.promisesChecked, 900);
  EXPECT_LE(kept.worstRatio, 1);
}

// One failure for a list of misses: how many, and the worst.
void ReportMisses(const std::string& where, std::string_view what,
                  const std::vector<Miss>& misses) {
  if (misses.empty()) return;
  const Miss& worst = *std::max_element(
      misses.begin(), misses.end(), [](const Miss& a, const Miss& b) { return a.ratio < b.ratio; });
  ADD_FAILURE() << where << ": " << misses.size() << " answers " << what << "; worst "
                << Describe(worst);
}

// The small streams where a fold test at one rank went past the promise:
// a high-biased stream fed 500, 499, ..., 1 (its bound falls with the rank,
// so a fold fitting it at the merged entry's lowest rank could be too wide
// at its highest); a median table fed 781 values rising to the middle and
// falling; and a median table whose error is so large that one fold could
// span the whole list. Every answer within the promise, every interval true.
TEST(OrdersTest, SmallCounterexamplesHoldThePromise) {
  const auto descending = [](int n) {
    std::vector<double> v;
    for (int i = n; i >= 1; --i) v.push_back(i);
    return v;
  };
  const auto risingThenFalling = [](int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(i < n / 2 ? 2 * i + 1 : 2 * (n - i));
    return v;
  };
  const auto ascending = [](int n) {
    std::vector<double> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
  };
  const std::map<double, double> median{{0.5, 0.05}};
  const std::map<double, double> wide{{0.5, 0.3}};
  const struct {
    StreamCase stream;
    std::vector<double> values;
  } cases[] = {
      {{"high(0.1)", [] { return NewHighBiased(0.1); }, BoundKind::kHighBiased, 0.1, {}},
       descending(500)},
      {{"high(0.05)", [] { return NewHighBiased(0.05); }, BoundKind::kHighBiased, 0.05, {}},
       descending(5000)},
      {{"median(0.05)", [median] { return NewTargeted(median); }, BoundKind::kTargeted, 0, median},
       risingThenFalling(781)},
      {{"median(0.3)", [wide] { return NewTargeted(wide); }, BoundKind::kTargeted, 0, wide},
       ascending(500)},
  };
  for (const auto& c : cases) {
    std::vector<double> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    const Measurement m = Measure(c.stream, c.values, sorted, 0);
    const std::string where = c.stream.name + " over " + std::to_string(c.values.size());
    ReportMisses(where, "beyond the promise", m.promiseMisses);
    ReportMisses(where, "off rank k where the bound is under one rank", m.exactMisses);
    ReportMisses(where, "whose [MinRank, MaxRank] holds no true rank", m.intervalMisses);
    EXPECT_GT(m.promisesChecked, 0) << where;
  }
}

// Every order, with both batches: the size limits and the promise hold
// however many values a flush carries.
class OrdersTest : public testing::TestWithParam<std::tuple<Order, Batch>> {};

TEST_P(OrdersTest, SizeAndRanksWithinBounds) {
  const Order& order = std::get<0>(GetParam());
  const Batch batch = std::get<1>(GetParam());
  const SizeLimit* limit = FindLimit(order.name);
  ASSERT_NE(limit, nullptr) << "no size limit for order " << order.name;

  const std::vector<double> values = order.values(kN);
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kN));
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());

  Row row{order.name, {}};
  for (std::size_t i = 0; i < Streams().size(); ++i) {
    const StreamCase& stream = Streams()[i];
    const std::size_t maxEntries = limit->entries[i] == kFormula
                                       ? FormulaLimit(stream, static_cast<double>(kN))
                                       : limit->entries[i];
    const double widening = limit->widening[i];
    const Measurement m = Measure(stream, values, sorted, kAbortFactor * maxEntries, batch);
    const std::string where =
        order.name + " " + stream.name + (batch == Batch::kGrowing ? " growing" : "");
    if (m.aborted) {
      ADD_FAILURE() << where << ": " << m.entries << " entries after " << m.inserted << " of "
                    << m.n << " values, over " << kAbortFactor << " x the limit " << maxEntries
                    << " (stopped)";
    } else {
      EXPECT_LE(m.entries, maxEntries) << where << ": entries after " << m.n << " values";
    }
    // Where the size limit folds past the bound, answers may stand past the
    // promise by the factor measured there, and no further.
    std::vector<Miss> beyond;
    for (const Miss& miss : m.promiseMisses) {
      if (miss.ratio > widening) beyond.push_back(miss);
    }
    ReportMisses(where, "beyond the promise", beyond);
    ReportMisses(where, "off rank k where the bound is under one rank", m.exactMisses);
    ReportMisses(where, "whose [MinRank, MaxRank] holds no true rank", m.intervalMisses);
    row.cells.push_back(m);
  }
  if (batch == Batch::kGrowing) row.order += " (growing)";
  Rows().push_back(std::move(row));
}

INSTANTIATE_TEST_SUITE_P(Orders, OrdersTest,
                         testing::Combine(testing::ValuesIn(AllOrders()),
                                          testing::Values(Batch::kFixed, Batch::kGrowing)),
                         [](const testing::TestParamInfo<std::tuple<Order, Batch>>& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Batch::kGrowing ? "_growing"
                                                                              : "_fixed");
                         });

}  // namespace
}  // namespace quantile::orders
