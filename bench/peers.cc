// Measures quantile::Stream beside three sketches of Apache DataSketches C++
// (KLL k=200 and k=2863, REQ k=12 in high- and low-rank-accuracy modes and
// k=40 in high-rank-accuracy mode, t-digest with compression 100), in one
// process, on the same inputs:
//
//   memory    bytes at rest (sizeof plus live heap) after 10^5, 10^6, 10^7
//             normal values, the library's before and after ShrinkToFit
//   query     100,000 queries after 10^6 values: an ascending sweep
//             q = i / 100000 and uniformly random q; Query and QueryMany
//   insert    per value over 10^6 normal (and uniform) values, Insert loop
//             and InsertMany, for fixed and growing batches, and for 2 and
//             99 targets of one error; High1e-4, Low1e-4, High1e-3 (fixed
//             and growing) and KLL k=2863
//             also over them sorted ascending, sorted descending and over 10^7
//             normal values
//   merge     one 10^6-value sketch, queried once, into a copy of another,
//             and one query, per merge, each from fresh copies with the
//             caches cleared (timed cold)
//   combine   16 sketches of 10^5 values each into a fresh one, per
//             combination (Combine; a KLL sketch merging each in turn)
//   first     the first Query(0.5) (get_quantile) after 10^6 inserts, for
//             High1e-4 and KLL k=2863
//   rank      100,000 Rank (get_rank) of values the stream holds
//
// and prints, after Google Benchmark's own table, the ratio library / peer of
// each measurement (below 1: the library is cheaper), the steady-state
// allocations of Insert, which of the library's goals hold, and then the
// goals set for the small epsilons.
//
//   build-bench/bench/quantile_peers                           # everything
//   build-bench/bench/quantile_peers --peers_quick --benchmark_min_time=0.01
//
// --peers_quick divides every size by 100 (a check that the program runs, not
// a measurement). Heap bytes and allocations come from the replacement of the
// global operator new and delete below, which counts every allocation of the
// process and the bytes malloc actually reserved for it.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/fastest_reporter.h"

// clang-format off
#include "kll_sketch.hpp"
#include "req_sketch.hpp"
#include "tdigest.hpp"
// clang-format on

#include "quantile/combine.h"
#include "quantile/stream.h"

// ---- Allocation counting ----------------------------------------------------
// Live bytes are malloc_usable_size of each block: what the allocator really
// holds for it, rounding included.

namespace {

std::atomic<std::int64_t> gLiveBytes{0};
std::atomic<std::int64_t> gAllocations{0};
// The most live bytes since resetPeak (read by the single-threaded
// measurements only).
std::atomic<std::int64_t> gPeakBytes{0};

void* counted(void* p) {
  if (p == nullptr) return nullptr;
  const std::int64_t live = gLiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                                 std::memory_order_relaxed) +
                            static_cast<std::int64_t>(malloc_usable_size(p));
  if (live > gPeakBytes.load(std::memory_order_relaxed)) {
    gPeakBytes.store(live, std::memory_order_relaxed);
  }
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* allocate(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }

void* allocateAligned(std::size_t n, std::align_val_t a) {
  const std::size_t align = static_cast<std::size_t>(a);
  const std::size_t size = (std::max<std::size_t>(n, 1) + align - 1) / align * align;
  return counted(std::aligned_alloc(align, size));
}

void release(void* p) {
  if (p == nullptr) return;
  gLiveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

std::int64_t liveBytes() { return gLiveBytes.load(std::memory_order_relaxed); }
std::int64_t allocations() { return gAllocations.load(std::memory_order_relaxed); }
void resetPeak() { gPeakBytes.store(liveBytes(), std::memory_order_relaxed); }
std::int64_t peakBytes() { return gPeakBytes.load(std::memory_order_relaxed); }

}  // namespace

void* operator new(std::size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = allocateAligned(n, a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateAligned(n, a);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace {

// ---- Sizes and inputs ---------------------------------------------------------

struct Sizes {
  bool quick = false;
  std::size_t values = 1000000;  // inserts per insert benchmark, fill before queries
  std::size_t queries = 100000;  // queries per query benchmark
  std::vector<std::size_t> memory{100000, 1000000, 10000000};
};
Sizes gSizes;

std::vector<double> draw(std::size_t n, std::uint64_t seed, bool uniform) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> flat;
  std::vector<double> v(n);
  for (double& x : v) x = uniform ? flat(rng) : normal(rng);
  return v;
}

// Standard normal values; the first gSizes.values feed the timed benchmarks,
// the first ten times as many the inserts at 10^7 values, all of them the
// memory table.
const std::vector<double>& normalValues() {
  static const std::vector<double> v =
      draw(std::max(10 * gSizes.values, gSizes.memory.back()), 7, false);
  return v;
}
// A second normal set: the sketch merged into the first.
const std::vector<double>& otherNormalValues() {
  static const std::vector<double> v = draw(gSizes.values, 8, false);
  return v;
}
const std::vector<double>& uniformValues() {
  static const std::vector<double> v = draw(gSizes.values, 9, true);
  return v;
}
std::span<const double> timedNormal() { return {normalValues().data(), gSizes.values}; }
std::span<const double> tenTimesNormal() { return {normalValues().data(), 10 * gSizes.values}; }
// The timed normal values sorted ascending.
const std::vector<double>& ascendingNormal() {
  static const std::vector<double> v = [] {
    std::vector<double> sorted(timedNormal().begin(), timedNormal().end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }();
  return v;
}
// The same sorted descending.
const std::vector<double>& descendingNormal() {
  static const std::vector<double> v(ascendingNormal().rbegin(), ascendingNormal().rend());
  return v;
}
// gSizes.queries values to rank, evenly spaced through the timed normal
// values (so in their random order, and each one held by the stream).
const std::vector<double>& rankValues() {
  static const std::vector<double> v = [] {
    std::vector<double> values(gSizes.queries);
    const std::size_t step = gSizes.values / gSizes.queries;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = timedNormal()[i * step];
    return values;
  }();
  return v;
}

// q = i / k ascending, and k uniformly random q.
const std::vector<double>& sweepQs() {
  static const std::vector<double> v = [] {
    std::vector<double> qs(gSizes.queries);
    for (std::size_t i = 0; i < qs.size(); ++i) {
      qs[i] = static_cast<double>(i) / static_cast<double>(qs.size());
    }
    return qs;
  }();
  return v;
}
const std::vector<double>& randomQs() {
  static const std::vector<double> v = draw(gSizes.queries, 10, true);
  return v;
}

// ---- The library's kinds --------------------------------------------------------

const std::map<double, double> kTargetsTail{
    {0.5, 0.005}, {0.9, 0.001}, {0.99, 0.0001}, {0.999, 0.00001}};
// The table of bench/compare.cc.
const std::map<double, double> kTargets{
    {0.01, 0.001}, {0.1, 0.01}, {0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};

const quantile::StreamOptions kGrowing{quantile::Batch::kGrowing};
const std::map<double, double> kTwoTargets{{0.5, 0.001}, {0.99, 0.001}};
const std::map<double, double> kManyTargets = [] {
  std::map<double, double> t;
  for (int i = 1; i <= 99; ++i) t[i / 100.0] = 0.001;
  return t;
}();

struct LibraryKind {
  const char* name;
  std::function<quantile::Stream()> make;
  bool standard;      // in the insert and memory comparisons of the common kinds
  bool smallEpsilon;  // in the small-epsilon insert and merge comparison
};

const std::vector<LibraryKind>& libraryKinds() {
  static const std::vector<LibraryKind> kinds{
      {"TargetedTail", [] { return quantile::NewTargeted(kTargetsTail); }, true, false},
      {"Targeted", [] { return quantile::NewTargeted(kTargets); }, true, false},
      {"Low1e-2", [] { return quantile::NewLowBiased(0.01); }, true, false},
      {"Low1e-3", [] { return quantile::NewLowBiased(0.001); }, false, true},
      {"Low1e-4", [] { return quantile::NewLowBiased(0.0001); }, false, true},
      {"High1e-3", [] { return quantile::NewHighBiased(0.001); }, true, true},
      {"High1e-4", [] { return quantile::NewHighBiased(0.0001); }, true, true},
      // The same bounds with a growing batch.
      {"Low1e-4Grow", [] { return quantile::NewLowBiased(0.0001, kGrowing); }, false, true},
      {"High1e-3Grow", [] { return quantile::NewHighBiased(0.001, kGrowing); }, false, true},
      {"High1e-4Grow", [] { return quantile::NewHighBiased(0.0001, kGrowing); }, false, true},
      // One error at 2 and at 99 targets: the cost of many targets.
      {"Targets2", [] { return quantile::NewTargeted(kTwoTargets, kGrowing); }, false, false},
      {"Targets99", [] { return quantile::NewTargeted(kManyTargets, kGrowing); }, false, false},
  };
  return kinds;
}

// ---- The peers, behind one interface -----------------------------------------

using Kll = datasketches::kll_sketch<double>;
using Req = datasketches::req_sketch<double>;
using TDigest = datasketches::tdigest<double>;

template <typename F>
void forEachPeer(F f) {
  f("KLL200", [] { return Kll(200); });
  f("KLL2863", [] { return Kll(2863); });
  f("REQ12HRA", [] { return Req(12, true); });
  f("REQ12LRA", [] { return Req(12, false); });
  f("REQ40HRA", [] { return Req(40, true); });
  f("REQ40LRA", [] { return Req(40, false); });
  f("TDigest100", [] { return TDigest(100); });
}
const char* const kPeerNames[] = {"KLL200",   "KLL2863",  "REQ12HRA",  "REQ12LRA",
                                  "REQ40HRA", "REQ40LRA", "TDigest100"};

std::size_t retained(const Kll& s) { return s.get_num_retained(); }
std::size_t retained(const Req& s) { return s.get_num_retained(); }
std::size_t retained(const TDigest&) { return 0; }  // no public count of centroids

// ---- Benchmarks ---------------------------------------------------------------

// Per value inserted into a new sketch; allocations per value as a counter.
template <typename Make, typename Fill>
void insertBench(benchmark::State& st, Make make, Fill fill, std::span<const double> values) {
  std::optional<decltype(make())> s;
  std::int64_t allocs = 0;
  for (auto _ : st) {
    st.PauseTiming();
    s.reset();
    s.emplace(make());
    const std::int64_t before = allocations();
    st.ResumeTiming();
    fill(*s, values);
    benchmark::DoNotOptimize(*s);
    allocs += allocations() - before;
  }
  const auto items = st.iterations() * static_cast<std::int64_t>(values.size());
  st.SetItemsProcessed(items);
  st.counters["allocs_per_op"] = static_cast<double>(allocs) / static_cast<double>(items);
}

void insertLoop(quantile::Stream& s, std::span<const double> values) {
  for (double v : values) s.Insert(v);
}
void insertMany(quantile::Stream& s, std::span<const double> values) { s.InsertMany(values); }
template <typename S>
void updateLoop(S& s, std::span<const double> values) {
  for (double v : values) s.update(v);
}

// Per query, after the fill and one untimed query (which builds what queries
// reuse: the library's index, KLL's and REQ's sorted view, t-digest's
// compression).
template <typename S, typename Query>
void queryBench(benchmark::State& st, S& s, Query query, const std::vector<double>& qs) {
  benchmark::DoNotOptimize(query(s, std::span<const double>(qs.data(), 1)));
  std::int64_t allocs = 0;
  for (auto _ : st) {
    const std::int64_t before = allocations();
    benchmark::DoNotOptimize(query(s, std::span<const double>(qs)));
    allocs += allocations() - before;
  }
  const auto items = st.iterations() * static_cast<std::int64_t>(qs.size());
  st.SetItemsProcessed(items);
  st.counters["allocs_per_op"] = static_cast<double>(allocs) / static_cast<double>(items);
}

double queryLoop(quantile::Stream& s, std::span<const double> qs) {
  double sum = 0;
  for (double q : qs) sum += s.Query(q);
  return sum;
}
double queryMany(quantile::Stream& s, std::span<const double> qs) {
  const std::vector<double> r = s.QueryMany(qs);
  return r.empty() ? 0 : r.back();
}
template <typename S>
double peerQueryLoop(S& s, std::span<const double> qs) {
  double sum = 0;
  for (double q : qs) sum += s.get_quantile(q);
  return sum;
}
double rankLoop(quantile::Stream& s, std::span<const double> values) {
  double sum = 0;
  for (double v : values) sum += s.Rank(v);
  return sum;
}
template <typename S>
double peerRankLoop(S& s, std::span<const double> values) {
  double sum = 0;
  for (double v : values) sum += s.get_rank(v);
  return sum;
}

template <typename S>
S filled(S s, std::span<const double> values);

// Per first query after inserts: each iteration fills a new sketch with the
// timed normal values while timing is paused, then times its first query,
// which pays for whatever the inserts left to do (the library's flush of its
// pending values and its query index, KLL's sorted view).
template <typename Make, typename Query>
void firstQueryBench(benchmark::State& st, Make make, Query query) {
  std::optional<decltype(make())> s;
  for (auto _ : st) {
    st.PauseTiming();
    s.reset();
    s.emplace(filled(make(), timedNormal()));
    st.ResumeTiming();
    benchmark::DoNotOptimize(query(*s));
  }
  st.SetItemsProcessed(st.iterations());
}
// Each iteration fills a sketch untimed, which Google Benchmark would not
// count towards its minimum time: a fixed count.
int firstQueryIterations() { return gSizes.quick ? 3 : 16; }

// The kinds timed on ascending input and at 10^7 values beside KLL k=2863.
bool inLongAndAscending(const LibraryKind& k) {
  const std::string n = k.name;
  return n == "High1e-4" || n == "Low1e-4" || n == "High1e-3" || n == "High1e-4Grow" ||
         n == "Low1e-4Grow" || n == "High1e-3Grow";
}

// Writes over a buffer twice the size of the machine's last-level cache (32
// MiB here), so that what ran before leaves nothing of its own in the caches.
void evictCaches() {
  static std::vector<unsigned char> buffer(std::size_t{64} << 20);
  static unsigned char fill = 0;
  std::memset(buffer.data(), ++fill, buffer.size());
  benchmark::DoNotOptimize(buffer.data());
  benchmark::ClobberMemory();
}

// Per merge, timed cold: each merge takes a fresh copy of `other` into a
// fresh copy of `into`, both made while timing is paused, and the caches are
// then cleared, so that neither side is warm from the iteration before.
template <typename S, typename Merge>
void mergeBench(benchmark::State& st, const S& into, const S& other, Merge merge) {
  std::optional<S> s;
  std::optional<S> o;
  for (auto _ : st) {
    st.PauseTiming();
    s.reset();
    o.reset();
    s.emplace(into);
    o.emplace(other);
    evictCaches();
    st.ResumeTiming();
    merge(*s, *o);
    benchmark::DoNotOptimize(*s);
  }
  st.SetItemsProcessed(st.iterations());
}

// Iterations of a cold merge: clearing the caches costs milliseconds, which
// Google Benchmark would not count towards its minimum time, so the count is
// fixed.
int mergeIterations() { return gSizes.quick ? 3 : 100; }

// Sixteen sketches of a tenth of the timed count each, from consecutive
// slices of the normal values.
constexpr std::size_t kCombineParts = 16;
template <typename Make>
auto combineParts(Make make) {
  std::vector<decltype(make())> parts;
  const std::size_t each = gSizes.values / 10;
  for (std::size_t i = 0; i < kCombineParts; ++i) {
    parts.push_back(
        filled(make(), std::span<const double>(normalValues()).subspan(i * each, each)));
  }
  return parts;
}

// `s` after one query at 0.5, which leaves nothing pending to the next.
template <typename S>
S queried(S s) {
  if constexpr (std::is_same_v<S, quantile::Stream>) {
    benchmark::DoNotOptimize(s.QueryWithRanks(0.5));
  } else {
    benchmark::DoNotOptimize(s.get_quantile(0.5));
  }
  return s;
}

template <typename S>
S filled(S s, std::span<const double> values) {
  for (double v : values) {
    if constexpr (std::is_same_v<S, quantile::Stream>) {
      s.Insert(v);
    } else {
      s.update(v);
    }
  }
  return s;
}

void registerBenchmarks() {
  const auto reg = [](const std::string& name, auto fn) {
    return benchmark::RegisterBenchmark(name.c_str(), fn);
  };

  for (const LibraryKind& k : libraryKinds()) {
    const std::string n = k.name;
    reg("Library_Insert_" + n, [&k](benchmark::State& st) {
      insertBench(st, k.make, insertLoop, timedNormal());
    })->Unit(benchmark::kMillisecond);
    reg("Library_InsertMany_" + n, [&k](benchmark::State& st) {
      insertBench(st, k.make, insertMany, timedNormal());
    })->Unit(benchmark::kMillisecond);
    reg("Library_InsertUniform_" + n, [&k](benchmark::State& st) {
      insertBench(st, k.make, insertLoop, uniformValues());
    })->Unit(benchmark::kMillisecond);
    if (inLongAndAscending(k)) {
      reg("Library_InsertAscending_" + n, [&k](benchmark::State& st) {
        insertBench(st, k.make, insertLoop, ascendingNormal());
      })->Unit(benchmark::kMillisecond);
      reg("Library_InsertDescending_" + n, [&k](benchmark::State& st) {
        insertBench(st, k.make, insertLoop, descendingNormal());
      })->Unit(benchmark::kMillisecond);
      // One pass over 10^7 values per repetition is long enough to time.
      reg("Library_Insert10M_" + n,
          [&k](benchmark::State& st) { insertBench(st, k.make, insertLoop, tenTimesNormal()); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
    // The fixed stream's first Query, the growing one's first QueryWithRanks.
    if (n == "High1e-4" || n == "High1e-4Grow") {
      reg("Library_FirstQuery_" + n,
          [&k, n](benchmark::State& st) {
            firstQueryBench(st, k.make, [n](quantile::Stream& s) {
              return n == "High1e-4" ? s.Query(0.5) : s.QueryWithRanks(0.5).Value;
            });
          })
          ->Unit(benchmark::kMicrosecond)
          ->Iterations(firstQueryIterations());
    }
    reg("Library_Rank_" + n, [&k](benchmark::State& st) {
      quantile::Stream s = filled(k.make(), timedNormal());
      queryBench(st, s, rankLoop, rankValues());
    });
    for (const bool random : {false, true}) {
      const std::string qs = random ? "Random" : "Sweep";
      reg("Library_Query" + qs + "_" + n, [&k, random](benchmark::State& st) {
        quantile::Stream s = filled(k.make(), timedNormal());
        queryBench(st, s, queryLoop, random ? randomQs() : sweepQs());
      });
      reg("Library_QueryMany" + qs + "_" + n, [&k, random](benchmark::State& st) {
        quantile::Stream s = filled(k.make(), timedNormal());
        queryBench(st, s, queryMany, random ? randomQs() : sweepQs());
      });
    }
    reg("Library_Combine16_" + n, [&k](benchmark::State& st) {
      std::vector<quantile::Stream> parts = combineParts(k.make);
      std::vector<quantile::Stream*> pointers;
      for (quantile::Stream& p : parts) {
        p.Samples();  // flushed before timing: Combine would flush them once
        pointers.push_back(&p);
      }
      for (auto _ : st) {
        std::optional<quantile::Stream> all = quantile::Combine(pointers);
        benchmark::DoNotOptimize(all);
      }
      st.SetItemsProcessed(st.iterations());
    })->Unit(benchmark::kMicrosecond);
    reg("Library_Merge_" + n,
        [&k](benchmark::State& st) {
          const quantile::Stream into = queried(filled(k.make(), timedNormal()));
          const quantile::Stream other = queried(filled(k.make(), otherNormalValues()));
          mergeBench(st, into, other, [&st](quantile::Stream& s, const quantile::Stream& o) {
            if (!s.Merge(o)) st.SkipWithError("bounds differ");
            benchmark::DoNotOptimize(s.QueryWithRanks(0.5));
          });
        })
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(mergeIterations());
  }

  forEachPeer([&](const char* name, auto make) {
    using S = decltype(make());
    const std::string n = name;
    reg("Peer_Insert_" + n, [make](benchmark::State& st) {
      insertBench(st, make, updateLoop<S>, timedNormal());
    })->Unit(benchmark::kMillisecond);
    reg("Peer_InsertUniform_" + n, [make](benchmark::State& st) {
      insertBench(st, make, updateLoop<S>, uniformValues());
    })->Unit(benchmark::kMillisecond);
    if (n == "KLL2863") {
      reg("Peer_InsertAscending_" + n, [make](benchmark::State& st) {
        insertBench(st, make, updateLoop<S>, ascendingNormal());
      })->Unit(benchmark::kMillisecond);
      reg("Peer_InsertDescending_" + n, [make](benchmark::State& st) {
        insertBench(st, make, updateLoop<S>, descendingNormal());
      })->Unit(benchmark::kMillisecond);
      reg("Peer_Insert10M_" + n,
          [make](benchmark::State& st) { insertBench(st, make, updateLoop<S>, tenTimesNormal()); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
      reg("Peer_FirstQuery_" + n,
          [make](benchmark::State& st) {
            firstQueryBench(st, make, [](S& s) { return s.get_quantile(0.5); });
          })
          ->Unit(benchmark::kMicrosecond)
          ->Iterations(firstQueryIterations());
      reg("Peer_Rank_" + n, [make](benchmark::State& st) {
        S s = filled(make(), timedNormal());
        queryBench(st, s, peerRankLoop<S>, rankValues());
      });
    }
    for (const bool random : {false, true}) {
      const std::string qs = random ? "Random" : "Sweep";
      reg("Peer_Query" + qs + "_" + n, [make, random](benchmark::State& st) {
        S s = filled(make(), timedNormal());
        queryBench(st, s, peerQueryLoop<S>, random ? randomQs() : sweepQs());
      });
    }
    reg("Peer_Combine16_" + n, [make](benchmark::State& st) {
      const std::vector<S> parts = combineParts(make);
      for (auto _ : st) {
        S all = make();
        for (const S& p : parts) all.merge(p);
        benchmark::DoNotOptimize(all);
      }
      st.SetItemsProcessed(st.iterations());
    })->Unit(benchmark::kMicrosecond);
    reg("Peer_Merge_" + n,
        [make](benchmark::State& st) {
          const S into = queried(filled(make(), timedNormal()));
          const S other = queried(filled(make(), otherNormalValues()));
          mergeBench(st, into, other, [](S& s, const S& o) {
            s.merge(o);
            benchmark::DoNotOptimize(s.get_quantile(0.5));
          });
        })
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(mergeIterations());
  });
}

// ---- Memory at rest (measured directly, not timed) ------------------------------

struct MemoryRow {
  std::size_t filledBytes = 0;       // sizeof plus live heap after the fill
  std::size_t restBytes = 0;         // the same after ShrinkToFit (library) or compress (t-digest)
  std::size_t queriedRestBytes = 0;  // library: after a Query and another ShrinkToFit
  std::size_t entries = 0;           // summary entries, or items retained by the peer
  std::size_t serialized = 0;        // the peer's serialized size
};
// [kind or peer][values]
std::map<std::string, std::map<std::size_t, MemoryRow>> gMemory;

void measureMemory() {
  const std::vector<double>& values = normalValues();
  for (const std::size_t n : gSizes.memory) {
    const std::span<const double> in(values.data(), n);
    for (const LibraryKind& k : libraryKinds()) {
      MemoryRow row;
      const std::int64_t before = liveBytes();
      {
        quantile::Stream s = k.make();
        for (double v : in) s.Insert(v);
        row.filledBytes = sizeof(s) + static_cast<std::size_t>(liveBytes() - before);
        s.ShrinkToFit();
        row.restBytes = sizeof(s) + static_cast<std::size_t>(liveBytes() - before);
        // A query builds the index that ShrinkToFit is to release again.
        benchmark::DoNotOptimize(s.Query(0.5));
        s.ShrinkToFit();
        row.queriedRestBytes = sizeof(s) + static_cast<std::size_t>(liveBytes() - before);
        row.entries = s.Samples().size();
      }
      gMemory[k.name][n] = row;
    }
    forEachPeer([&](const char* name, auto make) {
      MemoryRow row;
      const std::int64_t before = liveBytes();
      {
        auto s = make();
        for (double v : in) s.update(v);
        row.filledBytes = sizeof(s) + static_cast<std::size_t>(liveBytes() - before);
        if constexpr (std::is_same_v<decltype(s), TDigest>) s.compress();
        row.restBytes = sizeof(s) + static_cast<std::size_t>(liveBytes() - before);
        row.entries = retained(s);
        row.serialized = s.get_serialized_size_bytes();
      }
      gMemory[name][n] = row;
    });
  }
}

// Allocations of Insert once a stream holds gSizes.values values: over the
// next gSizes.values inserts, and over the next 10,000.
struct SteadyAllocs {
  std::int64_t overValues = 0;
  std::int64_t overTenThousand = 0;
};
std::map<std::string, SteadyAllocs> gSteady;

void measureSteadyAllocations() {
  const std::vector<double>& more = otherNormalValues();
  for (const LibraryKind& k : libraryKinds()) {
    quantile::Stream s = filled(k.make(), timedNormal());
    SteadyAllocs a;
    const std::int64_t before = allocations();
    for (double v : more) s.Insert(v);
    a.overValues = allocations() - before;
    const std::int64_t before2 = allocations();
    for (std::size_t i = 0; i < 10000 && i < more.size(); ++i) s.Insert(more[i]);
    a.overTenThousand = allocations() - before2;
    gSteady[k.name] = a;
  }
}

// ---- Reporting --------------------------------------------------------------------

double allocsPerOp(const FastestReporter& r, const std::string& name) {
  return r.counter(name, "allocs_per_op");
}

// One line: library time, peer time, library / peer. Returns the ratio, or
// -1 when either was not run.
double ratioRow(const FastestReporter& r, const std::string& what, const std::string& lib,
                const std::string& peer) {
  const double a = r.ns(lib);
  const double b = r.ns(peer);
  if (a <= 0 || b <= 0) return -1;
  std::printf("%-46s %12.2f %12.2f %9.3f\n", what.c_str(), a, b, a / b);
  return a / b;
}

std::string pretty(std::size_t n) {
  if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

void printMemory() {
  std::printf("\nsizeof(quantile::Stream) = %zu B; sizeof KLL %zu, REQ %zu, t-digest %zu B\n",
              sizeof(quantile::Stream), sizeof(Kll), sizeof(Req), sizeof(TDigest));
  std::printf("\nBytes at rest (sizeof + live heap), normal values\n");
  std::printf("(library: filled, after ShrinkToFit, after a Query and ShrinkToFit again)\n");
  std::printf("%-12s %6s %12s %12s %12s %10s %12s %12s\n", "kind", "values", "filled", "at rest",
              "queried", "entries", "serialized", "B/entry");
  for (const auto& [name, byN] : gMemory) {
    for (const auto& [n, row] : byN) {
      const double perEntry = row.entries == 0
                                  ? 0
                                  : static_cast<double>(row.restBytes - sizeof(quantile::Stream)) /
                                        static_cast<double>(row.entries);
      const bool library = std::none_of(std::begin(kPeerNames), std::end(kPeerNames),
                                        [&](const char* p) { return name == p; });
      char queried[32] = "-";
      char serialized[32] = "-";
      char bytesPerEntry[32] = "-";
      if (library) {
        std::snprintf(bytesPerEntry, sizeof bytesPerEntry, "%.2f", perEntry);
        std::snprintf(queried, sizeof queried, "%zu", row.queriedRestBytes);
      } else {
        std::snprintf(serialized, sizeof serialized, "%zu", row.serialized);
      }
      std::printf("%-12s %6s %12zu %12zu %12s %10zu %12s %12s\n", name.c_str(), pretty(n).c_str(),
                  row.filledBytes, row.restBytes, queried, row.entries, serialized, bytesPerEntry);
    }
  }
  std::printf("\nMemory at rest, library (after ShrinkToFit) / peer\n");
  for (const std::size_t n : gSizes.memory) {
    std::printf("%-12s", (pretty(n) + " values").c_str());
    for (const char* p : kPeerNames) std::printf(" %11s", p);
    std::printf("\n");
    for (const LibraryKind& k : libraryKinds()) {
      std::printf("%-12s", k.name);
      for (const char* p : kPeerNames) {
        std::printf(" %11.3f", static_cast<double>(gMemory[k.name][n].restBytes) /
                                   static_cast<double>(gMemory[p][n].restBytes));
      }
      std::printf("\n");
    }
  }
}

void printRatios(const FastestReporter& r) {
  std::printf("\nTime per item (ns), library / peer (below 1: the library is faster)\n");
  std::printf("%-46s %12s %12s %9s\n", "measurement", "library", "peer", "ratio");
  for (const LibraryKind& k : libraryKinds()) {
    const std::string n = k.name;
    for (const char* p : kPeerNames) {
      ratioRow(r, "Insert " + n + " vs " + p, "Library_Insert_" + n,
               std::string("Peer_Insert_") + p);
    }
  }
  for (const LibraryKind& k : libraryKinds()) {
    const std::string n = k.name;
    ratioRow(r, "InsertUniform " + n + " vs KLL200", "Library_InsertUniform_" + n,
             "Peer_InsertUniform_KLL200");
    ratioRow(r, "InsertUniform " + n + " vs KLL2863", "Library_InsertUniform_" + n,
             "Peer_InsertUniform_KLL2863");
  }
  for (const char* qs : {"Sweep", "Random"}) {
    for (const LibraryKind& k : libraryKinds()) {
      const std::string n = k.name;
      for (const char* p : kPeerNames) {
        ratioRow(r, std::string("Query") + qs + " " + n + " vs " + p,
                 "Library_Query" + std::string(qs) + "_" + n,
                 "Peer_Query" + std::string(qs) + "_" + p);
      }
      ratioRow(r, std::string("QueryMany") + qs + " " + n + " vs KLL200",
               "Library_QueryMany" + std::string(qs) + "_" + n,
               "Peer_Query" + std::string(qs) + "_KLL200");
    }
  }
  for (const LibraryKind& k : libraryKinds()) {
    const std::string n = k.name;
    for (const char* p : kPeerNames) {
      ratioRow(r, "Merge " + n + " vs " + p, "Library_Merge_" + n, std::string("Peer_Merge_") + p);
    }
  }
  for (const LibraryKind& k : libraryKinds()) {
    const std::string n = k.name;
    ratioRow(r, "Combine16 " + n + " vs KLL200", "Library_Combine16_" + n, "Peer_Combine16_KLL200");
  }
  for (const char* op :
       {"InsertAscending", "InsertDescending", "Insert10M", "FirstQuery", "Rank"}) {
    for (const LibraryKind& k : libraryKinds()) {
      const std::string n = k.name;
      ratioRow(r, op + (" " + n) + " vs KLL2863", "Library_" + (op + ("_" + n)),
               "Peer_" + std::string(op) + "_KLL2863");
    }
  }

  std::printf("\nBatch calls against their loops (batch / loop)\n");
  std::printf("%-46s %12s %12s %9s\n", "measurement", "batch", "loop", "ratio");
  for (const LibraryKind& k : libraryKinds()) {
    const std::string n = k.name;
    ratioRow(r, "InsertMany / Insert " + n, "Library_InsertMany_" + n, "Library_Insert_" + n);
    ratioRow(r, "QueryMany / Query, sweep " + n, "Library_QueryManySweep_" + n,
             "Library_QuerySweep_" + n);
    ratioRow(r, "QueryMany / Query, random " + n, "Library_QueryManyRandom_" + n,
             "Library_QueryRandom_" + n);
  }
}

// Prints each goal with its figures; "holds", "fails" or "not measured".
void printGoals(const FastestReporter& r) {
  std::printf("\nGoals%s\n",
              gSizes.quick ? " (--peers_quick: sizes too small for these to mean anything)" : "");
  const auto verdict = [](bool measured, bool ok) {
    return !measured ? "not measured" : ok ? "holds" : "FAILS";
  };

  // Memory at rest after ShrinkToFit <= sizeof(Stream) + 16 B per entry + 256 B.
  for (const LibraryKind& k : libraryKinds()) {
    const auto it = gMemory.find(k.name);
    if (it == gMemory.end()) continue;
    for (const auto& [n, row] : it->second) {
      const std::size_t limit = sizeof(quantile::Stream) + 16 * row.entries + 256;
      const auto over = [limit](std::size_t bytes) {
        return static_cast<long long>(bytes) - static_cast<long long>(limit);
      };
      std::printf(
          "memory %-12s %4s: limit %8zu B; at rest %8zu B (%+lld): %s; queried, then at rest "
          "%8zu B (%+lld): %s\n",
          k.name, pretty(n).c_str(), limit, row.restBytes, over(row.restBytes),
          verdict(true, row.restBytes <= limit), row.queriedRestBytes, over(row.queriedRestBytes),
          verdict(true, row.queriedRestBytes <= limit));
    }
  }
  // Query sweep and random q no dearer than KLL k=200's.
  for (const char* qs : {"Sweep", "Random"}) {
    const double kll = r.ns(std::string("Peer_Query") + qs + "_KLL200");
    for (const LibraryKind& k : libraryKinds()) {
      const double lib = r.ns(std::string("Library_Query") + qs + "_" + k.name);
      std::printf("query %-6s %-12s <= KLL200: %8.2f ns vs %8.2f ns: %s\n", qs, k.name, lib, kll,
                  verdict(lib > 0 && kll > 0, lib <= kll));
    }
  }
  // Small-epsilon insert and merge no dearer than KLL k=2863's.
  for (const char* op : {"Insert", "Merge"}) {
    const double kll = r.ns(std::string("Peer_") + op + "_KLL2863");
    for (const LibraryKind& k : libraryKinds()) {
      if (!k.smallEpsilon) continue;
      const double lib = r.ns(std::string("Library_") + op + "_" + k.name);
      std::printf("%-6s %-12s <= KLL2863: %10.2f ns vs %10.2f ns: %s\n", op, k.name, lib, kll,
                  verdict(lib > 0 && kll > 0, lib <= kll));
    }
  }
  // 99 targets insert in at most twice the time of 2 of the same error.
  {
    const double two = r.ns("Library_Insert_Targets2");
    const double many = r.ns("Library_Insert_Targets99");
    std::printf("insert Targets99 <= 2 x Targets2: %10.2f ns vs %10.2f ns (%.2f): %s\n", many, two,
                two > 0 ? many / two : 0, verdict(many > 0 && two > 0, many <= 2 * two));
  }
  // Combining 16 sketches of 10^5 values no dearer than KLL k=200 merging them.
  {
    const double kll = r.ns("Peer_Combine16_KLL200");
    for (const LibraryKind& k : libraryKinds()) {
      if (!k.standard) continue;
      const double lib = r.ns(std::string("Library_Combine16_") + k.name);
      std::printf("combine16 %-12s <= KLL200: %10.2f ns vs %10.2f ns: %s\n", k.name, lib, kll,
                  verdict(lib > 0 && kll > 0, lib <= kll));
    }
  }
  // Insert allocates nothing per value in steady state.
  for (const LibraryKind& k : libraryKinds()) {
    const auto it = gSteady.find(k.name);
    if (it == gSteady.end()) continue;
    const double perOp =
        static_cast<double>(it->second.overValues) / static_cast<double>(gSizes.values);
    std::printf(
        "allocations %-12s: %lld over %zu inserts after %zu (%.2g per op), %lld over the next "
        "10,000; from empty %.2g per op: %s\n",
        k.name, static_cast<long long>(it->second.overValues), gSizes.values, gSizes.values, perOp,
        static_cast<long long>(it->second.overTenThousand),
        allocsPerOp(r, "Library_Insert_" + std::string(k.name)),
        verdict(true, it->second.overTenThousand == 0 && perOp < 1e-4));
  }
}

// One goal: the ratio of benchmark `ours` to benchmark `peer` in this run
// against `limit`, "holds", "FAILS", or "not measured" when the filter left
// either out; `what` padded to `width`.
void printGoal(const FastestReporter& r, int width, const std::string& what,
               const std::string& ours, const std::string& peer, double limit) {
  const double a = r.ns(ours);
  const double b = r.ns(peer);
  if (a <= 0 || b <= 0) {
    std::printf("%-*s <= %.1f: not measured\n", width, what.c_str(), limit);
    return;
  }
  std::printf("%-*s <= %.1f: %11.2f ns vs %11.2f ns (%6.3f): %s\n", width, what.c_str(), limit, a,
              b, a / b, a / b <= limit ? "holds" : "FAILS");
}

// The goals set for the small epsilons, each a ratio ours / peer of figures
// from this run: "holds", "FAILS", or "not measured" when the filter left
// either benchmark out.
void printSmallEpsilonGoals(const FastestReporter& r) {
  std::printf("\nGoals for the small epsilons (ours / peer, this run)%s\n",
              gSizes.quick ? " (--peers_quick: sizes too small for these to mean anything)" : "");
  const auto goal = [&r](const std::string& what, const std::string& ours, const std::string& peer,
                         double limit) { printGoal(r, 38, what, ours, peer, limit); };
  const std::string m = pretty(gSizes.values);
  const std::string m10 = pretty(10 * gSizes.values);
  goal("Insert High1e-4 " + m + " / REQ40HRA", "Library_Insert_High1e-4", "Peer_Insert_REQ40HRA",
       1.0);
  for (const char* n : {"High1e-4", "Low1e-4"}) {
    goal("Insert " + std::string(n) + " " + m + " / KLL2863", "Library_Insert_" + std::string(n),
         "Peer_Insert_KLL2863", 1.5);
    goal("Insert " + std::string(n) + " " + m10 + " / KLL2863",
         "Library_Insert10M_" + std::string(n), "Peer_Insert10M_KLL2863", 1.5);
  }
  goal("InsertAscending High1e-4 / KLL2863", "Library_InsertAscending_High1e-4",
       "Peer_InsertAscending_KLL2863", 1.0);
  goal("InsertDescending High1e-4 / KLL2863", "Library_InsertDescending_High1e-4",
       "Peer_InsertDescending_KLL2863", 1.0);
  goal("Merge (cold) High1e-4 / KLL2863", "Library_Merge_High1e-4", "Peer_Merge_KLL2863", 1.0);
  goal("FirstQuery High1e-4 / KLL2863", "Library_FirstQuery_High1e-4", "Peer_FirstQuery_KLL2863",
       1.0);
  goal("Insert High1e-3 " + m10 + " / KLL2863", "Library_Insert10M_High1e-3",
       "Peer_Insert10M_KLL2863", 1.0);
  // Bytes per entry at rest: the memory table's heap bytes after ShrinkToFit
  // (its bytes at rest less sizeof(Stream), the fixed cost that holds the
  // 500-value buffer, as its B/entry column), at the timed size and above.
  // The goal is 16 bytes an entry: it holds when the heap is at most 16 bytes
  // an entry plus 4096 fixed bytes (malloc rounds a block this large up to
  // whole pages).
  for (const char* n : {"High1e-4", "Low1e-4"}) {
    const auto it = gMemory.find(n);
    if (it == gMemory.end()) continue;
    for (const auto& [values, row] : it->second) {
      if (values < gSizes.values || row.entries == 0) continue;
      const std::size_t heap = row.restBytes - sizeof(quantile::Stream);
      const double perEntry = static_cast<double>(heap) / static_cast<double>(row.entries);
      const bool holds = heap <= 16 * row.entries + 4096;
      std::printf("%-38s <= 16: %8zu B / %zu entries = %.2f B (16 B each + %lld B): %s\n",
                  ("bytes per entry " + std::string(n) + " " + pretty(values)).c_str(), heap,
                  row.entries, perEntry,
                  static_cast<long long>(heap) - 16 * static_cast<long long>(row.entries),
                  holds ? "holds" : "FAILS");
    }
  }
  for (const char* n : {"High1e-4", "Low1e-4"}) {
    for (const char* qs : {"Sweep", "Random"}) {
      goal("QueryMany" + std::string(qs) + " " + n + " / Query loop",
           "Library_QueryMany" + std::string(qs) + "_" + n,
           "Library_Query" + std::string(qs) + "_" + n, 1.0);
    }
  }
  for (const char* n : {"High1e-4", "Low1e-4"}) {
    goal("Rank " + std::string(n) + " / KLL2863 get_rank", "Library_Rank_" + std::string(n),
         "Peer_Rank_KLL2863", 1.0);
  }
}

// The goals of the growing batch: ratios ours / peer of this run, and two
// of memory measured here: the peak heap while a high-biased 1e-4 stream
// takes 10^6 values, per entry it holds at the end (at most 32 B), and the
// heap and struct of each of 65,536 high-biased 0.01 streams of 46 values
// (at most 1 KB).
void printGrowingGoals(const FastestReporter& r) {
  std::printf("\nGoals for the growing batch (ours / peer, this run)%s\n",
              gSizes.quick ? " (--peers_quick: sizes too small for these to mean anything)" : "");
  const auto goal = [&r](const std::string& what, const std::string& ours, const std::string& peer,
                         double limit) { printGoal(r, 44, what, ours, peer, limit); };
  goal("Insert Low1e-4Grow / REQ40LRA", "Library_Insert_Low1e-4Grow", "Peer_Insert_REQ40LRA", 1.0);
  goal("Insert High1e-4Grow / REQ40HRA", "Library_Insert_High1e-4Grow", "Peer_Insert_REQ40HRA",
       1.0);
  for (const char* n : {"Low1e-4Grow", "High1e-4Grow"}) {
    goal("Insert " + std::string(n) + " / KLL2863", "Library_Insert_" + std::string(n),
         "Peer_Insert_KLL2863", 1.5);
  }
  goal("Insert High1e-3Grow / KLL2863", "Library_Insert_High1e-3Grow", "Peer_Insert_KLL2863", 0.5);
  goal("InsertAscending High1e-4Grow / KLL2863", "Library_InsertAscending_High1e-4Grow",
       "Peer_InsertAscending_KLL2863", 1.0);
  goal("InsertDescending High1e-4Grow / KLL2863", "Library_InsertDescending_High1e-4Grow",
       "Peer_InsertDescending_KLL2863", 1.0);
  goal("Merge (cold) High1e-4Grow / KLL2863", "Library_Merge_High1e-4Grow", "Peer_Merge_KLL2863",
       3.0);
  goal("FirstQuery High1e-4Grow / KLL2863", "Library_FirstQuery_High1e-4Grow",
       "Peer_FirstQuery_KLL2863", 2.0);
  const quantile::StreamOptions growing{quantile::Batch::kGrowing};
  {
    std::optional<quantile::Stream> s(quantile::NewHighBiased(0.0001, growing));
    resetPeak();
    const std::int64_t before = liveBytes();
    for (double v : timedNormal()) s->Insert(v);
    const double peak = static_cast<double>(peakBytes() - before);
    const double perEntry = peak / static_cast<double>(std::max<std::size_t>(s->Size(), 1));
    std::printf("%-44s <= 32: %.0f B / %zu entries = %.1f B: %s\n",
                "peak heap inserting, per entry (High1e-4Grow)", peak, s->Size(), perEntry,
                perEntry <= 32 ? "holds" : "FAILS");
  }
  {
    constexpr std::size_t kStreams = 65536;
    const std::int64_t before = liveBytes();
    std::vector<quantile::Stream> streams;
    streams.reserve(kStreams);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    for (std::size_t i = 0; i < kStreams; ++i) {
      streams.push_back(quantile::NewHighBiased(0.01, growing));
      for (int j = 0; j < 46; ++j) streams.back().Insert(normal(rng));
    }
    const double each = static_cast<double>(liveBytes() - before) / kStreams;
    std::printf("%-44s <= 1024: %.0f B (sizeof %zu B): %s\n",
                "bytes per stream of 46 values (65,536)", each, sizeof(quantile::Stream),
                each <= 1024 ? "holds" : "FAILS");
  }
}

void printMachine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int pinned = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
  std::printf("cores: %u on the machine, %d this process may run on\n",
              std::thread::hardware_concurrency(), pinned);
}

}  // namespace

int main(int argc, char** argv) {
  // --peers_quick: every size divided by 100, for a check that it runs.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--peers_quick") == 0) {
      gSizes.quick = true;
      gSizes.values /= 100;
      gSizes.queries /= 100;
      for (std::size_t& n : gSizes.memory) n /= 100;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  printMachine();
  measureMemory();
  measureSteadyAllocations();
  registerBenchmarks();
  FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printMemory();
  printRatios(reporter);
  printGoals(reporter);
  printSmallEpsilonGoals(reporter);
  printGrowingGoals(reporter);
  benchmark::Shutdown();
  return 0;
}
