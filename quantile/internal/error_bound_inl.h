// Internals of the quantile library: the inline half of error_bound.h (the
// brackets, which the summary's loops inline). Include error_bound.h instead.

#ifndef QUANTILE_INTERNAL_ERROR_BOUND_INL_H_
#define QUANTILE_INTERNAL_ERROR_BOUND_INL_H_

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quantile/internal/error_bound.h"

namespace quantile::internal {

// floor(x) and ceil(x) by truncation where that is exact (|x| <= 2^52),
// which is much cheaper than std::floor on the baseline instruction set;
// std::floor and std::ceil elsewhere. A zero result may come out as +0 where
// std::floor gives -0: callers only add whole numbers to it or compare it.
inline double floorOf(double x) {
  if (x >= -0x1p52 && x <= 0x1p52) {
    const double t = static_cast<double>(static_cast<std::int64_t>(x));
    return t > x ? t - 1 : t;
  }
  return std::floor(x);
}

inline double ceilOf(double x) {
  if (x >= -0x1p52 && x <= 0x1p52) {
    const double t = static_cast<double>(static_cast<std::int64_t>(x));
    return t < x ? t + 1 : t;
  }
  return std::ceil(x);
}

// The bracket around a least estimate `best`: widened by kMargin of itself
// where the estimate is usable, (-inf, +inf) elsewhere. For one double, or
// lane by lane for a vector of them.
template <typename T>
inline void widenEstimate(const T& best, T& lo, T& hi) {
  using namespace bracket_rounding;
  const T infinity = T{} + std::numeric_limits<double>::infinity();
  const auto usable = best >= kUsableLow && best <= kUsableHigh;
  const T margin = best * kMargin;
  lo = usable ? best - margin : -infinity;
  hi = usable ? best + margin : infinity;
}

// What the targeted kind keeps beyond its kind: the table prepared once.
struct ErrorBound::TargetTable {
  // One entry with the operands the exact term needs: 2 * epsilon and
  // 1 - quantile are the exact values the formula would compute each time.
  // The error as the table gives it (after normalisation) is kept for
  // parameters().
  struct Target {
    double quantile;
    double twoEpsilon;
    double oneMinusQuantile;
    double error;
  };
  // Ascending by quantile, as the table iterates.
  std::vector<Target> targets;
  // For the estimates, per target: its quantile, and 2 * epsilon times the
  // rounded reciprocal of quantile (upper branch) and of 1 - quantile (lower
  // branch). Empty when no estimate is safe (an operand outside
  // [kOperandLow, kOperandHigh], or an empty table).
  std::vector<double> quantiles;
  std::vector<double> upperRate;
  std::vector<double> lowerRate;
  // The least upperRate over targets [0, s) and the least lowerRate over
  // [s, size), for s = 0 .. size (+inf where the range is empty): with
  // targets [0, s) on their upper branch, the least estimate at r is
  // min(r * leastUpperRate[s], (n - r) * leastLowerRate[s]).
  std::vector<double> leastUpperRate;
  std::vector<double> leastLowerRate;

  bool estimable() const { return !upperRate.empty(); }
};

struct ErrorBound::LowBracket {
  // The bracket is the bound itself (lo == hi): no decision needs the exact
  // bound.
  static constexpr bool kIsBound = true;
  // The bound rises with the rank: its least over a span is at the span's
  // lowest rank (see fitsAcrossSpan).
  static constexpr bool kRises = true;
  double twoEpsilon;
  Range at(double, double r) const { return {twoEpsilon * r, twoEpsilon * r}; }
  void fill(double, const double* ranks, double* lo, double* hi, std::size_t count, bool) const {
    for (std::size_t i = 0; i < count; ++i) lo[i] = hi[i] = twoEpsilon * ranks[i];
  }
};

struct ErrorBound::HighBracket {
  static constexpr bool kIsBound = true;
  // The bound falls with the rank: its least over a span is at the span's
  // highest rank.
  static constexpr bool kRises = false;
  double twoEpsilon;
  Range at(double n, double r) const {
    const double b = twoEpsilon * (n - r);
    return {b, b};
  }
  void fill(double n, const double* ranks, double* lo, double* hi, std::size_t count, bool) const {
    for (std::size_t i = 0; i < count; ++i) lo[i] = hi[i] = twoEpsilon * (n - ranks[i]);
  }
};

struct ErrorBound::TargetBracket {
  static constexpr bool kIsBound = false;
  // Below a target the bound rises with the rank.
  static constexpr bool kRises = true;
  const TargetTable& table;

  // Quantiles ascend, so for n >= 0 the thresholds n * quantile ascend too
  // and the targets on their upper branch at r are a prefix [0, s); rounding
  // is monotone, so r times the least rate is the least of the products.
  // O(log targets): the prefix found by bisection.
  [[gnu::always_inline]] Range at(double n, double r) const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::size_t size = table.upperRate.size();
    if (size == 0 || !(n >= 0)) [[unlikely]]
      return {-inf, inf};
    if (n <= std::numeric_limits<double>::max() && r == r) [[likely]] {
      double next;
      return atSplit(n, r, upperPrefixNear(n, r, next));
    }
    return atSplit(n, r, upperPrefix(n, r, 0, size));
  }
  // The prefix of targets on their upper branch at the rank last asked of
  // upperPrefixNear. Only a starting guess: every answer is the same
  // whatever it holds. (It makes a bracket a per-call object: one is made
  // for each walk or query, never shared between threads.)
  mutable std::size_t hint = 0;
  // Whether the thresholds n * quantile ascend and are finite: an estimable
  // table and a finite n >= 0 (quantiles ascend in [0, 1]; rounding is
  // monotone). The fast paths need it.
  bool ordered(double n) const {
    return !table.upperRate.empty() && n >= 0 && n <= std::numeric_limits<double>::max();
  }
  // upperPrefix(n, r, 0, size), without a search while r stays between the
  // thresholds of the prefix found last (a walk's ranks move a little at a
  // time and cross a threshold rarely); `next` is set to the threshold of
  // the first target not in the prefix (+inf when there is none).
  // REQUIRES: ordered(n) and r is not NaN.
  std::size_t upperPrefixNear(double n, double r, double& next) const {
    const std::size_t size = table.upperRate.size();
    const double* const quantiles = table.quantiles.data();
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::size_t s = hint;
    next = s < size ? n * quantiles[s] : inf;
    if (!((s == 0 || r >= n * quantiles[s - 1]) && r < next)) [[unlikely]] {
      s = searchPrefix(n, r, next);
    }
    return s;
  }
  // upperPrefixNear's search, out of line: upperPrefix from 0, kept as the
  // next hint, and `next` as upperPrefixNear sets it.
  [[gnu::noinline]] std::size_t searchPrefix(double n, double r, double& next) const {
    const std::size_t size = table.upperRate.size();
    const std::size_t s = upperPrefix(n, r, 0, size);
    hint = s;
    next = s < size ? n * table.quantiles[s] : std::numeric_limits<double>::infinity();
    return s;
  }
  // The number of targets on their upper branch at r (see at), searched
  // from `from` on (the targets below it must be on it): s with
  // r >= n * quantile for the targets below s and not from s on.
  std::size_t upperPrefix(double n, double r, std::size_t from, std::size_t size) const {
    std::size_t s = from;
    for (std::size_t count = size - from; count > 0;) {
      const std::size_t half = count / 2;
      if (r >= n * table.quantiles[s + half]) {
        s += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return s;
  }
  // The bracket at r, given its prefix s of targets on their upper branch.
  [[gnu::always_inline]] Range atSplit(double n, double r, std::size_t s) const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::size_t size = table.upperRate.size();
    const double up = s > 0 ? r * table.leastUpperRate[s] : inf;
    const double down = s < size ? (n - r) * table.leastLowerRate[s] : inf;
    Range out;
    widenEstimate(up < down ? up : down, out.lo, out.hi);
    return out;
  }
  void fill(double n, const double* ranks, double* lo, double* hi, std::size_t count,
            bool monotone) const;
  // fill for tables of more targets than the vectorised kernel takes.
  // REQUIRES: the table is estimable and n >= 0.
  void fillFromEnvelope(double n, const double* ranks, double* lo, double* hi, std::size_t count,
                        bool monotone) const;

  // Whether `test` fits each target's own term at its rank n * quantile,
  // for the targets whose rank lies strictly inside (a, b): there the
  // target's term is least over the span. A NaN term never refuses, as it
  // never counts in the bound.
  bool fitsTargetsWithin(double test, double n, double a, double b) const {
    const auto& targets = table.targets;
    // The first target whose rank exceeds a: ranks ascend with the
    // quantiles (n >= 0; rounding is monotone).
    std::size_t lo = 0;
    for (std::size_t count = targets.size(); count > 0;) {
      const std::size_t half = count / 2;
      if (!(n * targets[lo + half].quantile > a)) {
        lo += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return fitsTargetsFrom(test, n, lo, b);
  }
  // The same, given the first target whose rank exceeds a.
  bool fitsTargetsFrom(double test, double n, std::size_t lo, double b) const {
    const auto& targets = table.targets;
    for (std::size_t t = lo; t < targets.size(); ++t) {
      const double rank = n * targets[t].quantile;
      if (!(rank < b)) break;
      const double term = (targets[t].twoEpsilon * rank) / targets[t].quantile;
      if (term < test) return false;
    }
    return true;
  }

  // The targeted half of fitsAcrossSpan: whether `test` fits the bound at
  // the span's ends `lowest` (only when `wide`: otherwise it is the rank
  // the caller decided) and `highest`, and each target's term at its rank
  // strictly inside (lowest, highest), as the exact bound decides it.
  //
  // Where no threshold n * quantile lies in (lowest, highest], the same
  // prefix s of targets is on its upper branch at every rank of the span,
  // and no target's rank lies inside it: the two ends decide, each from
  // atSplit with that s, found without a search (upperPrefixNear). Each
  // target's term is then monotone over the span (rounding is monotone; a
  // NaN term, which never counts, comes only from a factor 0 or +inf that
  // holds over the whole span), so with every target on its lower branch
  // (s == 0) the bound falls and the highest rank alone decides, and with
  // every target on its upper branch (s == size) it rises and the lowest
  // rank alone decides, as for the biased kinds.
  [[gnu::always_inline]] bool fitsAcross(const ErrorBound& bound, double test, double n,
                                         double lowest, double highest, bool wide) const {
    if (ordered(n) && lowest <= highest) [[likely]] {
      double next;
      const std::size_t s = upperPrefixNear(n, lowest, next);
      if (highest < next) [[likely]] {
        const std::size_t size = table.upperRate.size();
        if (wide && s > 0 && !fitsAtSplit(bound, test, n, lowest, s)) return false;
        return (wide && s == size) || fitsAtSplit(bound, test, n, highest, s);
      }
      // A threshold inside: the search for the first target above lowest is
      // the prefix at lowest.
      if (wide && !fitsAtSplit(bound, test, n, lowest, s)) return false;
      const Range high = at(n, highest);
      return fitsBound(bound, test, n, highest, high.lo, high.hi) &&
             fitsTargetsFrom(test, n, s, highest);
    }
    return fitsAcrossSearching(bound, test, n, lowest, highest, wide);
  }
  // test <= the bound at r, given the prefix s of targets on their upper
  // branch there.
  bool fitsAtSplit(const ErrorBound& bound, double test, double n, double r, std::size_t s) const {
    const Range range = atSplit(n, r, s);
    return fitsBound(bound, test, n, r, range.lo, range.hi);
  }
  // fitsAcross wherever the thresholds may not ascend (n NaN, negative or
  // infinite, or a table without estimates) or the span is not one: each
  // end's bracket searched for, then the targets inside.
  [[gnu::noinline]] bool fitsAcrossSearching(const ErrorBound& bound, double test, double n,
                                             double lowest, double highest, bool wide) const {
    if (wide) {
      const Range low = at(n, lowest);
      if (!fitsBound(bound, test, n, lowest, low.lo, low.hi)) return false;
    }
    const Range high = at(n, highest);
    if (!fitsBound(bound, test, n, highest, high.lo, high.hi)) return false;
    return fitsTargetsWithin(test, n, lowest, highest);
  }
};

template <typename Body>
auto ErrorBound::withBracket(Body&& body) const {
  switch (kind_) {
    case BoundKind::kLowBiased:
      return body(LowBracket{twoEpsilon_});
    case BoundKind::kHighBiased:
      return body(HighBracket{twoEpsilon_});
    case BoundKind::kTargeted:
      break;
  }
  return body(TargetBracket{*table_});
}

template <typename Bracket>
double floorOfBound(const ErrorBound& bound, const Bracket& bracket, double n, double r) {
  const ErrorBound::Range range = bracket.at(n, r);
  const double floored = floorOf(range.hi);
  // A whole number in (lo, hi]: the exact bound decides which side it is on.
  if (floored > range.lo) [[unlikely]]
    return floorOf(bound.atBelow(n, r, range.hi));
  return floored;
}

template <typename Bracket>
double ceilOfHalfBound(const ErrorBound& bound, const Bracket& bracket, double n, double r) {
  const ErrorBound::Range range = bracket.at(n, r);
  const double half = ceilOf(range.lo / 2);
  if (half == ceilOf(range.hi / 2)) return half;
  return ceilOf(bound.atBelow(n, r, range.hi) / 2);
}

}  // namespace quantile::internal

#endif  // QUANTILE_INTERNAL_ERROR_BOUND_INL_H_
