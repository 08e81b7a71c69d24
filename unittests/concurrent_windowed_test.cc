// ConcurrentWindowedStream: one thread against the exact model of the window
// over a scripted clock; many threads inserting across slice ends while
// readers count and query, ending with exact counts and answers within the
// bound.

#include "quantile/concurrent_windowed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "quantile/serialize.h"
#include "quantile/stream_test.h"
#include "unittests/window_model.h"

namespace quantile {
namespace {

using std::chrono::seconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kSweep[] = {-1, 0, 0.01, 0.1, 0.5, 0.9, 0.99, 1, 2, kNaN};

// Inserts at irregular times, with idle gaps of part of a slice, most of a
// window and many windows; fewer than 500 values live at once, so answers
// are exact. Serialize gives the bytes of Snapshot.
TEST(ConcurrentWindowedStreamTest, OneThreadMatchesTheExactModel) {
  for (std::int64_t buckets : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "buckets=" << buckets);
    ScriptedClock clock;
    const Duration window = seconds(60);
    ConcurrentWindowedStream w(NewLowBiased(0.01), window, static_cast<std::size_t>(buckets),
                               clock.get(), 4);
    WindowModel model(clock.now, window / buckets, buckets);
    std::mt19937_64 rng(static_cast<std::uint64_t>(buckets));
    for (int i = 0; i < 1500; ++i) {
      if (i % 500 == 499) clock.now += window * 9;
      if (i % 200 == 199) clock.now += window - seconds(5);
      clock.now += std::chrono::milliseconds(rng() % 4000);
      const double v = i % 97 == 0 ? kNaN : static_cast<double>(rng() % 101) - 50;
      if (i % 2 == 0) {
        w.Insert(v, clock.now);
      } else {
        w.Insert(v);
      }
      model.Insert(v, clock.now);
      if (i % 10 != 0) continue;
      ASSERT_EQ(w.Count(), static_cast<std::int64_t>(model.Live(clock.now).size())) << i;
      for (double q : kSweep) ASSERT_EQ(w.Query(q), model.Query(q, clock.now)) << i << " q=" << q;
    }
    EXPECT_EQ(w.Serialize(), Serialize(w.Snapshot()));
    w.Reset();
    EXPECT_EQ(w.Count(), 0);
    EXPECT_EQ(w.Buckets(), static_cast<std::size_t>(buckets));
    EXPECT_EQ(w.Window(), window);
  }
}

// 8 writers insert round r's values, value v once each, at times inside
// slice r of a 3-slice window, while two readers count and query and the
// clock moves on a slice per round (inserts and the rotation race). After
// the last round the window holds exactly the last three rounds' values,
// and the answers lie within the bound (twice, for the combination).
TEST(ConcurrentWindowedStreamTest, ManyThreadsAcrossSliceEnds) {
  constexpr int kWriters = 8;
  constexpr std::int64_t kPer = 5'000;  // values a writer inserts a round
  constexpr int kRounds = 5;
  constexpr double kEpsilon = 0.01;
  const Duration slice = seconds(10);
  const TimePoint t0(seconds(1000));
  std::atomic<TimePoint::rep> clockTicks{t0.time_since_epoch().count()};
  const WindowedStream::Clock clock = [&] { return TimePoint(Duration(clockTicks.load())); };
  ConcurrentWindowedStream w(NewLowBiased(kEpsilon), slice * 3, 3, clock);
  constexpr std::int64_t kRound = kWriters * kPer;
  std::atomic<bool> readerFailed{false};
  for (int round = 0; round < kRounds; ++round) {
    const TimePoint start = t0 + slice * round;
    clockTicks = start.time_since_epoch().count();
    std::atomic<int> writing{kWriters};
    auto reader = [&] {
      while (writing.load() > 0) {
        const std::int64_t n = w.Count();
        const double q = w.Query(0.5);
        if (n < 0 || n > 3 * kRound || q < 0 || q >= kRounds * kRound || q != std::floor(q)) {
          readerFailed = true;
        }
      }
    };
    std::thread r1(reader), r2(reader);
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (std::int64_t i = 0; i < kPer; ++i) {
          const double v = static_cast<double>(round * kRound + i * kWriters + t);
          w.Insert(v, start + Duration(i));  // the slice's first ticks
        }
        writing.fetch_sub(1);
      });
    }
    for (std::thread& t : writers) t.join();
    r1.join();
    r2.join();
  }
  EXPECT_FALSE(readerFailed);
  // Rounds 2, 3 and 4 are in the window: values 2 * kRound ... 5 * kRound - 1.
  constexpr std::int64_t kLive = 3 * kRound;
  ASSERT_EQ(w.Count(), kLive);
  for (double q : {0.01, 0.1, 0.5, 0.9, 0.99}) {
    const double rank = w.Query(q) - 2 * kRound + 1;
    const double allowed = 2 * (2 * kEpsilon * q * kLive) + 1;
    EXPECT_LE(std::abs(rank - q * kLive), allowed) << "q=" << q;
  }
  // A long idle period empties it.
  clockTicks = (t0 + slice * 100).time_since_epoch().count();
  EXPECT_EQ(w.Count(), 0);
  EXPECT_EQ(w.Query(0.5), 0);
}

}  // namespace
}  // namespace quantile
