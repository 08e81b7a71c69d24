// Fuzz target: the library against the straightforward implementation in
// unittests/reference, driven with the same operations on inputs inside the
// documented domain (epsilon positive and finite, targeted quantiles strictly
// between 0 and 1 with positive finite errors, finite values (-0 and +0
// included), q in [0, 1], merged samples with positive finite widths and
// non-negative finite deltas). Every answer must be identical, bit for bit:
// each Query result, each Samples() list field by field, each Count, and the
// caller's list after each Merge; only a NaN width or delta may be any NaN,
// since which NaN the arithmetic yields is not part of the contract.
//
// Input layout (every byte string is valid; missing bytes read as 0): kind
// byte (% 3: low-biased, high-biased, targeted), then an epsilon, or for a
// targeted stream an entry count (% 41) and that many (quantile, error)
// pairs; then operations until the input runs out, each an opcode byte (% 10,
// see `step`) followed by its operands. A number is a selector byte that picks
// a small integer or a typical value, or is followed by 8 raw bytes taken as
// the bits of a double, replaced by a typical value when outside the domain.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "fuzz/input.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"
#include "reference/reference.h"

namespace quantile::fuzz {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kDenorm = std::numeric_limits<double>::denorm_min();

constexpr double kEpsilons[] = {0.25, 0.1, 0.05, 0.01,  0.005,  1e-3,    1e-4, 1e-6,  0.5,
                                1.0,  2.0, 10,   1e-12, 1e-300, kDenorm, 1e10, 1e300, kMax};
constexpr double kQuantiles[] = {0.5,   0.01, 0.1,  0.9,    0.99,    0.999,
                                 0.001, 0.25, 0.75, 1e-300, kDenorm, 0.9999999999999999,
                                 0.3,   0.7};
constexpr double kValues[] = {0.5,
                              -0.5,
                              0.1,
                              1e-300,
                              -1e-300,
                              kDenorm,
                              -kDenorm,
                              kMax,
                              -kMax,
                              1e300,
                              -1e300,
                              9007199254740992.0,
                              9007199254740994.0,
                              std::numeric_limits<double>::min(),
                              1e15,
                              1.0 / 3,
                              -0.0};
constexpr double kQueries[] = {
    0.0, 1.0, 0.5, 0.01, 0.1, 0.25, 0.75, 0.9, 0.99, 0.999, 1e-300, kDenorm, 0.9999999999999999};
constexpr double kWidths[] = {1.0,
                              2.0,
                              0.5,
                              1.5,
                              0.25,
                              3.5,
                              1e-300,
                              kDenorm,
                              4503599627370496.0,
                              9007199254740992.0,
                              9007199254740994.0,
                              1e15,
                              4611686018427387904.0,
                              1e300,
                              kMax};
constexpr double kDeltas[] = {0.0,   1.0, 0.5, 2.0, 10.0, 1e-300, kDenorm, 1e15, 9007199254740992.0,
                              1e300, kMax};

double positiveFinite(Input& in, std::span<const double> typical) {
  const std::uint8_t s = in.byte();
  if (s < 200) return typical[s % typical.size()];
  const double v = std::fabs(in.rawDouble());
  return std::isfinite(v) && v > 0 ? v : typical[s % typical.size()];
}

double decodeQuantile(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 200) return kQuantiles[s % std::size(kQuantiles)];
  const double v = in.rawDouble();
  return v > 0 && v < 1 ? v : kQuantiles[s % std::size(kQuantiles)];
}

double decodeValue(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 128) return static_cast<double>(s) - 64;
  if (s < 200) return kValues[s % std::size(kValues)];
  const double v = in.rawDouble();
  return std::isfinite(v) ? v : kValues[s % std::size(kValues)];
}

double decodeQuery(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 64) return s / 63.0;
  if (s < 200) return kQueries[s % std::size(kQueries)];
  const double v = in.rawDouble();
  return v >= 0 && v <= 1 ? v : kQueries[s % std::size(kQueries)];
}

double decodeWidth(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 64) return 1 + s % 16;
  return positiveFinite(in, kWidths);
}

double decodeDelta(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 64) return s % 8;
  if (s < 200) return kDeltas[s % std::size(kDeltas)];
  const double v = std::fabs(in.rawDouble());
  return std::isfinite(v) ? v : 0;
}

// One stream of each implementation, built with the same parameters, and
// how many values wait in their buffers (to know when one flushes).
struct Pair {
  Stream fast;
  reference::Stream slow;
  std::size_t pending = 0;
  bool flushed = false;

  // A query or Samples() on a flushed stream merges the pending values.
  void flushIfFlushed() {
    if (flushed) pending = 0;
  }
};

Pair decodePair(Input& in) {
  switch (in.byte() % 3) {
    case 0: {
      const double epsilon = positiveFinite(in, kEpsilons);
      return {NewLowBiased(epsilon), reference::Stream(reference::lowBiased(epsilon))};
    }
    case 1: {
      const double epsilon = positiveFinite(in, kEpsilons);
      return {NewHighBiased(epsilon), reference::Stream(reference::highBiased(epsilon))};
    }
    default: {
      std::map<double, double> targets;
      const int entries = in.byte() % 41;
      for (int i = 0; i < entries; ++i) {
        const double quantile = decodeQuantile(in);
        targets[quantile] = positiveFinite(in, kEpsilons);
      }
      return {NewTargeted(targets), reference::Stream(reference::targeted(targets))};
    }
  }
}

// The same bits (so -0 and +0 differ). Values are never NaN in answers or
// entries, so they must match exactly.
bool sameBits(double a, double b) { return bits(a) == bits(b); }

// The same bits, or both NaN: for widths and deltas.
bool sameNumber(double a, double b) { return sameBits(a, b) || (std::isnan(a) && std::isnan(b)); }

bool sameSample(const Sample& a, const Sample& b) {
  return sameBits(a.Value, b.Value) && sameNumber(a.Width, b.Width) && sameNumber(a.Delta, b.Delta);
}

void compareSamples(const Samples& fast, const Samples& slow, const char* where) {
  if (fast.size() != slow.size()) {
    fail("%s: the library holds %zu entries, the reference %zu", where, fast.size(), slow.size());
  }
  for (std::size_t i = 0; i < fast.size(); ++i) {
    if (!sameSample(fast[i], slow[i])) {
      fail("%s: entry %zu is {%a, %a, %a} in the library, {%a, %a, %a} in the reference", where, i,
           fast[i].Value, fast[i].Width, fast[i].Delta, slow[i].Value, slow[i].Width,
           slow[i].Delta);
    }
  }
}

void compareCounts(const Pair& p, const char* where) {
  if (p.fast.Count() != p.slow.Count()) {
    fail("%s: Count() is %lld in the library, %lld in the reference", where,
         static_cast<long long>(p.fast.Count()), static_cast<long long>(p.slow.Count()));
  }
}

// Samples with equal values but different widths or deltas may be merged in
// either order, so the lists handed to Merge give equal values equal fields
// (-0 and +0 are equal values, so their sign too): their order cannot change
// any answer.
void canonicalize(Samples& list) {
  Samples sorted = list;
  std::sort(sorted.begin(), sorted.end(),
            [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
  for (Sample& x : list) {
    x = *std::lower_bound(sorted.begin(), sorted.end(), x,
                          [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
  }
}

void merge(Pair& p, Samples list) {
  canonicalize(list);
  Samples copy = list;
  p.fast.Merge(list);
  p.slow.Merge(copy);
  compareSamples(list, copy, "the caller's list after Merge");
  if (std::any_of(list.begin(), list.end(), [](const Sample& x) { return !std::isnan(x.Value); })) {
    p.flushed = true;
  }
}

void insert(Pair& p, double v) {
  p.fast.Insert(v);
  p.slow.Insert(v);
  if (++p.pending == 500) {
    p.pending = 0;
    p.flushed = true;
  }
}

// Runs one operation. Returns false when all it did was leave one more value
// pending in both streams, which the entries comparison need not look at.
bool step(Input& in, Pair& p, std::size_t& budget) {
  switch (in.byte() % 10) {
    case 0:
    case 1: {  // one value
      const double v = decodeValue(in);
      if (budget == 0) return false;
      --budget;
      insert(p, v);
      return p.pending == 0;
    }
    case 2: {  // a run of one value
      const double v = decodeValue(in);
      for (std::size_t i = runLength(in, budget); i > 0; --i) insert(p, v);
      break;
    }
    case 3: {  // an arithmetic sequence, kept inside the domain
      const double start = decodeValue(in);
      const double stride = decodeValue(in);
      const std::size_t n = runLength(in, budget);
      for (std::size_t i = 0; i < n; ++i) {
        const double v = start + stride * static_cast<double>(i);
        if (std::isfinite(v)) insert(p, v);
      }
      break;
    }
    case 4:
    case 5: {
      const double q = decodeQuery(in);
      const double fast = p.fast.Query(q);
      const double slow = p.slow.Query(q);
      p.flushIfFlushed();
      if (!sameBits(fast, slow)) {
        fail("Query(%a) is %a in the library, %a in the reference", q, fast, slow);
      }
      break;
    }
    case 6: {  // a list of samples
      Samples list(in.byte() % 65);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const bool repeat = i > 0 && in.byte() % 4 == 0;
        list[i].Value = repeat ? list[i - 1].Value : decodeValue(in);
        list[i].Width = decodeWidth(in);
        list[i].Delta = decodeDelta(in);
      }
      merge(p, std::move(list));
      break;
    }
    case 7: {  // the stream's own entries merged back into it
      Samples own = p.fast.Samples();
      compareSamples(own, p.slow.Samples(), "Samples()");
      p.flushIfFlushed();
      own.resize(std::min(own.size(), budget));
      budget -= own.size();
      merge(p, std::move(own));
      break;
    }
    case 8:
      p.fast.Reset();
      p.slow.Reset();
      p.pending = 0;
      p.flushed = false;
      break;
    case 9: {  // carry on with a copy of the library's stream, restored from its bytes
      const Stream copy = p.fast;
      const std::string bytes = Serialize(copy);
      std::string error;
      std::optional<Stream> back = Deserialize(bytes, &error);
      if (!back) fail("Deserialize refused the stream's own bytes: %s", error.c_str());
      if (Serialize(*back) != bytes) fail("the restored stream serializes to other bytes");
      p.fast = std::move(*back);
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
  Pair p = decodePair(in);
  std::size_t budget = kMaxInserted;
  while (!in.empty()) {
    const bool changed = step(in, p, budget);
    compareCounts(p, "after a step");
    if (!changed) continue;
    // Copies, so that looking does not flush the streams being driven.
    quantile::Stream fast = p.fast;
    quantile::reference::Stream slow = p.slow;
    compareSamples(fast.Samples(), slow.Samples(), "after a step");
  }
  return 0;
}
