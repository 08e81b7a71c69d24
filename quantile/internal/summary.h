// Internals of the quantile library: the compressed summary behind every
// `quantile::Stream`, and the error-bound functions that shape it.
//
// Nothing outside quantile/ and the unit tests may use this header; its
// contents change without notice.

#ifndef QUANTILE_SUMMARY_H_
#define QUANTILE_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "quantile/bound.h"
#include "quantile/sample.h"

namespace quantile::internal {

// The canonical forms of the bounds' parameters, one definition for the
// constructors and the decoder of the serialized form.
//
// An allowed error (epsilon, or a target's error) that is NaN, negative or
// -0 becomes +0: no error at all, so the stream keeps every value it is
// given and answers exactly.
double canonicalError(double e);
bool isCanonicalError(double e);
// A target's quantile must lie in [0, 1] (+0, not -0).
bool isCanonicalQuantile(double q);
// The table with every entry whose quantile is NaN or outside [0, 1]
// dropped (it names no rank of the data), -0 as +0 and every error in
// canonical form.
std::map<double, double> canonicalTargets(const std::map<double, double>& targets);
// A width that can be merged: finite and not negative.
inline bool isMergeableWidth(double w) { return w >= 0 && w <= 1.7976931348623157e308; }

// The error bound of a summary: `f(n, r)` is the largest `Width + Delta` that
// an entry at rank `r` may carry in a summary whose total width is `n`.
//
// Three built-in kinds (low-biased, high-biased, targeted) cover the public
// constructors; `custom` wraps any function, for tests. A bound is a value
// type; the targeted kind keeps its own copy of the table, shared by copies of
// the bound.
class invariant {
 public:
  using function = std::function<double(double n, double r)>;

  // (2 * epsilon) * r.
  static invariant lowBiased(double epsilon);
  // (2 * epsilon) * (n - r).
  static invariant highBiased(double epsilon);
  // The minimum over the table's (quantile, epsilon) entries of
  //   (2 * epsilon * r) / quantile              when r >= n * quantile,
  //   (2 * epsilon * (n - r)) / (1 - quantile)  otherwise,
  // starting from the largest finite double; a term replaces the running
  // minimum only when strictly smaller, so NaN terms never count.
  static invariant targeted(const std::map<double, double>& targets);
  // Any function of (n, r). REQUIRES: f is non-empty and pure: the same
  // (n, r) always gives the same bound (the summary skips passes that
  // provably fold nothing).
  static invariant custom(function f);

  double operator()(double n, double r) const;
  // The same bound, given hi >= it from a bracket: targets whose estimate
  // lies clearly above hi cannot give the minimum and are not divided.
  double within(double n, double r, double hi) const;

  // Calls body(bracket) with a callable `bracket(n, r, lo, hi)` that sets
  // lo <= f(n, r) <= hi without dividing, of a type specialised for this
  // kind so that a loop over it is compiled once per kind. For the low- and
  // high-biased and custom kinds lo == hi == the bound. For the targeted kind
  // the bracket is a few units in the last place wide, or (-inf, +inf) where
  // no estimate is safe; the caller decides from the bracket when it can and
  // asks operator() for the exact bound when it cannot. The bracket refers to
  // this invariant.
  template <typename Body>
  void withBracket(Body&& body) const;

  // The kind and parameters, as the constructor normalised them.
  BoundParameters boundParameters() const;

  // True when the bound at a rank does not depend on n (low-biased).
  bool independentOfTotal() const { return k == kind::lowBiased; }

 private:
  enum class kind { lowBiased, highBiased, targeted, custom };

  // Each bracket also has fill(n, ranks, lo, hi, count, monotone): the
  // brackets at many ranks, all with the same n, in loops that vectorise.
  // `monotone` promises that the ranks are monotone over the array and hold
  // no NaN, which lets the targeted kind skip, per stretch of ranks, the
  // targets that cannot give the least estimate there.
  struct lowBracket {
    double twoEpsilon;
    void operator()(double, double r, double& lo, double& hi) const { lo = hi = twoEpsilon * r; }
    void fill(double, const double* ranks, double* lo, double* hi, std::size_t count,
              bool) const {
      for (std::size_t i = 0; i < count; ++i) lo[i] = hi[i] = twoEpsilon * ranks[i];
    }
  };
  struct highBracket {
    double twoEpsilon;
    void operator()(double n, double r, double& lo, double& hi) const {
      lo = hi = twoEpsilon * (n - r);
    }
    void fill(double n, const double* ranks, double* lo, double* hi, std::size_t count,
              bool) const {
      for (std::size_t i = 0; i < count; ++i) lo[i] = hi[i] = twoEpsilon * (n - ranks[i]);
    }
  };
  struct customBracket {
    const function* fn;
    void operator()(double n, double r, double& lo, double& hi) const { lo = hi = (*fn)(n, r); }
    void fill(double n, const double* ranks, double* lo, double* hi, std::size_t count,
              bool) const {
      for (std::size_t i = 0; i < count; ++i) lo[i] = hi[i] = (*fn)(n, ranks[i]);
    }
  };
  struct targetBracket {
    const invariant& f;
    void operator()(double n, double r, double& lo, double& hi) const;
    void fill(double n, const double* ranks, double* lo, double* hi, std::size_t count,
              bool monotone) const;
  };
  // One targeted entry with the operands it needs prepared once: 2 * epsilon
  // and 1 - quantile are the exact values the formula would compute each time.
  struct target {
    double quantile;
    double twoEpsilon;
    double oneMinusQuantile;
  };
  // A target's exact term at rank r on the branch `upper` selects.
  static double term(const target& t, double n, double r, bool upper);

  kind k = kind::lowBiased;
  double epsilon = 0;
  double twoEpsilon = 0;
  // What a targeted or custom bound needs beyond k and twoEpsilon. Shared
  // and immutable, so that copying a bound, and moving a stream (which keeps
  // its bound), never allocates.
  struct parameters {
    std::vector<target> targets;
    // For estimating the targeted bound, per target: its quantile, and
    // 2 * epsilon times the rounded reciprocal of quantile (upper branch)
    // and of 1 - quantile (lower branch). Empty when no estimate is safe (a target outside
    // [2^-100, 2^100] in quantile, 1 - quantile or 2 * epsilon).
    std::vector<double> quantiles;
    std::vector<double> upperRate;
    std::vector<double> lowerRate;
    // The least upperRate over targets [0, s) and the least lowerRate over
    // [s, size), for s = 0 .. size (+inf where the range is empty): with
    // targets [0, s) on their upper branch, the least estimate at r is
    // min(r * leastUpperRate[s], (n - r) * leastLowerRate[s]).
    std::vector<double> leastUpperRate;
    std::vector<double> leastLowerRate;
    function fn;
    // The table as given (after normalisation), for parameters().
    std::map<double, double> table;
  };
  std::shared_ptr<const parameters> p;
};

// The compressed summary: a list of samples ascending by value, each standing
// for `Width` observations with rank uncertainty `Delta`, kept small by the
// error bound `f`.
//
// Invariants: `l` is non-decreasing by value; the widths in `l` add up to `n`
// (exactly, when they are whole numbers); compression never removes the last
// entry. Thread-compatible, not thread-safe.
class stream {
 public:
  explicit stream(invariant f);
  stream(const stream&) = default;
  stream& operator=(const stream&) = default;
  // A moved-from summary is empty and keeps its bound.
  stream(stream&& o) noexcept;
  stream& operator=(stream&& o) noexcept;

  // Empties the list (keeping its storage) and sets n to 0. f is kept.
  void reset();

  // n truncated toward zero; NaN gives 0 and values beyond the range of
  // int64 saturate.
  std::int64_t count() const;

  // A copy of the list.
  quantile::Samples samples() const;

  // Merges `in`, which must be sorted ascending by value and hold no NaN
  // value, into the list in one linear pass, then runs `compress`.
  // A sample that lands before an existing entry gets
  // Delta = max(sample.Delta, floor(f(n, r)) - 1), with r the width before it
  // and n not yet counting it; one that lands after every entry gets Delta 0.
  // Equal values land after the existing ones.
  void merge(std::span<const Sample> in);
  // The same for unit samples {v, 1, 0}, one per value.
  void merge(std::span<const double> values);

  // One backward pass that folds each entry into its right-hand neighbour
  // when their widths plus the neighbour's delta fit within f at its rank.
  // A pass that provably folds nothing (whole widths, nothing merged since
  // the last pass) is skipped.
  void compress();

  // The estimated q-quantile: a value that stands in the list.
  // REQUIRES: the list is not empty.
  double query(double q);

  bool empty() const { return l.empty(); }
  // True when a compress pass now would change nothing and is skipped.
  bool settled() const { return compressed; }
  double total() const { return n; }
  const invariant& bound() const { return f; }
  quantile::Samples entries() const { return samples(); }

 private:
  // An entry of the list: a Sample whose default construction leaves it
  // uninitialised, so that growing the list for a merge, which overwrites
  // every new slot, does not first clear it.
  struct entry : Sample {
    entry() {}                             // NOLINT: deliberately leaves the fields uninitialised
    entry(const Sample& s) : Sample(s) {}  // NOLINT: implicit by design
  };

  friend struct StateAccess;

  template <typename Source>
  void mergeFrom(const Source& in, std::size_t count, bool incomingWhole);
  // merge of at most buffer-capacity unit samples into a list of whole widths
  // whose total stays at most 2^53, where every rank is a whole number.
  void mergeUnits(std::span<const double> values);
  // What a compress pass right after mergeUnits needs to settle, only for
  // the entries it keeps, the deltas the merge left open: position j >= first
  // holds incoming value source[j - first] - 1 (none when 0), whose delta is
  // max(0, floor(f(total + i, ranks[i])) - 1) for i = that value's index.
  struct openDeltas {
    std::size_t first;
    const std::uint16_t* source;
    const double* ranks;
    double total;
  };
  // compress, settling the open deltas of `open` (none when null).
  void compressOpen(const openDeltas* open);
  template <typename Bracket>
  double boundFloor(Bracket& bracket, double n, double r) const;
  template <typename Bracket>
  double unitDelta(Bracket& bracket, double total, const double* ranks, std::size_t i) const;
  template <typename Bracket>
  void compressWalk(Bracket& bracket, bool monotone, std::size_t stopBelow, const openDeltas* open,
                    entry& x, std::size_t& w, std::size_t& stoppedAt);
  // Sum of the widths of l[0, p), as the merge's left-to-right running sum
  // would compute it.
  double widthBefore(std::size_t p) const;
  // The position of the first entry whose value exceeds v: where a merge's
  // first incoming sample lands.
  std::size_t landingOf(double v) const;
  // The bookkeeping of a merge that lands its first sample at p: the prefix
  // before p stays as the last compress pass left it (when it did), and the
  // list is no longer compressed or indexed.
  void startMerge(std::size_t p);
  // Grows the list by k slots and moves l[p, end) to its back, leaving the
  // gap [p, p + k) for the merge to fill.
  void openGap(std::size_t p, std::size_t k);
  // Rebuilds the query index over the current list.
  void buildIndex();
  // True when every width is a whole non-negative number and n < 2^53, so
  // every partial sum of widths is exact in any order.
  bool exactWidths() const;

  double n = 0;
  std::vector<entry> l;
  invariant f;

  // Whether every width in `l` is a whole non-negative number.
  bool wholeWidths = true;
  // Whether the last compress pass left `l` as it is now, with the current n.
  bool compressed = true;
  // Entries l[0, cleanPrefix) were left by the last compress pass and not
  // touched by the merge since (0 when that is not known).
  std::size_t cleanPrefix = 0;

  // The most unit samples mergeUnits takes at once (its scratch is on the
  // stack); a stream flushes at most 500.
  static constexpr std::size_t unitBatch = 512;
  // mergeUnits notes which incoming value went where on the stack for up to
  // openLimit positions, in openSource beyond (which keeps its storage).
  static constexpr std::size_t openLimit = 2048;
  std::vector<std::uint16_t> openSource;

  // Query index over blocks of `indexBlock` consecutive entries of `l`:
  // for block b, `blockRank[b]` is the running rank the query walk holds when
  // it reaches the block's first entry, and `blockReach[b]` is the largest
  // `rank + Width + Delta` the walk meets up to the end of the block (NaN sums
  // left out). Valid while `indexValid`.
  static constexpr std::size_t indexBlock = 8;
  std::vector<double> blockRank;
  std::vector<double> blockReach;
  bool indexValid = false;
  // The block the last query ended in: a hint, checked before use.
  std::size_t lastBlock = 0;
};

template <typename Body>
void invariant::withBracket(Body&& body) const {
  switch (k) {
    case kind::lowBiased:
      body(lowBracket{twoEpsilon});
      return;
    case kind::highBiased:
      body(highBracket{twoEpsilon});
      return;
    case kind::targeted:
      body(targetBracket{*this});
      return;
    case kind::custom:
      body(customBracket{&p->fn});
      return;
  }
}

}  // namespace quantile::internal

#endif  // QUANTILE_SUMMARY_H_
