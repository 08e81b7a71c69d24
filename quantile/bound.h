// The error bound a stream was built with, as the caller can read it back
// (Stream::Bound()) to check that two streams are compatible before merging.
//
// Included by <quantile/stream.h>; users need not include it themselves.

#ifndef QUANTILE_BOUND_H_
#define QUANTILE_BOUND_H_

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quantile {

// Which of the three constructors built a stream.
enum class BoundKind {
  kLowBiased,   // NewLowBiased(Epsilon)
  kHighBiased,  // NewHighBiased(Epsilon)
  kTargeted,    // NewTargeted(Targets)
};

// A stream's error bound in canonical form: the parameters as the
// constructor normalised them (see NewLowBiased and NewTargeted), so that two
// streams built from equivalent arguments compare equal.
//
// `Epsilon`: the low- or high-biased epsilon, never NaN, negative or -0;
//            0 for a targeted bound.
// `Targets`: the targeted table (quantile -> allowed error), each quantile in
//            [0, 1] and each error never NaN, negative or -0; empty for the
//            biased bounds.
struct BoundParameters {
  BoundKind Kind = BoundKind::kLowBiased;
  double Epsilon = 0;
  std::map<double, double> Targets;

  friend bool operator==(const BoundParameters&, const BoundParameters&) = default;
};

// The bound as text, the one form every surface (the tool, SQL, Python)
// prints: "low_biased(0.01)", "high_biased(0.001)",
// "targeted({0.5: 0.05, 0.99: 0.001})" (an empty table: "targeted({})").
// Numbers are written in the shortest form that reads back exactly.
std::string ToString(const BoundParameters& bound);

// Reads what ToString writes (spaces around the punctuation are allowed),
// as the constructor of that kind would normalise it, so that
// ParseBound(ToString(b)) == b. On text it cannot read returns nothing and,
// when `error` is given, sets it to what was wrong and at which character
// (counted from 0).
std::optional<BoundParameters> ParseBound(std::string_view text, std::string* error = nullptr);

// The default rule: the rank error, as a fraction of the count, that every
// surface (the tool, SQL, Python, Dask) allows for a quantile asked without
// a bound: max(min(q, 1 - q), kDefaultTailFloor) / kDefaultErrorDivisor, so
// 0.001 at the median, 2e-5 at 0.99 and 2e-6 at 0.999, and 4e-7 within
// 0.0002 of either end (an error of 0 would keep every value). A stream
// built with it answers q within that error times the count. The divisor is
// where the cost of a value stops growing with the accuracy (with a growing
// batch, docs/accuracy.md): tighter costs memory, not time. NaN gives NaN.
inline constexpr double kDefaultTailFloor = 0.0002;
inline constexpr double kDefaultErrorDivisor = 500;
double DefaultError(double q);

// The targeted table of the default rule for the quantiles `qs`: a target
// at each q with DefaultError(q) (the least where a q repeats). A q of 0 or
// 1 names no rank the targeted bound tightens, so its target sits
// kDefaultTailFloor in from that end; NaN and quantiles outside [0, 1] are
// skipped.
std::map<double, double> DefaultTargets(std::span<const double> qs);

}  // namespace quantile

#endif  // QUANTILE_BOUND_H_
