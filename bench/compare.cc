// Compares, in one process and on the same inputs:
//   Library     quantile::Stream
//   Reference   the straightforward implementation (unittests/reference)
//   SortFloor   appending to a 500-value buffer and std::sort-ing it when full
//   EP2         Boost.Accumulators' extended_p_square_quantile
// and prints, after Google Benchmark's own table, the ratio of each
// implementation's time to the library's.
//
//   build-bench/bench/quantile_bench                       # everything
//   build-bench/bench/quantile_bench --benchmark_filter=Query

// <sstream> must come before Boost.Accumulators.
// clang-format off
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <sstream>  // before Boost.Accumulators, which uses std::ostringstream unincluded
#include <string>
#include <thread>
#include <vector>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/extended_p_square_quantile.hpp>
#include <boost/accumulators/statistics/stats.hpp>
// clang-format on

#include "bench/fastest_reporter.h"
#include "quantile/concurrent.h"
#include "quantile/concurrent_windowed.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"
#include "quantile/windowed.h"
#include "reference/reference.h"

namespace {

namespace acc = boost::accumulators;

const std::map<double, double> kTargets{
    {0.01, 0.001}, {0.1, 0.01}, {0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
const std::map<double, double> kTargetsSmallEpsilon{
    {0.01, 0.0001}, {0.1, 0.001}, {0.5, 0.005}, {0.9, 0.001}, {0.99, 0.0001}};

// The streams under test, built alike for every implementation.
enum class Kind { targeted, targetedSmallEpsilon, biased, biasedSmallEpsilon };

quantile::Stream makeLibrary(Kind k) {
  switch (k) {
    case Kind::targeted:
      return quantile::NewTargeted(kTargets);
    case Kind::targetedSmallEpsilon:
      return quantile::NewTargeted(kTargetsSmallEpsilon);
    case Kind::biased:
      return quantile::NewLowBiased(0.01);
    case Kind::biasedSmallEpsilon:
      break;
  }
  return quantile::NewLowBiased(0.0001);
}

quantile::reference::Stream makeReference(Kind k) {
  namespace ref = quantile::reference;
  switch (k) {
    case Kind::targeted:
      return ref::Stream(ref::targeted(kTargets));
    case Kind::targetedSmallEpsilon:
      return ref::Stream(ref::targeted(kTargetsSmallEpsilon));
    case Kind::biased:
      return ref::Stream(ref::lowBiased(0.01));
    case Kind::biasedSmallEpsilon:
      break;
  }
  return ref::Stream(ref::lowBiased(0.0001));
}

// The cost of buffering alone: append, and sort every 500 values.
class SortFloor {
 public:
  void Insert(double v) {
    buf[size++] = v;
    if (size == 500) {
      std::sort(buf, buf + size);
      benchmark::DoNotOptimize(buf[0]);
      size = 0;
    }
  }

 private:
  double buf[500];
  std::size_t size = 0;
};

class EP2 {
 public:
  EP2() : a(acc::extended_p_square_probabilities = probabilities()) {}
  void Insert(double v) { a(v); }
  double Query(double q) { return acc::quantile(a, acc::quantile_probability = q); }

 private:
  static std::vector<double> probabilities() { return {0.01, 0.1, 0.5, 0.9, 0.99}; }
  acc::accumulator_set<double, acc::stats<acc::tag::extended_p_square_quantile>> a;
};

const std::vector<double>& normalValues() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    std::vector<double> v(1 << 20);
    for (double& x : v) x = normal(rng);
    return v;
  }();
  return values;
}

template <typename Make>
void insertAscending(benchmark::State& state, Make make) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = make();
    state.ResumeTiming();
    const double n = static_cast<double>(state.range(0));
    for (double v = 0; v < n; v += 1) s.Insert(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Make>
void insertNormal(benchmark::State& state, Make make) {
  const std::vector<double>& values = normalValues();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = make();
    state.ResumeTiming();
    for (double v : values) s.Insert(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

// Queries sweeping [0, 1) over the benchmark's iterations.
template <typename S>
void sweepQueries(benchmark::State& state, S& s) {
  const double n = static_cast<double>(state.max_iterations);
  double i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Query(i / n));
    i += 1;
  }
  state.SetItemsProcessed(state.iterations());
}

// A million ascending values inserted untimed, then a sweep of queries.
template <typename Make>
void querySweep(benchmark::State& state, Make make) {
  auto s = make();
  for (double v = 0; v < 1000000; v += 1) s.Insert(v);
  sweepQueries(state, s);
}

// A million normal values with a query after every thousand insertions;
// reported per query, insertions included.
template <typename Make>
void queryWhileInserting(benchmark::State& state, Make make, bool query) {
  const std::vector<double>& values = normalValues();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = make();
    state.ResumeTiming();
    for (std::size_t i = 0; i < 1000000; ++i) {
      s.Insert(values[i]);
      if (query && i % 1000 == 999) benchmark::DoNotOptimize(s.Query(0.99));
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

constexpr std::int64_t kInserts = 1 << 20;

#define KIND_BENCHMARKS(NAME, KIND)                                              \
  void Library_Insert##NAME(benchmark::State& st) {                              \
    insertAscending(st, [] { return makeLibrary(KIND); });                       \
  }                                                                              \
  void Reference_Insert##NAME(benchmark::State& st) {                            \
    insertAscending(st, [] { return makeReference(KIND); });                     \
  }                                                                              \
  BENCHMARK(Library_Insert##NAME)->Arg(kInserts)->Unit(benchmark::kMillisecond); \
  BENCHMARK(Reference_Insert##NAME)->Arg(kInserts)->Unit(benchmark::kMillisecond);

KIND_BENCHMARKS(Targeted, Kind::targeted)
KIND_BENCHMARKS(TargetedSmallEpsilon, Kind::targetedSmallEpsilon)
KIND_BENCHMARKS(Biased, Kind::biased)
KIND_BENCHMARKS(BiasedSmallEpsilon, Kind::biasedSmallEpsilon)

void SortFloor_InsertAscending(benchmark::State& st) {
  insertAscending(st, [] { return SortFloor(); });
}
void EP2_InsertAscending(benchmark::State& st) {
  insertAscending(st, [] { return EP2(); });
}
BENCHMARK(SortFloor_InsertAscending)->Arg(kInserts)->Unit(benchmark::kMillisecond);
BENCHMARK(EP2_InsertAscending)->Arg(kInserts)->Unit(benchmark::kMillisecond);

void Library_InsertNormal(benchmark::State& st) {
  insertNormal(st, [] { return makeLibrary(Kind::targeted); });
}
void Reference_InsertNormal(benchmark::State& st) {
  insertNormal(st, [] { return makeReference(Kind::targeted); });
}
void SortFloor_InsertNormal(benchmark::State& st) {
  insertNormal(st, [] { return SortFloor(); });
}
void EP2_InsertNormal(benchmark::State& st) {
  insertNormal(st, [] { return EP2(); });
}
BENCHMARK(Library_InsertNormal)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference_InsertNormal)->Unit(benchmark::kMillisecond);
BENCHMARK(SortFloor_InsertNormal)->Unit(benchmark::kMillisecond);
BENCHMARK(EP2_InsertNormal)->Unit(benchmark::kMillisecond);

void Library_Query(benchmark::State& st) {
  querySweep(st, [] { return makeLibrary(Kind::targeted); });
}
void Reference_Query(benchmark::State& st) {
  querySweep(st, [] { return makeReference(Kind::targeted); });
}
void EP2_Query(benchmark::State& st) {
  querySweep(st, [] { return EP2(); });
}
void Library_QuerySmallEpsilon(benchmark::State& st) {
  querySweep(st, [] { return makeLibrary(Kind::targetedSmallEpsilon); });
}
void Reference_QuerySmallEpsilon(benchmark::State& st) {
  querySweep(st, [] { return makeReference(Kind::targetedSmallEpsilon); });
}
BENCHMARK(Library_Query);
BENCHMARK(Reference_Query);
BENCHMARK(EP2_Query);
BENCHMARK(Library_QuerySmallEpsilon);
BENCHMARK(Reference_QuerySmallEpsilon);

void Library_InsertThenQuery(benchmark::State& st) {
  queryWhileInserting(
      st, [] { return makeLibrary(Kind::targeted); }, true);
}
void Library_InsertWithoutQuery(benchmark::State& st) {
  queryWhileInserting(
      st, [] { return makeLibrary(Kind::targeted); }, false);
}
BENCHMARK(Library_InsertThenQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(Library_InsertWithoutQuery)->Unit(benchmark::kMillisecond);

// Insert throughput from 1, 2, 4, 8 and 16 threads at once, each thread
// inserting its own share of the normal values (the targeted bound):
//   Concurrent   one quantile::ConcurrentStream
//   Mutex        one Stream behind a std::mutex
//   PerThread    one Stream per thread, never combined (the floor)
// items_per_second counts the inserts of all threads over wall time.
constexpr std::int64_t kThreadInserts = 1 << 20;

quantile::ConcurrentStream* sharedConcurrent = nullptr;
quantile::ConcurrentWindowedStream* sharedWindowed = nullptr;
quantile::Stream* sharedMutexStream = nullptr;
std::mutex sharedMutex;

template <typename InsertOne>
void insertFromThreads(benchmark::State& state, InsertOne insert) {
  const std::vector<double>& values = normalValues();
  const std::size_t mask = values.size() - 1;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    for (std::int64_t k = 0; k < kThreadInserts; ++k) insert(values[i++ & mask]);
  }
  state.SetItemsProcessed(state.iterations() * kThreadInserts);
}

void Concurrent_InsertThreads(benchmark::State& st) {
  if (st.thread_index() == 0) {
    sharedConcurrent = new quantile::ConcurrentStream(makeLibrary(Kind::targeted));
  }
  // The benchmark library starts every thread's timed loop together, after
  // thread 0's setup, and ends them together, before its teardown.
  insertFromThreads(st, [](double v) { sharedConcurrent->Insert(v); });
  if (st.thread_index() == 0) {
    benchmark::DoNotOptimize(sharedConcurrent->Count());
    delete sharedConcurrent;
  }
}
void Mutex_InsertThreads(benchmark::State& st) {
  if (st.thread_index() == 0) {
    sharedMutexStream = new quantile::Stream(makeLibrary(Kind::targeted));
  }
  insertFromThreads(st, [](double v) {
    std::lock_guard<std::mutex> guard(sharedMutex);
    sharedMutexStream->Insert(v);
  });
  if (st.thread_index() == 0) delete sharedMutexStream;
}
void PerThread_InsertThreads(benchmark::State& st) {
  quantile::Stream own = makeLibrary(Kind::targeted);
  insertFromThreads(st, [&own](double v) { own.Insert(v); });
  benchmark::DoNotOptimize(own.Count());
}
// The concurrent windowed stream (5 minutes in 5 buckets), each insert
// reading the default clock.
void ConcurrentWindowed_InsertThreads(benchmark::State& st) {
  if (st.thread_index() == 0) {
    sharedWindowed = new quantile::ConcurrentWindowedStream(makeLibrary(Kind::targeted),
                                                            std::chrono::minutes(5), 5);
  }
  insertFromThreads(st, [](double v) { sharedWindowed->Insert(v); });
  if (st.thread_index() == 0) {
    benchmark::DoNotOptimize(sharedWindowed->Count());
    delete sharedWindowed;
  }
}
BENCHMARK(Concurrent_InsertThreads)
    ->ThreadRange(1, 16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ConcurrentWindowed_InsertThreads)
    ->ThreadRange(1, 16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Mutex_InsertThreads)->ThreadRange(1, 16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PerThread_InsertThreads)
    ->ThreadRange(1, 16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The windowed stream (5 minutes in 5 buckets) against a plain Stream on the
// same normal values: inserts given the time (one slice end crossed every
// 2^16 values, so rotations are included), inserts that read the steady
// clock, and a query after every thousand inserts (which rebuilds the merged
// buckets each time).
constexpr auto kWindow = std::chrono::minutes(5);

template <typename Insert>
void windowedInsert(benchmark::State& state, Insert insert) {
  const std::vector<double>& values = normalValues();
  for (auto _ : state) {
    state.PauseTiming();
    quantile::WindowedStream w(makeLibrary(Kind::targeted), kWindow, 5);
    auto t = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if ((i & 0xffff) == 0) t += std::chrono::minutes(1);
      insert(w, values[i], t);
    }
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
void Windowed_InsertNormal(benchmark::State& st) {
  windowedInsert(st, [](quantile::WindowedStream& w, double v, auto t) { w.Insert(v, t); });
}
void Windowed_InsertNormalReadingClock(benchmark::State& st) {
  windowedInsert(st, [](quantile::WindowedStream& w, double v, auto) { w.Insert(v); });
}
BENCHMARK(Windowed_InsertNormal)->Unit(benchmark::kMillisecond);
BENCHMARK(Windowed_InsertNormalReadingClock)->Unit(benchmark::kMillisecond);

// A window filled over its five slices (2^20 values), then queries
// sweeping [0, 1): the merged buckets are built once.
void Windowed_Query(benchmark::State& state) {
  const std::vector<double>& values = normalValues();
  auto t = std::chrono::steady_clock::now();
  quantile::WindowedStream w(makeLibrary(Kind::targeted), kWindow, 5);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % (values.size() / 4) == 0 && i > 0) t += std::chrono::minutes(1);
    w.Insert(values[i], t);
  }
  const double n = static_cast<double>(state.max_iterations);
  double i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.Query(i / n, t));
    i += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
void LibraryNormal_Query(benchmark::State& state) {
  quantile::Stream s = makeLibrary(Kind::targeted);
  for (double v : normalValues()) s.Insert(v);
  sweepQueries(state, s);
}
BENCHMARK(Windowed_Query);
BENCHMARK(LibraryNormal_Query);

// One query after every thousand inserts, the query alone timed (manual
// time: the inserts run between the timer's readings): for the windowed
// stream, over five slices of 2^18 values each, every query rebuilding the
// merged buckets; for a plain stream, a flush of what is pending plus the
// query index.
template <typename Make, typename Insert, typename Query>
void queryAfterInserts(benchmark::State& state, Make make, Insert insert, Query query) {
  const std::vector<double>& values = normalValues();
  auto s = make();
  std::size_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1000; ++k, ++i) insert(s, values[i & (values.size() - 1)], i);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(query(s, i));
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations());
}
void Windowed_QueryAfterInserts(benchmark::State& st) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto at = [t0](std::size_t i) {
    return t0 + std::chrono::minutes(1) * static_cast<std::int64_t>(i >> 18);
  };
  queryAfterInserts(
      st, [] { return quantile::WindowedStream(makeLibrary(Kind::targeted), kWindow, 5); },
      [&](quantile::WindowedStream& w, double v, std::size_t i) { w.Insert(v, at(i)); },
      [&](quantile::WindowedStream& w, std::size_t i) { return w.Query(0.99, at(i)); });
}
void Library_QueryAfterInserts(benchmark::State& st) {
  queryAfterInserts(
      st, [] { return makeLibrary(Kind::targeted); },
      [](quantile::Stream& s, double v, std::size_t) { s.Insert(v); },
      [](quantile::Stream& s, std::size_t) { return s.Query(0.99); });
}
BENCHMARK(Windowed_QueryAfterInserts)->UseManualTime();
BENCHMARK(Library_QueryAfterInserts)->UseManualTime();
// The serialized form: Serialize and Deserialize of a summary of about 1,000
// entries (low-biased, epsilon 0.008, a million normal values, nothing
// pending), next to one flush of 500 values into the same summary.
const quantile::Stream& thousandEntries() {
  static const quantile::Stream s = [] {
    quantile::Stream t = quantile::NewLowBiased(0.008);
    for (double v : normalValues()) t.Insert(v);
    while (t.Count() % 500 != 0) t.Insert(0.5);
    return t;
  }();
  return s;
}

void setEntryCounters(benchmark::State& st, const quantile::Stream& s) {
  quantile::Stream copy = s;
  const std::string bytes = quantile::Serialize(s);
  st.counters["entries"] = static_cast<double>(copy.Samples().size());
  st.counters["bytes"] = static_cast<double>(bytes.size());
  st.SetItemsProcessed(st.iterations());
}

void Library_Serialize1000(benchmark::State& st) {
  const quantile::Stream& s = thousandEntries();
  for (auto _ : st) benchmark::DoNotOptimize(quantile::Serialize(s));
  setEntryCounters(st, s);
}
void Library_Deserialize1000(benchmark::State& st) {
  const std::string bytes = quantile::Serialize(thousandEntries());
  for (auto _ : st) benchmark::DoNotOptimize(quantile::Deserialize(bytes));
  setEntryCounters(st, thousandEntries());
}
// One flush: 500 values inserted into a copy of the summary (the copy untimed).
void Library_Flush1000(benchmark::State& st) {
  const std::vector<double>& values = normalValues();
  std::size_t next = 0;
  for (auto _ : st) {
    st.PauseTiming();
    quantile::Stream s = thousandEntries();
    st.ResumeTiming();
    for (int i = 0; i < 500; ++i) s.Insert(values[next++ % values.size()]);
    benchmark::DoNotOptimize(s);
  }
  setEntryCounters(st, thousandEntries());
}
BENCHMARK(Library_Serialize1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Library_Deserialize1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Library_Flush1000)->Unit(benchmark::kMicrosecond);

// Bytes per summary entry of each kind after a million normal values and
// a flush (counter bytes_per_entry: the bytes beyond those of an empty stream
// of the same bound, per entry).
template <typename Make>
void serializedSize(benchmark::State& st, Make make) {
  quantile::Stream s = make();
  for (double v : normalValues()) s.Insert(v);
  while (s.Count() % 500 != 0) s.Insert(0.5);
  quantile::Stream copy = s;
  const double entries = static_cast<double>(copy.Samples().size());
  std::string bytes;
  for (auto _ : st) benchmark::DoNotOptimize(bytes = quantile::Serialize(s));
  const double empty = static_cast<double>(quantile::Serialize(make()).size());
  st.counters["entries"] = entries;
  st.counters["bytes_per_entry"] = (static_cast<double>(bytes.size()) - empty) / entries;
}
void Library_SerializedSizeLowBiased(benchmark::State& st) {
  serializedSize(st, [] { return makeLibrary(Kind::biased); });
}
void Library_SerializedSizeHighBiased(benchmark::State& st) {
  serializedSize(st, [] { return quantile::NewHighBiased(0.01); });
}
void Library_SerializedSizeTargeted(benchmark::State& st) {
  serializedSize(st, [] { return makeLibrary(Kind::targeted); });
}
void Library_SerializedSizeTargetedSmallEpsilon(benchmark::State& st) {
  serializedSize(st, [] { return makeLibrary(Kind::targetedSmallEpsilon); });
}
BENCHMARK(Library_SerializedSizeLowBiased)->Unit(benchmark::kMicrosecond);
BENCHMARK(Library_SerializedSizeHighBiased)->Unit(benchmark::kMicrosecond);
BENCHMARK(Library_SerializedSizeTargeted)->Unit(benchmark::kMicrosecond);
BENCHMARK(Library_SerializedSizeTargetedSmallEpsilon)->Unit(benchmark::kMicrosecond);

// Prints, after the table, the ratio of each implementation's time to the
// library's.
class RatioReporter : public FastestReporter {
 public:
  void printRatios() const {
    const auto get = [this](const std::string& name) { return ns(name); };
    const auto row = [&](const char* what, const std::string& lib, const std::string& other) {
      const double a = get(lib);
      const double b = get(other);
      if (a > 0 && b > 0) {
        std::printf("%-44s %10.2f ns %10.2f ns %9.2fx\n", what, a, b, b / a);
      }
    };
    std::printf("\n%-44s %13s %13s %10s\n", "library vs", "library", "other", "ratio");
    for (const char* k : {"Targeted", "TargetedSmallEpsilon", "Biased", "BiasedSmallEpsilon"}) {
      row(("reference Insert" + std::string(k)).c_str(), "Library_Insert" + std::string(k),
          "Reference_Insert" + std::string(k));
    }
    row("reference Query", "Library_Query", "Reference_Query");
    row("reference QuerySmallEpsilon", "Library_QuerySmallEpsilon", "Reference_QuerySmallEpsilon");
    row("reference InsertNormal", "Library_InsertNormal", "Reference_InsertNormal");
    row("sort floor InsertNormal (want >= 2x)", "Library_InsertNormal", "SortFloor_InsertNormal");
    row("sort floor InsertTargeted (ascending)", "Library_InsertTargeted",
        "SortFloor_InsertAscending");
    row("EP2 InsertNormal", "Library_InsertNormal", "EP2_InsertNormal");
    row("EP2 InsertTargeted (ascending)", "Library_InsertTargeted", "EP2_InsertAscending");
    row("EP2 Query", "Library_Query", "EP2_Query");
    // Threads: throughput (millions of inserts per second, all threads)
    // and the ratios the concurrent stream is judged by.
    std::printf("\ninsert throughput, M inserts/s (%u hardware threads)\n",
                std::thread::hardware_concurrency());
    std::printf("%8s %12s %12s %12s %14s %12s\n", "threads", "concurrent", "mutex", "per-thread",
                "conc/conc(1)", "conc/mutex");
    const double single = get("Concurrent_InsertThreads/threads:1");
    for (int t : {1, 2, 4, 8, 16}) {
      const std::string suffix = "/threads:" + std::to_string(t);
      const double c = get("Concurrent_InsertThreads" + suffix);
      const double m = get("Mutex_InsertThreads" + suffix);
      const double p = get("PerThread_InsertThreads" + suffix);
      if (c > 0 && m > 0 && p > 0) {
        std::printf("%8d %12.1f %12.1f %12.1f %13.2fx %11.2fx\n", t, 1e3 / c, 1e3 / m, 1e3 / p,
                    single / c, m / c);
      }
    }
    const double plainOne = get("PerThread_InsertThreads/threads:1");
    if (single > 0 && plainOne > 0) {
      std::printf("concurrent single-thread insert / plain Stream insert: %.2f\n",
                  single / plainOne);
    }
    const double plainInsert = get("Library_InsertNormal");
    const double wInsert = get("Windowed_InsertNormal");
    const double wClock = get("Windowed_InsertNormalReadingClock");
    if (plainInsert > 0 && wInsert > 0 && wClock > 0) {
      std::printf(
          "windowed insert / plain insert: %.2f (given the time), %.2f (reading the clock)\n",
          wInsert / plainInsert, wClock / plainInsert);
    }
    const double wQuery = get("Windowed_Query");
    const double pQuery = get("LibraryNormal_Query");
    if (wQuery > 0 && pQuery > 0)
      std::printf("windowed query / plain query (sweep): %.2f\n", wQuery / pQuery);
    const double wAfter = get("Windowed_QueryAfterInserts");
    const double pAfter = get("Library_QueryAfterInserts");
    if (wAfter > 0 && pAfter > 0) {
      std::printf("query after 1000 inserts: windowed %.0f ns, plain %.0f ns, ratio %.2f\n", wAfter,
                  pAfter, wAfter / pAfter);
    }
    // Both report per thousand insertions (one query each for the first),
    // so the difference is one query's cost.
    const double withQuery = get("Library_InsertThenQuery");
    const double without = get("Library_InsertWithoutQuery");
    const double flush = without / 2;
    if (withQuery > 0 && without > 0) {
      const double query = withQuery - without;
      std::printf(
          "query after 1000 inserts: %.0f ns; one flush (500 inserts): %.0f ns; ratio %.2f\n",
          query, flush, query / flush);
    }
    const double serialize = get("Library_Serialize1000");
    const double deserialize = get("Library_Deserialize1000");
    const double flush1000 = get("Library_Flush1000");
    if (serialize > 0 && deserialize > 0 && flush1000 > 0) {
      std::printf(
          "about 1000 entries: serialize %.0f ns + deserialize %.0f ns = %.0f ns; one flush "
          "of 500 values %.0f ns; ratio %.2f\n",
          serialize, deserialize, serialize + deserialize, flush1000,
          (serialize + deserialize) / flush1000);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
