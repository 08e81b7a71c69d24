// Fuzz target: arbitrary operations on a stream of any kind, with any
// parameters and any values, checked after every step against what holds for
// every input:
//   - the summary's entries are non-decreasing by value and no value is NaN;
//     before the first flush the entries are exactly the pending values;
//   - Count() is the number of accepted (non-NaN) insertions plus the merged
//     widths, whenever those widths are whole numbers whose running total is
//     exact in a double;
//   - Query() returns 0 on an empty stream, the documented order statistic
//     before the first flush, and afterwards a value that stands in the
//     summary and that the stream was given (NaN q: the largest value kept);
//   - Merge() leaves the caller's list a permutation of itself with the
//     non-NaN values ascending in front and the NaN-valued samples behind;
//   - copies and moves carry the whole state.
//
// Input layout (every byte string is valid; missing bytes read as 0):
//   kind byte (% 3: low-biased, high-biased, targeted), then an epsilon, or
//   for a targeted stream an entry count (% 41) and that many
//   (quantile, epsilon) pairs; then operations until the input runs out, each
//   an opcode byte (% 12, see `step`) followed by its operands. Every number
//   is a selector byte that picks a small integer or a special value, or is
//   followed by 8 raw bytes taken as the bits of a double.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fuzz/input.h"
#include "quantile/stream.h"

namespace quantile::fuzz {
namespace {

// Whether Merge takes a sample: a number with a finite, non-negative width.
bool merged(const Sample& x) {
  return !std::isnan(x.Value) && x.Width >= 0 && x.Width <= std::numeric_limits<double>::max();
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kDenorm = std::numeric_limits<double>::denorm_min();
constexpr double kTwo53 = 9007199254740992.0;

// The pending buffer's capacity: the 500th pending value flushes.
constexpr std::size_t kBuffer = 500;

constexpr double kSpecialValues[] = {0.0,
                                     -0.0,
                                     0.5,
                                     -0.5,
                                     0.1,
                                     1e-300,
                                     -1e-300,
                                     kDenorm,
                                     -kDenorm,
                                     kMinNormal,
                                     -kMinNormal,
                                     kMax,
                                     -kMax,
                                     1.7976931348623155e308,
                                     kInf,
                                     -kInf,
                                     kNaN,
                                     -kNaN,
                                     kTwo53,
                                     kTwo53 + 2,
                                     1e300,
                                     -1e300,
                                     9223372036854775808.0,
                                     -9223372036854775808.0,
                                     1e15,
                                     1.0 / 3};
constexpr double kEpsilons[] = {0.0,  -0.0, -1e-3, -1.0, 1e-300, kDenorm, 1e-12, 1e-6, 1e-4,
                                1e-3, 5e-3, 0.01,  0.05, 0.1,    0.25,    0.5,   1.0,  2.0,
                                100,  1e10, 1e300, kMax, kInf,   -kInf,   kNaN};
constexpr double kQuantiles[] = {0.0,
                                 -0.0,
                                 1.0,
                                 0.5,
                                 0.01,
                                 0.1,
                                 0.9,
                                 0.99,
                                 0.999,
                                 0.001,
                                 1e-300,
                                 kDenorm,
                                 0.9999999999999999,
                                 0.25,
                                 0.75,
                                 -0.5,
                                 1.5,
                                 2.0,
                                 kInf,
                                 -kInf,
                                 kNaN,
                                 1e300};
constexpr double kQueries[] = {0.0,  1.0,   0.5,    0.01,  0.1,    0.25,
                               0.75, 0.9,   0.99,   0.999, -0.0,   -1.0,
                               2.0,  kInf,  -kInf,  kNaN,  1e-300, 0.9999999999999999,
                               kMax, -kMax, kDenorm};
constexpr double kWidths[] = {0.0,
                              -0.0,
                              0.5,
                              1.5,
                              0.25,
                              1e-300,
                              kDenorm,
                              4503599627370496.0,
                              kTwo53,
                              kTwo53 + 2,
                              4611686018427387904.0,
                              9223372036854775808.0,
                              18446744073709551616.0,
                              1e300,
                              kMax,
                              kInf,
                              -kInf,
                              kNaN,
                              -1.0,
                              -2.0,
                              -0.5,
                              1e15,
                              3.5};

// A number for `Insert` or a sample's value: mostly small integers (so that
// duplicates are common), then special values, then any double.
double decodeValue(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 128) return static_cast<double>(s) - 64;
  if (s < 128 + std::size(kSpecialValues)) return kSpecialValues[s - 128];
  return in.rawDouble();
}

// A selector below 200 picks from `table`; anything else reads a raw double.
double decodeFrom(Input& in, std::span<const double> table) {
  const std::uint8_t s = in.byte();
  if (s < 200) return table[s % table.size()];
  return in.rawDouble();
}

double decodeQuery(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 64) return s / 63.0;
  if (s < 200) return kQueries[s % std::size(kQueries)];
  return in.rawDouble();
}

// Widths and deltas: small whole numbers, special values or any double.
double decodeWidth(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 64) return s % 16;
  if (s < 200) return kWidths[s % std::size(kWidths)];
  return in.rawDouble();
}

Stream decodeStream(Input& in) {
  switch (in.byte() % 3) {
    case 0:
      return NewLowBiased(decodeFrom(in, kEpsilons));
    case 1:
      return NewHighBiased(decodeFrom(in, kEpsilons));
    default: {
      std::map<double, double> targets;
      const int entries = in.byte() % 41;
      for (int i = 0; i < entries; ++i) {
        const double quantile = decodeFrom(in, kQuantiles);
        const double epsilon = decodeFrom(in, kEpsilons);
        // A NaN key would break the map's ordering, so it only ever stands
        // alone in its table.
        if (std::isnan(quantile)) {
          if (targets.empty()) {
            targets[quantile] = epsilon;
            break;
          }
          continue;
        }
        targets[quantile] = epsilon;
      }
      return NewTargeted(targets);
    }
  }
}

bool sameBits(const Sample& a, const Sample& b) {
  return bits(a.Value) == bits(b.Value) && bits(a.Width) == bits(b.Width) &&
         bits(a.Delta) == bits(b.Delta);
}

// What the stream must hold, tracked independently of it.
struct Model {
  // Whether the summary holds anything (the 500th insertion or a non-empty
  // merge since the last reset).
  bool flushed = false;
  // Values waiting in the buffer; their values are tracked only while the
  // stream has not flushed, since only then do they decide the answers.
  std::size_t pendingCount = 0;
  std::vector<double> pending;
  // Accepted insertions plus merged widths, valid while `exact`.
  std::int64_t total = 0;
  // Accepted insertions plus the magnitudes of the merged widths: while this
  // stays below 2^53 every partial sum of the widths is exact in a double.
  double magnitude = 0;
  bool exact = true;
  // The bits of every non-NaN value inserted or merged since the last reset.
  std::unordered_set<std::uint64_t> seen;

  void reset() { *this = Model(); }

  void insert(double v) {
    if (std::isnan(v)) return;
    seen.insert(bits(v));
    add(1);
    ++pendingCount;
    if (!flushed) pending.push_back(v);
    if (pendingCount == kBuffer) {
      flushed = true;
      pendingCount = 0;
      pending.clear();
    }
  }

  void merge(const Samples& list) {
    for (const Sample& x : list) {
      if (!merged(x)) continue;
      seen.insert(bits(x.Value));
      add(x.Width);
      flushed = true;
      pending.clear();
    }
  }

  // A query or Samples() on a flushed stream merges the pending values first.
  void flushIfFlushed() {
    if (flushed) pendingCount = 0;
  }

  void add(double width) {
    if (!exact) return;
    if (!(std::floor(width) == width) || std::fabs(width) > kTwo53) {
      exact = false;
      return;
    }
    magnitude += std::fabs(width);
    if (magnitude >= kTwo53) {
      exact = false;
      return;
    }
    total += static_cast<std::int64_t>(width);
  }

  bool empty() const { return !flushed && pendingCount == 0; }
};

void checkCount(const Stream& s, const Model& m, const char* where) {
  if (m.exact && s.Count() != m.total) {
    fail("%s: Count() = %lld, expected %lld", where, static_cast<long long>(s.Count()),
         static_cast<long long>(m.total));
  }
}

// Checks a list returned by Samples() against the model; `full` also
// compares the pending values themselves.
void checkEntries(const Samples& e, const Model& m, const char* where, bool full) {
  if (!m.flushed) {
    if (e.size() != m.pendingCount) {
      fail("%s: %zu entries before the first flush, expected the %zu pending values", where,
           e.size(), m.pendingCount);
    }
    std::vector<std::uint64_t> got;
    std::vector<std::uint64_t> want;
    for (const Sample& x : e) {
      if (std::isnan(x.Value) || bits(x.Width) != bits(1.0) || bits(x.Delta) != bits(0.0)) {
        fail("%s: pending entry {%a, %a, %a} is not a single observation", where, x.Value, x.Width,
             x.Delta);
      }
      got.push_back(bits(x.Value));
    }
    if (!full) return;
    for (double v : m.pending) want.push_back(bits(v));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (got != want) fail("%s: pending entries differ from the values inserted", where);
    return;
  }
  if (e.empty()) fail("%s: a flushed stream has no entries", where);
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (std::isnan(e[i].Value)) fail("%s: entry %zu has a NaN value", where, i);
    if (i > 0 && e[i].Value < e[i - 1].Value) {
      fail("%s: entry %zu (%a) is below entry %zu (%a)", where, i, e[i].Value, i - 1,
           e[i - 1].Value);
    }
  }
  if (m.exact) {
    double sum = 0;
    for (const Sample& x : e) sum += x.Width;
    if (sum != static_cast<double>(m.total)) {
      fail("%s: widths add up to %a, expected %lld", where, sum, static_cast<long long>(m.total));
    }
  }
}

void checkSeen(const Samples& e, const Model& m, const char* where) {
  for (const Sample& x : e) {
    if (!m.seen.contains(bits(x.Value))) {
      fail("%s: entry value %a was never inserted or merged", where, x.Value);
    }
  }
}

// The documented exact answer before the first flush: of the L pending
// values sorted ascending, the one at max(trunc(L * q) - 1, 0), with q below
// 1 / L (NaN included) giving the smallest and q above 1 the largest.
double exactAnswer(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  const double x = static_cast<double>(count) * q;
  std::size_t i = 0;
  if (std::isnan(x) || x < 1) {
    i = 0;
  } else if (x >= static_cast<double>(count)) {
    i = count - 1;
  } else {
    i = static_cast<std::size_t>(x) - 1;
  }
  return values[i];
}

void checkQuery(Stream& s, Model& m, double q) {
  if (!m.flushed) {
    const double got = s.Query(q);
    const double want = exactAnswer(m.pending, q);
    if (m.empty() && bits(got) != bits(0.0)) fail("Query(%a) on an empty stream = %a", q, got);
    if (!(got == want)) fail("exact Query(%a) = %a, expected %a", q, got, want);
    if (!m.empty() && !m.seen.contains(bits(got))) {
      fail("exact Query(%a) = %a was never inserted", q, got);
    }
    return;
  }
  Stream probe = s;
  const Samples e = probe.Samples();
  const double got = s.Query(q);
  m.flushIfFlushed();
  if (std::isnan(got)) fail("Query(%a) returned NaN", q);
  if (!m.seen.contains(bits(got))) fail("Query(%a) = %a was never inserted or merged", q, got);
  if (std::none_of(e.begin(), e.end(),
                   [&](const Sample& x) { return bits(x.Value) == bits(got); })) {
    fail("Query(%a) = %a does not stand in the summary", q, got);
  }
  if (std::isnan(q) && bits(got) != bits(e.back().Value)) {
    fail("Query(NaN) = %a, expected the largest value kept %a", got, e.back().Value);
  }
}

void checkMergedList(const Samples& before, const Samples& after) {
  if (before.size() != after.size()) {
    fail("Merge changed the caller's list from %zu to %zu samples", before.size(), after.size());
  }
  // The merged samples first, sorted; those without a place in the ranks
  // (NaN value, or a width that is NaN, infinite or negative) behind them.
  std::size_t numbers = 0;
  while (numbers < after.size() && merged(after[numbers])) ++numbers;
  for (std::size_t i = numbers; i < after.size(); ++i) {
    if (merged(after[i])) fail("Merge left a mergeable sample behind a dropped one at %zu", i);
  }
  for (std::size_t i = 1; i < numbers; ++i) {
    if (after[i].Value < after[i - 1].Value) fail("Merge left the list unsorted at %zu", i);
  }
  // The permutation check is for the short decoded lists; a stream's own
  // entries, merged back, would make it the bulk of the execution.
  if (before.size() > 64) return;
  auto key = [](const Sample& x) {
    return std::tuple(bits(x.Value), bits(x.Width), bits(x.Delta));
  };
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> a;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> b;
  for (const Sample& x : before) a.push_back(key(x));
  for (const Sample& x : after) b.push_back(key(x));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) fail("Merge changed the samples of the caller's list");
}

void merge(Stream& s, Model& m, Samples list) {
  const Samples before = list;
  s.Merge(list);
  checkMergedList(before, list);
  m.merge(before);
}

// How many values a run operation inserts, within what the execution has left.
// Runs one operation. Returns false when all it did was leave one more value
// pending, which changes nothing that the entries check could find.
bool step(Input& in, Stream& s, Model& m, std::size_t& budget) {
  switch (in.byte() % 12) {
    case 0:
    case 1:
    case 11: {  // one value
      const double v = decodeValue(in);
      if (budget == 0) return false;
      --budget;
      s.Insert(v);
      m.insert(v);
      return m.flushed && m.pendingCount == 0;
    }
    case 2: {  // a run of one value
      const double v = decodeValue(in);
      for (std::size_t i = runLength(in, budget); i > 0; --i) {
        s.Insert(v);
        m.insert(v);
      }
      break;
    }
    case 3: {  // an arithmetic sequence
      const double start = decodeValue(in);
      const double stride = decodeValue(in);
      const std::size_t n = runLength(in, budget);
      for (std::size_t i = 0; i < n; ++i) {
        const double v = start + stride * static_cast<double>(i);
        s.Insert(v);
        m.insert(v);
      }
      break;
    }
    case 4:
      checkQuery(s, m, decodeQuery(in));
      break;
    case 5: {  // a list of samples of any kind
      Samples list(in.byte() % 65);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const bool repeat = i > 0 && in.byte() % 4 == 0;
        list[i].Value = repeat ? list[i - 1].Value : decodeValue(in);
        list[i].Width = decodeWidth(in);
        list[i].Delta = decodeWidth(in);
      }
      merge(s, m, std::move(list));
      break;
    }
    case 6: {  // the stream's own entries merged back into it
      Samples own = s.Samples();
      m.flushIfFlushed();
      // Each such merge can double the summary: the entries count against
      // the execution's budget of values.
      own.resize(std::min(own.size(), budget));
      budget -= own.size();
      merge(s, m, std::move(own));
      break;
    }
    case 7:
      s.Reset();
      m.reset();
      break;
    case 8: {
      const Samples e = s.Samples();
      checkEntries(e, m, "Samples()", true);
      checkSeen(e, m, "Samples()");
      m.flushIfFlushed();
      break;
    }
    case 9: {  // a copy holds the same state; carry on with it
      Stream c = s;
      if (c.Count() != s.Count())
        fail("a copy counts %lld, the original %lld", static_cast<long long>(c.Count()),
             static_cast<long long>(s.Count()));
      const Samples a = s.Samples();
      const Samples b = c.Samples();
      m.flushIfFlushed();
      if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin(), sameBits)) {
        fail("a copy holds other entries than the original");
      }
      if (in.byte() % 2 == 0) {
        s = c;
      } else {
        s = std::move(c);
      }
      break;
    }
    case 10: {  // a move there and back
      Stream moved(std::move(s));
      s = std::move(moved);
      break;
    }
  }
  return true;
}

}  // namespace
}  // namespace quantile::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quantile::fuzz;
  Input in(data, size);
  quantile::Stream s = decodeStream(in);
  Model m;
  std::size_t budget = kMaxInserted;
  while (!in.empty()) {
    const bool changed = step(in, s, m, budget);
    checkCount(s, m, "after a step");
    if (!changed) continue;
    // A copy, so that looking does not flush the stream being driven.
    quantile::Stream probe = s;
    checkEntries(probe.Samples(), m, "after a step", false);
  }
  return 0;
}
