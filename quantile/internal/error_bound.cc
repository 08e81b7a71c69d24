#include "quantile/internal/error_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "quantile/internal/bound_kinds.h"
#include "quantile/internal/bracket_kernel.h"
#include "quantile/options.h"

namespace quantile::internal {
namespace {

using Target = ErrorBound::TargetTable::Target;

// A target's exact term at rank r on the branch `upper` selects. It picks the
// branch's numerator and denominator, then divides once: the same operations
// on the same operands as either branch written out, without a branch.
inline double exactTerm(const Target& t, double n, double r, bool upper) {
  const double num = t.twoEpsilon * (upper ? r : n - r);
  return num / (upper ? t.quantile : t.oneMinusQuantile);
}

// One target's estimate at rank r, n being the total: the same branch as
// the exact term, with a product by the target's rate in place of the
// division.
inline double estimateAt(double r, double n, double threshold, double upperRate, double lowerRate) {
  return r >= threshold ? r * upperRate : (n - r) * lowerRate;
}

// Prepares the estimates' rates, when every operand is in the range where
// they are safe (bracket_rounding).
void prepareEstimates(ErrorBound::TargetTable& t) {
  using namespace bracket_rounding;
  if (t.targets.empty()) return;
  for (const Target& x : t.targets) {
    for (double operand : {x.quantile, x.oneMinusQuantile, x.twoEpsilon}) {
      if (!(operand >= kOperandLow && operand <= kOperandHigh)) return;
    }
  }
  for (const Target& x : t.targets) {
    t.quantiles.push_back(x.quantile);
    t.upperRate.push_back(x.twoEpsilon * (1 / x.quantile));
    t.lowerRate.push_back(x.twoEpsilon * (1 / x.oneMinusQuantile));
  }
  const std::size_t size = t.targets.size();
  constexpr double inf = std::numeric_limits<double>::infinity();
  t.leastUpperRate.assign(size + 1, inf);
  t.leastLowerRate.assign(size + 1, inf);
  for (std::size_t j = 0; j < size; ++j) {
    t.leastUpperRate[j + 1] = std::min(t.leastUpperRate[j], t.upperRate[j]);
  }
  for (std::size_t j = size; j-- > 0;) {
    t.leastLowerRate[j] = std::min(t.leastLowerRate[j + 1], t.lowerRate[j]);
  }
}

// fill brackets its ranks a stretch of this many at a time, each stretch
// with its own set of targets.
constexpr std::size_t kFillStretch = 64;
// The most targets a stretch prunes; a larger table takes every target.
constexpr std::size_t kMostPruned = 64;
// Up to this many targets the vectorised kernel, which takes every target
// at every rank, is the cheaper; past it the envelope of the rates.
constexpr std::size_t kKernelTargets = 8;

// Sets skip[j], for each of the first `size` targets of the table (all of
// them), to whether its least estimate over ranks [a, b] (total n) lies
// above the lowest of the targets' largest estimates there: such a target
// is never the least at those ranks (most targets, away from their
// quantiles). Inlined into fill, its one caller, as if written there.
// REQUIRES: q.estimable(), size == q.targets.size() <= kMostPruned, a <= b.
[[gnu::always_inline]] inline void markSkipped(const ErrorBound::TargetTable& q, std::size_t size,
                                               double n, double a, double b, bool* skip) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double floor[kMostPruned];
  double lowestLargest = inf;
  for (std::size_t j = 0; j < size; ++j) {
    // The upper branch holds only where r >= n * quantile, the lower one
    // where r < n * quantile; each estimate is monotone in r on its
    // branch, and rounding is monotone, so the ends of the range bound it
    // from both sides.
    const double threshold = n * q.quantiles[j];
    const bool upper = b >= threshold;
    const bool lower = a < threshold;
    const double upperLeast = upper ? std::max(a, threshold) * q.upperRate[j] : inf;
    const double lowerLeast = lower ? (n - std::min(b, threshold)) * q.lowerRate[j] : inf;
    floor[j] = upperLeast < lowerLeast ? upperLeast : lowerLeast;
    const double upperMost = upper ? b * q.upperRate[j] : -inf;
    const double lowerMost = lower ? (n - a) * q.lowerRate[j] : -inf;
    const double most = upperMost > lowerMost ? upperMost : lowerMost;
    lowestLargest = most < lowestLargest ? most : lowestLargest;
  }
  for (std::size_t j = 0; j < size; ++j) skip[j] = floor[j] > lowestLargest;
}

// Copies the rates of the targets that `skip` (from markSkipped) keeps, in
// table order, into the arrays `quantiles`, `upperRates` and `lowerRates`
// (of kMostPruned each), and returns those targets, pointing into them.
// Inlined into fill, its one caller, so that the arrays stay the caller's
// own and the loop compiles as if written there.
// REQUIRES: size == q.targets.size() <= kMostPruned.
[[gnu::always_inline]] inline TargetRates keptTargets(const ErrorBound::TargetTable& q,
                                                      std::size_t size, const bool* skip,
                                                      double* quantiles, double* upperRates,
                                                      double* lowerRates) {
  std::size_t kept = 0;
  for (std::size_t j = 0; j < size; ++j) {
    if (skip[j]) continue;
    quantiles[kept] = q.quantiles[j];
    upperRates[kept] = q.upperRate[j];
    lowerRates[kept] = q.lowerRate[j];
    ++kept;
  }
  return {quantiles, upperRates, lowerRates, kept};
}

}  // namespace

// Each target's term is at most 2 epsilon n / min(q, 1 - q) on [0, n], and
// the bound is at most the least of them.
double ErrorBound::ceilingOver(double n) const {
  if (kind_ != BoundKind::kTargeted) return twoEpsilon_ * n;
  double ceiling = std::numeric_limits<double>::infinity();
  for (const auto& t : table_->targets) {
    const double term = t.twoEpsilon * n / std::min(t.quantile, t.oneMinusQuantile);
    if (term < ceiling) ceiling = term;
  }
  return ceiling;
}

double limitBracket(double n) {
  if (!(n >= 1) || !(n <= std::numeric_limits<double>::max())) return 0;
  int exponent = 0;
  std::frexp(n, &exponent);
  return std::ldexp(1.0, exponent - 1);
}

std::size_t entriesNeeded(const ErrorBound& bound, double n, std::size_t cap) {
  std::size_t count = 0;
  for (double r = 0; r < n && count < cap; ++count) r += std::max(1.0, bound.at(n, r));
  return count;
}

double canonicalError(double e) { return e > 0 ? e : 0; }

bool isCanonicalError(double e) { return e > 0 || (e == 0 && !std::signbit(e)); }

bool isCanonicalQuantile(double q) { return q > 0 ? q <= 1 : q == 0 && !std::signbit(q); }

std::map<double, double> canonicalTargets(const std::map<double, double>& targets) {
  std::map<double, double> out;
  for (const auto& [quantile, error] : targets) {
    if (!(quantile >= 0 && quantile <= 1)) continue;
    // -0 and +0 are one key; +0 is the one whose terms never count.
    out[quantile == 0 ? 0.0 : quantile] = canonicalError(error);
  }
  return out;
}

double canonicalHeadroom(double headroom) {
  if (!(headroom > 1)) return 1;
  return std::min(headroom, kMaxHeadroom);
}

ErrorBound ErrorBound::lowBiased(double epsilon, double headroom) {
  ErrorBound f;
  f.kind_ = BoundKind::kLowBiased;
  f.epsilon_ = canonicalError(epsilon);
  f.headroom_ = canonicalHeadroom(headroom);
  f.twoEpsilon_ = 2 * (f.epsilon_ / f.headroom_);
  return f;
}

ErrorBound ErrorBound::highBiased(double epsilon, double headroom) {
  ErrorBound f = lowBiased(epsilon, headroom);
  f.kind_ = BoundKind::kHighBiased;
  return f;
}

ErrorBound ErrorBound::targeted(const std::map<double, double>& given, double headroom) {
  const double h = canonicalHeadroom(headroom);
  auto table = std::make_shared<TargetTable>();
  const std::map<double, double> canonical = canonicalTargets(given);
  table->targets.reserve(canonical.size());
  for (const auto& [quantile, epsilon] : canonical) {
    table->targets.push_back({quantile, 2 * (epsilon / h), 1 - quantile, epsilon});
  }
  prepareEstimates(*table);
  ErrorBound f;
  f.kind_ = BoundKind::kTargeted;
  f.headroom_ = h;
  f.table_ = std::move(table);
  return f;
}

ErrorBound ErrorBound::of(const BoundParameters& parameters, double headroom) {
  switch (parameters.Kind) {
    case BoundKind::kLowBiased:
      return lowBiased(parameters.Epsilon, headroom);
    case BoundKind::kHighBiased:
      return highBiased(parameters.Epsilon, headroom);
    case BoundKind::kTargeted:
      break;
  }
  return targeted(parameters.Targets, headroom);
}

BoundParameters ErrorBound::parameters() const {
  switch (kindInfo(kind_).parameters) {
    case KindParameters::kEpsilon:
      return {kind_, epsilon_, {}};
    case KindParameters::kTargets:
      break;
  }
  BoundParameters out{kind_, 0, {}};
  for (const Target& t : table_->targets) {
    out.Targets.emplace_hint(out.Targets.end(), t.quantile, t.error);
  }
  return out;
}

double ErrorBound::at(double n, double r) const {
  switch (kind_) {
    case BoundKind::kLowBiased:
      return twoEpsilon_ * r;
    case BoundKind::kHighBiased:
      return twoEpsilon_ * (n - r);
    case BoundKind::kTargeted:
      break;
  }
  double m = std::numeric_limits<double>::max();
  for (const Target& t : table_->targets) {
    const double e = exactTerm(t, n, r, r >= n * t.quantile);
    m = e < m ? e : m;
  }
  return m;
}

double ErrorBound::atBelow(double n, double r, double hi) const {
  if (kind_ != BoundKind::kTargeted || !table_->estimable() ||
      !(hi <= bracket_rounding::kUsableHigh)) {
    return at(n, r);
  }
  const double limit = hi + hi * bracket_rounding::kPrune;
  const TargetTable& t = *table_;
  double m = std::numeric_limits<double>::max();
  for (std::size_t j = 0; j < t.targets.size(); ++j) {
    const Target& x = t.targets[j];
    const double threshold = n * x.quantile;
    if (estimateAt(r, n, threshold, t.upperRate[j], t.lowerRate[j]) > limit) continue;
    const double e = exactTerm(x, n, r, r >= threshold);
    m = e < m ? e : m;
  }
  return m;
}

// Many targets: each rank's bracket from the envelope of their rates,
// O(log targets) a rank rather than O(targets), and O(1) a rank over
// monotone ranks, whose prefix of targets on the upper branch moves one way
// by as many targets as the ranks pass.
void ErrorBound::TargetBracket::fillFromEnvelope(double n, const double* ranks, double* lo,
                                                 double* hi, std::size_t count,
                                                 bool monotone) const {
  const std::size_t size = table.upperRate.size();
  std::size_t s = count > 0 ? upperPrefix(n, ranks[0], 0, size) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double r = ranks[i];
    if (monotone) {
      while (s > 0 && !(r >= n * table.quantiles[s - 1])) --s;
      while (s < size && r >= n * table.quantiles[s]) ++s;
    } else {
      s = upperPrefix(n, r, 0, size);
    }
    const Range range = atSplit(n, r, s);
    lo[i] = range.lo;
    hi[i] = range.hi;
  }
}

void ErrorBound::TargetBracket::fill(double n, const double* ranks, double* lo, double* hi,
                                     std::size_t count, bool monotone) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const TargetTable& q = table;
  if (!q.estimable()) {
    std::fill(lo, lo + count, -inf);
    std::fill(hi, hi + count, inf);
    return;
  }
  const std::size_t size = q.targets.size();
  if (size > kKernelTargets && n >= 0) {
    fillFromEnvelope(n, ranks, lo, hi, count, monotone);
    return;
  }
  for (std::size_t from = 0; from < count; from += kFillStretch) {
    const std::size_t c = std::min(kFillStretch, count - from);
    const double* const rs = ranks + from;
    // Over a stretch of more than a few monotone ranks (whose ends then bound
    // them all), the targets that are never the least there are skipped.
    // `skip` is written and read only then.
    bool skip[kMostPruned];
    const bool pruned = monotone && size <= kMostPruned && c > 8;
    if (pruned) {
      markSkipped(q, size, n, std::min(rs[0], rs[c - 1]), std::max(rs[0], rs[c - 1]), skip);
    }
    // Every target, or only those not skipped, in table order.
    TargetRates live{q.quantiles.data(), q.upperRate.data(), q.lowerRate.data(), size};
    double quantiles[kMostPruned];
    double upperRates[kMostPruned];
    double lowerRates[kMostPruned];
    if (pruned) live = keptTargets(q, size, skip, quantiles, upperRates, lowerRates);
    bracketStretch(live, n, rs, lo + from, hi + from, c);
  }
}

}  // namespace quantile::internal
