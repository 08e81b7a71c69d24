// Internals of the quantile library: the error bound that shapes a summary,
// and the division-free brackets its hot loops decide from.
//
// Nothing outside quantile/ and the unit tests may use this header; its
// contents change without notice.

#ifndef QUANTILE_INTERNAL_ERROR_BOUND_H_
#define QUANTILE_INTERNAL_ERROR_BOUND_H_

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "quantile/bound.h"

namespace quantile::internal {

// The canonical forms of the bounds' parameters: one definition for the
// constructors and the decoder of the serialized form.
//
// An allowed error (epsilon, or a target's error) that is NaN, negative or
// -0 becomes +0: no error at all, so the stream keeps every value it is
// given and answers exactly.
double canonicalError(double e);
bool isCanonicalError(double e);
// A target's quantile lies in [0, 1], as +0 rather than -0.
bool isCanonicalQuantile(double q);
// The table with every entry whose quantile is NaN or outside [0, 1]
// dropped (it names no rank of the data), -0 as +0, and every error in
// canonical form.
std::map<double, double> canonicalTargets(const std::map<double, double>& targets);

// How the targeted bracket stays safe without dividing. The exact targeted
// bound is the least of rounded quotients
//   (2 * epsilon * r) / quantile  or  (2 * epsilon * (n - r)) / (1 - quantile),
// each within 2^-52 (relatively) of its true value. The estimate takes the
// same branch for each target and multiplies by a rounded rate
// 2 * epsilon * (1 / quantile) instead: within 3 * 2^-53 of the same true
// value. So the least estimate lies within 2^-50 of the exact bound
// (rounding is monotone, so the least of the estimates and the least of the
// quotients belong to targets whose true values are within those factors).
// That holds while every quantity stays normal and finite, which the
// constants below guarantee.
namespace bracket_rounding {
// Estimates are made only when every target's quantile, 1 - quantile and
// 2 * epsilon lie in [kOperandLow, kOperandHigh]: their reciprocals and
// products are then normal and finite, so each rounding is relative.
inline constexpr double kOperandLow = 0x1p-100;
inline constexpr double kOperandHigh = 0x1p+100;
// A least estimate is used only inside [kUsableLow, kUsableHigh]: the bound
// is then a normal number far from overflow, and the margin below is exact.
// Outside it (zero, negative, huge or NaN estimates) the bracket is
// (-inf, +inf) and the exact bound decides.
inline constexpr double kUsableLow = 0x1p-100;
inline constexpr double kUsableHigh = 0x1p+1000;
// The bracket [best - best * kMargin, best + best * kMargin] around the least
// estimate `best`: 2^-48 is four times the 2^-50 the estimate may be off, so
// the exact bound lies inside it with room for the rounding of the margin
// itself.
inline constexpr double kMargin = 0x1p-48;
// A target whose estimate exceeds hi * (1 + kPrune) cannot give the least
// exact term below hi: its exact term is at least its estimate * (1 - 2^-50),
// which is then above hi. Used to skip dividing for such targets.
inline constexpr double kPrune = 0x1p-46;
}  // namespace bracket_rounding

// The error bound of a summary: `at(n, r)` is the largest `Width + Delta`
// that an entry at rank `r` may carry in a summary whose total width is `n`.
//
// Built only by the three public constructors' paths (lowBiased, highBiased,
// targeted). A value type; the targeted kind keeps its own copy of the
// table, shared by copies of the bound, so copies never allocate.
class ErrorBound {
 public:
  // Each constructor takes a headroom h (see StreamOptions::Headroom, in
  // canonical form): the bound is computed with every epsilon divided by h,
  // while parameters() gives the epsilons as given. h = 1 computes exactly
  // the bound without headroom.
  //
  // (2 * (epsilon / h)) * r.
  static ErrorBound lowBiased(double epsilon, double headroom = 1);
  // (2 * (epsilon / h)) * (n - r).
  static ErrorBound highBiased(double epsilon, double headroom = 1);
  // The minimum over the table's (quantile, epsilon) entries of
  //   (2 * epsilon * r) / quantile              when r >= n * quantile,
  //   (2 * epsilon * (n - r)) / (1 - quantile)  otherwise,
  // starting from the largest finite double; a term replaces the running
  // minimum only when strictly smaller, so NaN terms never count.
  // (each epsilon divided by h first).
  static ErrorBound targeted(const std::map<double, double>& targets, double headroom = 1);
  // The bound of `parameters`' kind, built as its constructor above builds it.
  static ErrorBound of(const BoundParameters& parameters, double headroom = 1);

  // The bound at rank r of a summary of total width n, exactly.
  double at(double n, double r) const;
  // The same, given hi >= it from a bracket: targets whose estimate lies
  // clearly above hi cannot give the minimum and are not divided.
  double atBelow(double n, double r, double hi) const;
  // At least the bound at every rank of [0, n] (+inf where nothing is
  // known): a cheap ceiling for the size limit's test.
  double ceilingOver(double n) const;

  // The kind and parameters, as the constructor normalised them (the bound
  // promised, without the headroom).
  BoundParameters parameters() const;
  // The headroom the bound was built with (1: none).
  double headroom() const { return headroom_; }

  // Calls body(bracket) with a bracket of a type specialised for this kind,
  // so that a loop over it is compiled once per kind. Every bracket has
  //   Range at(n, r)              lo <= at(n, r) <= hi, without dividing;
  //   void fill(n, ranks, lo, hi, count, monotone)
  //                               the same at many ranks with one n, in loops
  //                               that vectorise; `monotone` promises the
  //                               ranks are monotone and hold no NaN, which
  //                               lets the targeted kind skip, per stretch of
  //                               ranks, targets that cannot be the least.
  // For the biased kinds lo == hi == the bound. For the targeted kind the
  // bracket is a few units in the last place wide, or (-inf, +inf) where no
  // estimate is safe: the caller decides from it when it can and asks
  // atBelow(n, r, hi) when it cannot. The bracket refers to this bound.
  // Returns what body returns.
  template <typename Body>
  auto withBracket(Body&& body) const;

  // True when the bound at a rank does not depend on n (low-biased).
  bool independentOfTotal() const {
    switch (kind_) {
      case BoundKind::kLowBiased:
        return true;
      case BoundKind::kHighBiased:
      case BoundKind::kTargeted:
        return false;
    }
    return false;
  }

  // A closed range [lo, hi].
  struct Range {
    double lo;
    double hi;
  };
  // The targeted kind's table, prepared for the brackets.
  struct TargetTable;

 private:
  struct LowBracket;
  struct HighBracket;
  struct TargetBracket;

  BoundKind kind_ = BoundKind::kLowBiased;
  double epsilon_ = 0;
  double twoEpsilon_ = 0;
  double headroom_ = 1;
  // The targeted kind's table. Shared and immutable.
  std::shared_ptr<const TargetTable> table_;
};

// The headroom in canonical form: NaN and anything below 1 as 1, anything
// above kMaxHeadroom as kMaxHeadroom.
double canonicalHeadroom(double headroom);

// The entries a summary of total n needs at least under `bound`: each
// stands for as many ranks as the bound allows where it starts (at least
// one), counting from rank 0 up to n. Counted up to `cap`. O(result) calls
// of the bound.
std::size_t entriesNeeded(const ErrorBound& bound, double n, std::size_t cap);

// The largest power of two not above n, the total the entries a summary
// needs are counted at (for its size limit and a growing batch); 0 where
// none is counted (n below 1, infinite or NaN).
double limitBracket(double n);

// Decisions taken from a bound's bracket, each equal to the same decision
// taken from the exact bound: the bracket decides when no whole number (or
// comparison) falls inside it, and the exact bound decides otherwise.
//
// floor(at(n, r)).
template <typename Bracket>
double floorOfBound(const ErrorBound& bound, const Bracket& bracket, double n, double r);
// ceil(at(n, r) / 2).
template <typename Bracket>
double ceilOfHalfBound(const ErrorBound& bound, const Bracket& bracket, double n, double r);
// need <= at(n, r), given the bracket [lo, hi] at (n, r).
inline bool fitsBound(const ErrorBound& bound, double need, double n, double r, double lo,
                      double hi) {
  return need <= lo || (need <= hi && need <= bound.atBelow(n, r, hi));
}

// The fold rule, one definition for every walk and combiner. An entry of
// width `width` at rank r (the width through it, less one) folds into the
// entry above it when `test` fits the bound at every rank the merged entry
// spans. The merged entry needs `need` (both widths plus the upper one's
// delta) and spans ranks [a, a + need], a = r - max(width - 1, 0): a value
// that lands anywhere inside later takes a delta that reaches across it, and
// a query for any of those ranks may be answered from it. `test` is `need`,
// or twice it where the fold must leave half the bound free for values that
// keep landing there (see Summary::merge).
//
// The caller decides test <= at(n, r) from the bracket at r (fitsBound);
// fitsAcrossSpan decides the rest, from `bracket` (this bound's), exactly as
// the exact bound would: at the span's tight end, which is its lowest rank
// for a bound that rises with the rank (low-biased), its highest for one
// that falls (high-biased), and for a targeted bound both ends and each
// target's own rank n * quantile strictly inside the span, where that
// target's term is least. A biased bracket decides it without a branch.
// Asked where test does not fit at r it is safe, and means nothing.
template <typename Bracket>
[[gnu::always_inline]] inline bool fitsAcrossSpan(const ErrorBound& bound, const Bracket& bracket,
                                                  double test, double need, double n, double r,
                                                  double width) {
  const double lowest = r - std::max(width - 1, 0.0);
  if constexpr (Bracket::kIsBound) {
    if constexpr (Bracket::kRises) {
      return test <= bracket.at(n, lowest).lo;
    } else {
      return test <= bracket.at(n, lowest + need).lo;
    }
  } else {
    return bracket.fitsAcross(bound, test, n, lowest, lowest + need, width > 1);
  }
}

// The whole fold test, given the bracket [lo, hi] at r.
template <typename Bracket>
bool foldFits(const ErrorBound& bound, const Bracket& bracket, double test, double need, double n,
              double r, double width, double lo, double hi) {
  return fitsBound(bound, test, n, r, lo, hi) &&
         fitsAcrossSpan(bound, bracket, test, need, n, r, width);
}

// A third test of the fold, for the first entry of a list only, which
// folds into its successor with `need` (the merged entry's width plus
// delta): need <= at(n, 0) / 2. A value inserted later below every entry
// takes a delta that reaches the first entry's highest rank, need - 1; with
// at most half the bound at rank 0 taken by it, such values still fold into
// one another, so a stream fed ever smaller values stays bounded (a first
// entry as wide as the bound would leave every later value below it
// standing alone). NaN folds nothing.
inline bool firstMayFold(const ErrorBound& bound, double need, double n) {
  return need <= bound.at(n, 0) / 2;
}

}  // namespace quantile::internal

#include "quantile/internal/error_bound_inl.h"  // IWYU pragma: export

#endif  // QUANTILE_INTERNAL_ERROR_BOUND_H_
