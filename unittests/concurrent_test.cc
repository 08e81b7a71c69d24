// ConcurrentStream: a lone inserting thread gets a plain stream's answers;
// many threads lose and double nothing while readers and resets run; the
// accuracy checks' workloads hold their bounds through it; threads and
// streams end in either order.

#include "quantile/concurrent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quantile/serialize.h"
#include "quantile/stream_test.h"

namespace quantile {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Bound {
  const char* name;
  std::function<Stream()> make;
};

const Bound kBounds[] = {
    {"targeted", [] { return NewTargeted(Targets); }},
    {"low-biased", [] { return NewLowBiased(0.01); }},
    {"high-biased", [] { return NewHighBiased(0.01); }},
};

// The quantiles every comparison sweeps, the odd ones included.
const double kSweep[] = {-1, 0, 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1, 2, kNaN};

// Runs `body(i)` on `threads` threads at once and waits for them.
void runThreads(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(body, i);
  for (std::thread& t : pool) t.join();
}

TEST(ConcurrentStreamTest, OneThreadAnswersAsAStream) {
  for (const Bound& b : kBounds) {
    for (std::size_t n : {0u, 1u, 7u, 499u, 500u, 501u, 20'000u}) {
      SCOPED_TRACE(testing::Message() << b.name << " n=" << n);
      Stream plain = b.make();
      ConcurrentStream c(b.make());
      for (std::size_t i = 0; i < n; ++i) {
        // A spread-out, unsorted sequence with repeats.
        const double v = static_cast<double>((i * 7919) % 1000) - 300;
        plain.Insert(v);
        c.Insert(v);
      }
      EXPECT_EQ(c.Count(), plain.Count());
      for (double q : kSweep) EXPECT_EQ(c.Query(q), plain.Query(q)) << "q=" << q;
      EXPECT_EQ(c.Samples(), plain.Samples());
      EXPECT_EQ(c.Snapshot().Samples(), plain.Samples());
    }
  }
}

TEST(ConcurrentStreamTest, TakesThePrototypesBoundAndContents) {
  Stream proto = NewHighBiased(0.02);
  for (double v : {3.0, 1.0, 2.0}) proto.Insert(v);
  ConcurrentStream c(proto, 8);
  EXPECT_EQ(c.Bound(), proto.Bound());
  EXPECT_EQ(c.Stripes(), 8u);
  EXPECT_EQ(c.Count(), 3);
  EXPECT_EQ(c.Query(0.5), proto.Query(0.5));
  c.Insert(4);
  EXPECT_EQ(c.Count(), 4);
  EXPECT_EQ(c.Snapshot().Bound(), proto.Bound());
}

TEST(ConcurrentStreamTest, OddInput) {
  ConcurrentStream c(NewTargeted(Targets), 3);
  EXPECT_EQ(c.Stripes(), 4u);  // rounded up to a power of two
  EXPECT_EQ(c.Count(), 0);
  for (double q : kSweep) EXPECT_EQ(c.Query(q), 0) << q;
  EXPECT_TRUE(c.Samples().empty());
  c.Insert(kNaN);
  EXPECT_EQ(c.Count(), 0);
  c.Insert(-std::numeric_limits<double>::infinity());
  c.Insert(5);
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(c.Query(-3), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(c.Query(3), 5);
  c.Reset();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.Query(0.5), 0);
  EXPECT_EQ(c.Bound(), NewTargeted(Targets).Bound());
}

// The serialized form is the combined stream's: it reads back as a Stream
// with the same samples, count and answers.
TEST(ConcurrentStreamTest, SerializesAsTheCombinedStream) {
  for (std::size_t n : {0u, 10u, 5000u}) {
    SCOPED_TRACE(n);
    ConcurrentStream c(NewHighBiased(0.01), 4);
    runThreads(4, [&](int t) {
      for (std::size_t i = 0; i < n; ++i) c.Insert(static_cast<double>(i * 4 + t));
    });
    Stream snapshot = c.Snapshot();
    std::string why;
    std::optional<Stream> back = Deserialize(c.Serialize(), &why);
    ASSERT_TRUE(back.has_value()) << why;
    EXPECT_EQ(back->Count(), c.Count());
    EXPECT_EQ(back->Bound(), c.Bound());
    for (double q : kSweep) EXPECT_EQ(back->Query(q), snapshot.Query(q)) << q;
    EXPECT_EQ(back->Samples(), snapshot.Samples());
  }
}

// The verifiers of the accuracy checks, applied to values fed from several
// threads: one stream per thread's share merged, so the merged answer must
// still fall inside the verifier's rank range.
TEST(ConcurrentStreamTest, AccuracyWorkloadsFromSeveralThreads) {
  struct Case {
    const char* name;
    Stream (*make)();
    void (*verify)(harness::CheckContext&, std::vector<double>&, Stream&);
  };
  const Case cases[] = {
      {"targeted", [] { return NewTargeted(Targets); }, verifyPercsWithAbsoluteEpsilon},
      {"low-biased", [] { return NewLowBiased(0.01); }, verifyLowPercsWithRelativeEpsilon},
      {"high-biased", [] { return NewHighBiased(0.01); }, verifyHighPercsWithRelativeEpsilon},
  };
  for (const Case& k : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << k.name << " threads=" << threads);
      seedNormal(42);
      Stream source = k.make();
      std::vector<double> values = populateStream(source);
      ConcurrentStream c(k.make());
      runThreads(threads, [&](int t) {
        for (std::size_t i = static_cast<std::size_t>(t); i < values.size();
             i += static_cast<std::size_t>(threads)) {
          c.Insert(values[i]);
        }
      });
      ASSERT_EQ(c.Count(), static_cast<std::int64_t>(values.size()));
      Stream snapshot = c.Snapshot();
      for (double q : kSweep) EXPECT_EQ(c.Query(q), snapshot.Query(q)) << q;
      harness::CheckContext ctx;
      k.verify(ctx, values, snapshot);
      for (const auto& m : ctx.Messages()) ADD_FAILURE() << m.text;
    }
  }
}

// 16 threads insert 0, 1, ..., 16 * kPer - 1 (each value once) while two
// threads read and, before that, while a thread resets. The final count is
// exact and every answer lies within the bound (twice the stream's, for the
// merge) of the exact rank.
TEST(ConcurrentStreamTest, StressInsertQueryReset) {
  constexpr int kWriters = 16;
  constexpr std::int64_t kPer = 20'000;
  constexpr std::int64_t kTotal = kWriters * kPer;
  constexpr double kEpsilon = 0.01;
  ConcurrentStream c(NewLowBiased(kEpsilon));

  // Round 1: values that a Reset racing with them may or may not drop.
  {
    std::atomic<bool> done{false};
    std::thread resetter([&] {
      while (!done.load()) c.Reset();
    });
    runThreads(kWriters, [&](int t) {
      for (int i = 0; i < 2000; ++i) c.Insert(-1 - t);
    });
    done = true;
    resetter.join();
    c.Reset();  // after every round-1 insert returned: drops them all
  }
  ASSERT_EQ(c.Count(), 0);

  // Round 2: new threads insert the known values while readers check what
  // they see: counts never fall and never exceed the total, answers are
  // among the values inserted.
  std::atomic<int> writing{kWriters};
  std::atomic<bool> readerFailed{false};
  auto reader = [&](int) {
    std::int64_t last = 0;
    while (writing.load() > 0) {
      const std::int64_t n = c.Count();
      const double q = c.Query(0.5);
      const quantile::Samples samples = c.Samples();
      double width = 0;
      for (const Sample& s : samples) width += s.Width;
      if (n < last || n > kTotal || width > kTotal || q < 0 || q >= kTotal || q != std::floor(q)) {
        readerFailed = true;
      }
      last = n;
    }
  };
  std::thread r1(reader, 0), r2(reader, 1);
  runThreads(kWriters, [&](int t) {
    for (std::int64_t i = 0; i < kPer; ++i) c.Insert(static_cast<double>(i * kWriters + t));
    writing.fetch_sub(1);
  });
  r1.join();
  r2.join();
  EXPECT_FALSE(readerFailed);

  ASSERT_EQ(c.Count(), kTotal);
  const quantile::Samples samples = c.Samples();
  double width = 0;
  for (const Sample& s : samples) width += s.Width;
  EXPECT_EQ(width, kTotal);
  // Value v has rank v + 1: the error is |answer + 1 - q * n|.
  for (double q : {0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99}) {
    const double got = c.Query(q);
    const double allowed = 2 * (2 * kEpsilon * q * kTotal) + 1;
    EXPECT_LE(std::abs(got + 1 - q * kTotal), allowed) << "q=" << q << " got " << got;
  }
  EXPECT_EQ(c.Query(1), kTotal - 1);
}

// Threads that used a stream outlive it, then use a new one (perhaps at the
// same address): no state of the old stream is left in them.
TEST(ConcurrentStreamTest, StreamDestroyedWhileItsThreadsLive) {
  constexpr int kThreads = 4;
  std::unique_ptr<ConcurrentStream> c = std::make_unique<ConcurrentStream>(NewLowBiased(0.01));
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c->Insert(i);
      sync.arrive_and_wait();  // the stream is replaced
      sync.arrive_and_wait();
      for (int i = 0; i < 1000; ++i) c->Insert(i);
    });
  }
  sync.arrive_and_wait();
  EXPECT_EQ(c->Count(), kThreads * 1000);
  c.reset();
  c = std::make_unique<ConcurrentStream>(NewLowBiased(0.01));
  sync.arrive_and_wait();
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(c->Count(), kThreads * 1000);
  EXPECT_EQ(c->Query(1), 999);
}

// A thread that exits right after inserting leaves its values counted, and
// a read between batches of short-lived threads sees every batch so far.
TEST(ConcurrentStreamTest, ShortLivedThreadsLoseNothing) {
  ConcurrentStream c(NewTargeted(Targets), 4);
  std::int64_t want = 0;
  for (int round = 0; round < 20; ++round) {
    const int inserts = 1 + round * 37;
    runThreads(3, [&](int t) {
      for (int i = 0; i < inserts; ++i) c.Insert(t * 1000 + i);
    });
    want += 3 * inserts;
    ASSERT_EQ(c.Count(), want) << round;
    ASSERT_EQ(c.Query(1), 2000 + inserts - 1) << round;
  }
}

// An insert is seen by the queries after its thread is joined, even when it
// found its stripe busy (a reader holds the stripes while it copies them):
// each round's thread inserts a new maximum, which Query(1) must answer.
TEST(ConcurrentStreamTest, AnInsertIsSeenOnceItsThreadIsJoined) {
  ConcurrentStream c(NewLowBiased(0.01), 2);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) static_cast<void>(c.Query(0.5));
  });
  for (int round = 1; round <= 400; ++round) {
    std::thread writer([&c, round] { c.Insert(round); });
    writer.join();
    ASSERT_EQ(c.Query(1), round);
    ASSERT_EQ(c.Count(), round);
  }
  stop.store(true);
  reader.join();
}

}  // namespace
}  // namespace quantile
