#include "quantile/internal/summary.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace quantile::internal {
namespace {

// The larger of a and b; NaN when either is NaN; +0 over -0.
double nanMax(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// floor(x) by truncation where that is exact (|x| <= 2^52), which is much
// cheaper than std::floor on the baseline instruction set; std::floor
// elsewhere. A zero result may come out as +0 where std::floor gives -0:
// callers only subtract 1 from it or compare it.
double floorOf(double x) {
  if (x >= -0x1p52 && x <= 0x1p52) {
    const double t = static_cast<double>(static_cast<std::int64_t>(x));
    return t > x ? t - 1 : t;
  }
  return std::floor(x);
}

// ceil(x) in the same way; a zero result may come out as +0 where std::ceil
// gives -0, which only ever meets an addition to a whole number or a
// comparison.
double ceilOf(double x) {
  if (x >= -0x1p52 && x <= 0x1p52) {
    const double t = static_cast<double>(static_cast<std::int64_t>(x));
    return t < x ? t + 1 : t;
  }
  return std::ceil(x);
}

// 2^53: below it every whole number is exact, and so is every sum of whole
// numbers that stays below it.
constexpr double exactLimit = 9007199254740992.0;

bool isWholeWidth(double w) { return w >= 0 && w <= exactLimit && std::floor(w) == w; }

// Input adaptors for mergeFrom: the i-th incoming sample's fields.
struct sampleSource {
  const Sample* p;
  double value(std::size_t i) const { return p[i].Value; }
  double width(std::size_t i) const { return p[i].Width; }
  double delta(std::size_t i) const { return p[i].Delta; }
};
struct unitSource {
  const double* p;
  double value(std::size_t i) const { return p[i]; }
  static double width(std::size_t) { return 1; }
  static double delta(std::size_t) { return 0; }
};

// A target's exact term at rank r on the branch `upper` selects. It picks the
// branch's numerator and denominator, then divides once: the same operations
// on the same operands as either branch written out, without a branch.
inline double exactTerm(double quantile, double twoEpsilon, double oneMinusQuantile, double n,
                        double r, bool upper) {
  const double num = twoEpsilon * (upper ? r : n - r);
  return num / (upper ? quantile : oneMinusQuantile);
}

// The number of values in the ascending run v[0, count) that are below x:
// a binary search whose steps do not branch on the data.
std::size_t countBelow(const double* v, std::size_t count, double x) {
  if (count == 0) return 0;
  const double* b = v;
  while (count > 1) {
    const std::size_t half = count / 2;
    b = b[half] < x ? b + half : b;
    count -= half;
  }
  return static_cast<std::size_t>(b - v) + (*b < x ? 1 : 0);
}

// The estimate of one target's term at rank r, n being the total and
// threshold = n * quantile: the same branch as the exact term, with a product
// by the target's rate in place of the division.
inline double estimateAt(double r, double n, double threshold, double upperRate, double lowerRate) {
  return r >= threshold ? r * upperRate : (n - r) * lowerRate;
}

// The bracket around a least estimate: widened by 2^-48 of itself where the
// estimate is usable (in [2^-100, 2^1000]), (-inf, +inf) elsewhere. For one
// double, or lane by lane for a vector of them.
template <typename T>
inline void widen(const T& best, T& lo, T& hi) {
  const T infinity = T{} + std::numeric_limits<double>::infinity();
  const auto usable = best >= 0x1p-100 && best <= 0x1p+1000;
  const T margin = best * 0x1p-48;
  lo = usable ? best - margin : -infinity;
  hi = usable ? best + margin : infinity;
}

// The targets whose estimates a bracket takes the least of: count of them,
// with what each estimate needs.
struct targetRates {
  const double* quantile;
  const double* upperRate;
  const double* lowerRate;
  std::size_t count;
};

// lo[i], hi[i] = the bracket around the least estimate over the live targets
// at ranks[i], all with total n: for each target the branch
// r >= n * quantile picks r * upperRate or (n - r) * lowerRate, the least of
// them (starting from +inf, so that a NaN estimate never counts) is widened.
// Four ranks at a time in vector registers, built for AVX2
// as well where the processor has it: the operations are the same IEEE
// operations (never fused) as one rank at a time, so every build gives the
// same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void bracketStretch(const targetRates& live, double n, const double* __restrict ranks,
                    double* __restrict lo, double* __restrict hi, std::size_t count) {
  using lanes = double __attribute__((vector_size(32)));
  constexpr double inf = std::numeric_limits<double>::infinity();
  const lanes infinity = {inf, inf, inf, inf};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    lanes r;
    std::memcpy(&r, ranks + i, sizeof r);
    const lanes rest = n - r;
    lanes best = infinity;
    for (std::size_t j = 0; j < live.count; ++j) {
      const double threshold = n * live.quantile[j];
      const lanes e = r >= threshold ? r * live.upperRate[j] : rest * live.lowerRate[j];
      best = e < best ? e : best;
    }
    lanes low;
    lanes high;
    widen(best, low, high);
    std::memcpy(lo + i, &low, sizeof low);
    std::memcpy(hi + i, &high, sizeof high);
  }
  for (; i < count; ++i) {
    double best = inf;
    for (std::size_t j = 0; j < live.count; ++j) {
      const double e =
          estimateAt(ranks[i], n, n * live.quantile[j], live.upperRate[j], live.lowerRate[j]);
      best = e < best ? e : best;
    }
    widen(best, lo[i], hi[i]);
  }
}

}  // namespace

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

invariant invariant::lowBiased(double epsilon) {
  invariant f;
  f.k = kind::lowBiased;
  f.epsilon = canonicalError(epsilon);
  f.twoEpsilon = 2 * f.epsilon;
  return f;
}

invariant invariant::highBiased(double epsilon) {
  invariant f;
  f.k = kind::highBiased;
  f.epsilon = canonicalError(epsilon);
  f.twoEpsilon = 2 * f.epsilon;
  return f;
}

BoundParameters invariant::boundParameters() const {
  switch (k) {
    case kind::lowBiased:
      return {BoundKind::kLowBiased, epsilon, {}};
    case kind::highBiased:
      return {BoundKind::kHighBiased, epsilon, {}};
    case kind::targeted:
    case kind::custom:
      break;
  }
  return {BoundKind::kTargeted, 0, p->table};
}

invariant invariant::targeted(const std::map<double, double>& given) {
  const std::map<double, double> targets = canonicalTargets(given);
  auto p = std::make_shared<parameters>();
  p->table = targets;
  p->targets.reserve(targets.size());
  constexpr double smallest = 0x1p-100;
  constexpr double largest = 0x1p+100;
  bool estimable = !targets.empty();
  for (const auto& [quantile, epsilon] : targets) {
    const target t{quantile, 2 * epsilon, 1 - quantile};
    for (double x : {t.quantile, t.oneMinusQuantile, t.twoEpsilon}) {
      estimable = estimable && x >= smallest && x <= largest;
    }
    p->targets.push_back(t);
  }
  if (estimable) {
    for (const target& t : p->targets) {
      p->quantiles.push_back(t.quantile);
      p->upperRate.push_back(t.twoEpsilon * (1 / t.quantile));
      p->lowerRate.push_back(t.twoEpsilon * (1 / t.oneMinusQuantile));
    }
    const std::size_t size = p->targets.size();
    constexpr double inf = std::numeric_limits<double>::infinity();
    p->leastUpperRate.assign(size + 1, inf);
    p->leastLowerRate.assign(size + 1, inf);
    for (std::size_t j = 0; j < size; ++j) {
      p->leastUpperRate[j + 1] = std::min(p->leastUpperRate[j], p->upperRate[j]);
    }
    for (std::size_t j = size; j-- > 0;) {
      p->leastLowerRate[j] = std::min(p->leastLowerRate[j + 1], p->lowerRate[j]);
    }
  }
  invariant f;
  f.k = kind::targeted;
  f.p = std::move(p);
  return f;
}

invariant invariant::custom(function fn) {
  auto p = std::make_shared<parameters>();
  p->fn = std::move(fn);
  invariant f;
  f.k = kind::custom;
  f.p = std::move(p);
  return f;
}
double invariant::operator()(double n, double r) const {
  switch (k) {
    case kind::lowBiased:
      return twoEpsilon * r;
    case kind::highBiased:
      return twoEpsilon * (n - r);
    case kind::targeted: {
      double m = std::numeric_limits<double>::max();
      for (const target& t : p->targets) {
        const double e = term(t, n, r, r >= n * t.quantile);
        m = e < m ? e : m;
      }
      return m;
    }
    case kind::custom:
      break;
  }
  return p->fn(n, r);
}

double invariant::term(const target& t, double n, double r, bool upper) {
  return exactTerm(t.quantile, t.twoEpsilon, t.oneMinusQuantile, n, r, upper);
}

double invariant::within(double n, double r, double hi) const {
  if (k != kind::targeted || p->upperRate.empty() || !(hi <= 0x1p+1000)) return (*this)(n, r);
  // A target's exact term is at least its estimate * (1 - 2^-50); above
  // hi * (1 + 2^-46) that is above hi, so above the bound.
  const double limit = hi + hi * 0x1p-46;
  double m = std::numeric_limits<double>::max();
  for (std::size_t j = 0; j < p->targets.size(); ++j) {
    const target& t = p->targets[j];
    const double threshold = n * t.quantile;
    if (estimateAt(r, n, threshold, p->upperRate[j], p->lowerRate[j]) > limit) continue;
    const double e = term(t, n, r, r >= threshold);
    m = e < m ? e : m;
  }
  return m;
}

// The targeted bound is the minimum of rounded quotients
//   (2 * epsilon * r) / quantile  or  (2 * epsilon * (n - r)) / (1 - quantile),
// each within 2^-52 (relatively) of its exact value. The estimate takes the
// same branch for each target and multiplies by a rounded rate
// 2 * epsilon * (1 / quantile) instead, within 3 * 2^-53 of the same exact
// value; the least estimate is then within 2^-50 of the bound (rounding is
// monotone), and the bracket widens it to 2^-48. That holds while the winning
// term and its intermediate products are normal and finite: the estimate
// must lie in [2^-100, 2^1000], with every target's operands in
// [2^-100, 2^100]. Anything else (zero, negative, huge or NaN estimates)
// gives the bracket (-inf, +inf).
inline void invariant::targetBracket::operator()(double n, double r, double& lo, double& hi) const {
  // Quantiles ascend, so for n >= 0 the thresholds n * quantile ascend too and
  // the targets on their upper branch at r are a prefix [0, s); rounding is
  // monotone, so r times the least rate is the least of the products.
  constexpr double inf = std::numeric_limits<double>::infinity();
  const parameters& q = *f.p;
  const std::size_t size = q.upperRate.size();
  if (size == 0 || !(n >= 0)) {
    lo = -inf;
    hi = inf;
    return;
  }
  std::size_t s = 0;
  while (s < size && r >= n * q.targets[s].quantile) ++s;
  const double up = s > 0 ? r * q.leastUpperRate[s] : inf;
  const double down = s < size ? (n - r) * q.leastLowerRate[s] : inf;
  widen(up < down ? up : down, lo, hi);
}

inline void invariant::targetBracket::fill(double n, const double* ranks, double* lo, double* hi,
                                           std::size_t count, bool monotone) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const parameters& q = *f.p;
  if (q.upperRate.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      lo[i] = -inf;
      hi[i] = inf;
    }
    return;
  }
  constexpr std::size_t stretch = 64;
  const std::size_t size = q.targets.size();
  for (std::size_t from = 0; from < count; from += stretch) {
    const std::size_t c = std::min(stretch, count - from);
    const double* const rs = ranks + from;
    // Over a stretch with ranks in [a, b], a target whose estimate stays
    // above another target's largest estimate there is never the least, and
    // is skipped (most targets, away from their quantiles).
    constexpr std::size_t largest = 64;
    bool skip[largest] = {};
    const bool pruned = monotone && size <= largest && c > 8;
    if (pruned) {
      const double a = std::min(rs[0], rs[c - 1]);
      const double b = std::max(rs[0], rs[c - 1]);
      double floor[largest];
      double lowestLargest = inf;
      for (std::size_t j = 0; j < size; ++j) {
        // The upper branch holds only where r >= n * quantile, the lower one
        // where r < n * quantile; each estimate is monotone in r on its
        // branch, and rounding is monotone, so the ends of the range bound it
        // from both sides.
        const double threshold = n * q.targets[j].quantile;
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
    // Every target, or only those not skipped, in table order.
    targetRates live{q.quantiles.data(), q.upperRate.data(), q.lowerRate.data(), size};
    double quantiles[largest];
    double upperRates[largest];
    double lowerRates[largest];
    if (pruned) {
      live = {quantiles, upperRates, lowerRates, 0};
      for (std::size_t j = 0; j < size; ++j) {
        if (skip[j]) continue;
        quantiles[live.count] = q.quantiles[j];
        upperRates[live.count] = q.upperRate[j];
        lowerRates[live.count] = q.lowerRate[j];
        ++live.count;
      }
    }
    bracketStretch(live, n, rs, lo + from, hi + from, c);
  }
}

stream::stream(invariant f) : f(std::move(f)) {}

stream::stream(stream&& o) noexcept
    : n(o.n),
      l(std::move(o.l)),
      f(o.f),
      wholeWidths(o.wholeWidths),
      compressed(o.compressed),
      cleanPrefix(o.cleanPrefix),
      blockRank(std::move(o.blockRank)),
      blockReach(std::move(o.blockReach)),
      indexValid(o.indexValid) {
  o.reset();
}

stream& stream::operator=(stream&& o) noexcept {
  if (this != &o) {
    n = o.n;
    l = std::move(o.l);
    f = o.f;
    wholeWidths = o.wholeWidths;
    compressed = o.compressed;
    cleanPrefix = o.cleanPrefix;
    blockRank = std::move(o.blockRank);
    blockReach = std::move(o.blockReach);
    indexValid = o.indexValid;
    o.reset();
  }
  return *this;
}

void stream::reset() {
  l.clear();
  n = 0;
  wholeWidths = true;
  compressed = true;
  cleanPrefix = 0;
  indexValid = false;
}

std::int64_t stream::count() const {
  // Truncate toward zero, saturating: the conversion is undefined outside
  // the range of int64.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (std::isnan(n)) return 0;
  if (n >= limit) return std::numeric_limits<std::int64_t>::max();
  if (n <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(n);
}

quantile::Samples stream::samples() const { return quantile::Samples(l.begin(), l.end()); }

// n is the rounded running sum of the widths: below 2^53 it is their exact
// sum (had any partial sum reached 2^53, n would have too), at 2^53 it may
// stand for a larger one.
bool stream::exactWidths() const { return wholeWidths && n < exactLimit; }

void stream::merge(std::span<const Sample> in) {
  bool whole = true;
  for (const Sample& s : in) {
    assert(!std::isnan(s.Value));
    whole &= isWholeWidth(s.Width);
  }
  mergeFrom(sampleSource{in.data()}, in.size(), whole);
}

void stream::merge(std::span<const double> values) {
  const std::size_t k = values.size();
  if (k != 0 && k <= unitBatch && exactWidths() && n + static_cast<double>(k) <= exactLimit) {
    mergeUnits(values);
  } else {
    mergeFrom(unitSource{values.data()}, k, true);
  }
}

// The same merge in one pass from the back, and compress. With whole widths
// every running rank is a whole number, so the width before incoming value i
// is (the widths of the old entries before it) + i, and n at that point is
// n + i: exact in any order of addition. Each old entry from the first
// landing place on moves up past the values below it, and the values between
// it and the next old entry are written after it with their rank noted. Their
// deltas are left open: most of them fold away in the compress pass that
// follows, which settles the delta of each one it keeps (openDeltas).
void stream::mergeUnits(std::span<const double> values) {
  const std::size_t m = l.size();
  const std::size_t k = values.size();
  assert(k <= unitBatch);
  const double* const v = values.data();
  const std::size_t p = landingOf(v[0]);
  startMerge(p);
  if (p == m) {
    // Every value lands after every entry (ascending input): appended with
    // delta 0, no bound needed.
    l.resize(m + k);
    entry* const e = l.data() + m;
    for (std::size_t i = 0; i < k; ++i) e[i] = Sample{v[i], 1, 0};
    n += static_cast<double>(k);
    compress();
    return;
  }

  // Values [0, landing) land before an old entry; the others have delta 0.
  const std::size_t landing = countBelow(v, k, l[m - 1].Value);
  double ranks[unitBatch];
  // Which value went where, per position from p: on the stack for lists up
  // to openLimit.
  std::uint16_t onStack[openLimit];
  if (m + k - p > openLimit) openSource.resize(m + k - p);
  std::uint16_t* const source = m + k - p > openLimit ? openSource.data() : onStack;
  l.resize(m + k);
  entry* const e = l.data();
  {
    std::size_t i = k;  // values [0, i) are still to place
    double after = 0;   // the width of the old entries already moved
    for (std::size_t j = m; j-- > p;) {
      const entry old = e[j];
      // The values that follow old: the widths before them add up to
      // n - after, so value i has rank (n - after) + i.
      const double base = n - after;
      while (i > 0 && !(v[i - 1] < old.Value)) {
        --i;
        const std::size_t to = j + 1 + i;
        e[to] = Sample{v[i], 1, 0};
        ranks[i] = base + static_cast<double>(static_cast<std::int64_t>(i));
        source[to - p] = static_cast<std::uint16_t>(i < landing ? i + 1 : 0);
      }
      e[j + i] = old;
      source[j + i - p] = 0;
      after += old.Width;
    }
    // The rest land before l[p], after the entries before it.
    const double base = n - after;
    for (std::size_t c = 0; c < i; ++c) {
      e[p + c] = Sample{v[c], 1, 0};
      ranks[c] = base + static_cast<double>(static_cast<std::int64_t>(c));
      source[c] = static_cast<std::uint16_t>(c + 1);
    }
  }
  const openDeltas open{p, source, ranks, n};
  n += static_cast<double>(k);
  compressOpen(&open);
}

std::size_t stream::landingOf(double v) const {
  return static_cast<std::size_t>(
      std::upper_bound(l.begin(), l.end(), v,
                       [](double x, const Sample& c) { return x < c.Value; }) -
      l.begin());
}

void stream::startMerge(std::size_t p) {
  cleanPrefix = compressed ? p : 0;
  compressed = false;
  indexValid = false;
}

void stream::openGap(std::size_t p, std::size_t k) {
  const std::size_t m = l.size();
  l.resize(m + k);
  std::move_backward(l.begin() + static_cast<std::ptrdiff_t>(p),
                     l.begin() + static_cast<std::ptrdiff_t>(m), l.end());
}

double stream::widthBefore(std::size_t p) const {
  if (!exactWidths()) {
    double r = 0;
    for (std::size_t j = 0; j < p; ++j) r += l[j].Width;
    return r;
  }
  // Whole widths summing to at most 2^53: every partial sum is exact, so
  // any order of addition gives the running sum's value. Sum the shorter
  // side, four lanes at a time.
  const bool fromBack = p > l.size() / 2;
  const std::size_t lo = fromBack ? p : 0;
  const std::size_t hi = fromBack ? l.size() : p;
  double lanes[4] = {0, 0, 0, 0};
  std::size_t j = lo;
  for (; j + 4 <= hi; j += 4) {
    for (std::size_t k = 0; k < 4; ++k) lanes[k] += l[j + k].Width;
  }
  for (; j < hi; ++j) lanes[0] += l[j].Width;
  const double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  return fromBack ? n - sum : sum;
}

// The merge places each incoming sample after every entry whose value is not
// greater than its own, evaluating the bound at the width r that lies before
// it. It runs in place: the tail of the old list that incoming samples land in
// is moved to the back of the grown list, then the two sorted runs are merged
// forward into the gap. The entries before the first landing place stay put.
template <typename Source>
void stream::mergeFrom(const Source& in, std::size_t k, bool incomingWhole) {
  if (k != 0) {
    const std::size_t m = l.size();
    // First old entry greater than the first incoming value: everything
    // before it is passed over, contributing its width to r.
    const std::size_t p = landingOf(in.value(0));
    double r = widthBefore(p);
    startMerge(p);
    wholeWidths = wholeWidths && incomingWhole;

    openGap(p, k);
    std::size_t w = p;       // next slot to write
    std::size_t rd = p + k;  // next old entry to read
    const std::size_t end = m + k;
    // A sample landing before an existing entry gets its delta raised to
    // floor(f(n, r)) - 1. Locals throughout: a store into the list could otherwise alias n.
    entry* const e = l.data();
    double total = n;
    f.withBracket([&](auto bracket) {
      for (std::size_t i = 0; i < k; ++i) {
        const double v = in.value(i);
        while (rd < end && !(e[rd].Value > v)) {
          r += e[rd].Width;
          e[w++] = e[rd++];
        }
        const double width = in.width(i);
        double delta = 0;
        if (rd < end) delta = nanMax(in.delta(i), boundFloor(bracket, total, r) - 1);
        e[w++] = Sample{v, width, delta};
        total += width;
        r += width;
      }
    });
    n = total;
    assert(w == rd);
  }
  compress();
}

// floor(f(n, r)): floor(hi) of the bound's bracket [lo, hi], unless a whole
// number lies in (lo, hi], where the exact bound decides.
template <typename Bracket>
double stream::boundFloor(Bracket& bracket, double n, double r) const {
  double lo;
  double hi;
  bracket(n, r, lo, hi);
  const double floored = floorOf(hi);
  if (floored > lo) [[unlikely]] return floorOf(f.within(n, r, hi));
  return floored;
}

// The delta of incoming unit value i of a merge into a summary of total
// width `total`: max(0, floor(f(total + i, ranks[i])) - 1).
template <typename Bracket>
double stream::unitDelta(Bracket& bracket, double total, const double* ranks,
                         std::size_t i) const {
  const double n = total + static_cast<double>(static_cast<std::int64_t>(i));
  return nanMax(0, boundFloor(bracket, n, ranks[i]) - 1);
}

// The backward walk of compress over l[0, len - 1), with x starting as the
// last entry in slot w. x is stored into its slot when it is finished (c is
// kept), and the slot moves down; the last x is left to the caller.
// `monotone` says that the ranks fall steadily (widths are whole, so never
// negative). Stops after keeping an entry below stopBelow, leaving stoppedAt
// at its position.
template <typename Bracket>
void stream::compressWalk(Bracket& bracket, bool monotone, std::size_t stopBelow,
                          const openDeltas* open, entry& x, std::size_t& w,
                          std::size_t& stoppedAt) {
  // Locals throughout: a store into the list could otherwise alias n.
  entry* const e = l.data();
  const double total = n;
  // x's fields as separate scalars, which the compiler keeps in registers.
  double curValue = x.Value;
  double curWidth = x.Width;
  double curDelta = x.Delta;
  std::size_t slot = w;
  double r = total - 1 - curWidth;
  constexpr std::size_t chunk = 64;
  double ranks[chunk];
  double lows[chunk];
  double highs[chunk];
  for (std::size_t i = l.size() - 1; i > 0;) {
    const std::size_t lo = i > chunk ? i - chunk : 0;
    std::size_t j = i;
    if (monotone) {
      // Whole widths: every partial sum is exact in any order, so four ranks
      // at a time hang off r, which falls once per four.
      for (; j >= lo + 4; j -= 4) {
        const double w0 = e[j - 1].Width;
        const double w1 = e[j - 2].Width;
        const double w2 = e[j - 3].Width;
        const double w3 = e[j - 4].Width;
        const double w01 = w0 + w1;
        ranks[j - 1 - lo] = r;
        ranks[j - 2 - lo] = r - w0;
        ranks[j - 3 - lo] = r - w01;
        ranks[j - 4 - lo] = r - (w01 + w2);
        r -= w01 + (w2 + w3);
      }
    }
    for (; j-- > lo;) {
      ranks[j - lo] = r;
      r -= e[j].Width;
    }
    bracket.fill(total, ranks, lows, highs, i - lo, monotone);
    for (std::size_t j = i; j-- > lo;) {
      // Most entries fold: that path reads one width and one bound.
      const double width = e[j].Width;
      const double need = width + curWidth + curDelta;
      const std::size_t at = j - lo;
      if (need <= lows[at] ||
          (need <= highs[at] && need <= f.within(total, ranks[at], highs[at]))) {
        curWidth = curWidth + width;
        continue;
      }
      // c is kept: x is finished.
      e[slot--] = Sample{curValue, curWidth, curDelta};
      curValue = e[j].Value;
      curWidth = width;
      curDelta = e[j].Delta;
      if (open != nullptr && j >= open->first) {
        const std::size_t from = open->source[j - open->first];
        if (from != 0) curDelta = unitDelta(bracket, open->total, open->ranks, from - 1);
      }
      if (j < stopBelow) [[unlikely]] {
        stoppedAt = j;
        x = Sample{curValue, curWidth, curDelta};
        w = slot;
        return;
      }
    }
    i = lo;
  }
  x = Sample{curValue, curWidth, curDelta};
  w = slot;
}

// Walks from the back, carrying the current entry x. An entry c folds into x
// when c.Width + x.Width + x.Delta <= f(n, r); x keeps its value and delta.
// The rank r starts at n - 1 - (last width) and drops by each visited width
// whether or not it folded. The bound is bracketed at each rank, and
// computed exactly only where the bracket cannot decide.
//
// Kept entries are written from the back, so the survivors end up in
// l[w, len) and are then moved to the front.
//
// When the bound does not depend on n, widths are whole, and the walk keeps an
// entry inside the prefix the previous pass left untouched, it stops: every
// remaining pair was tested by that pass at the same rank with the same
// widths, and kept.
void stream::compress() { compressOpen(nullptr); }

void stream::compressOpen(const openDeltas* open) {
  if (compressed) return;
  const bool exact = exactWidths();
  const std::size_t stopBelow = exact && f.independentOfTotal() ? cleanPrefix : 0;
  compressed = exact;
  cleanPrefix = 0;

  const std::size_t len = l.size();
  if (len < 2) return;
  std::size_t w = len - 1;
  std::size_t stoppedAt = len;
  entry x = l[len - 1];
  f.withBracket(
      [&](auto bracket) { compressWalk(bracket, exact, stopBelow, open, x, w, stoppedAt); });

  if (stoppedAt != len) {
    // l[0, stoppedAt] stands as it was; the survivors from the back follow.
    if (w != stoppedAt) {
      std::move(l.begin() + static_cast<std::ptrdiff_t>(w + 1), l.end(),
                l.begin() + static_cast<std::ptrdiff_t>(stoppedAt + 1));
      l.resize(stoppedAt + 1 + (len - w - 1));
      indexValid = false;
    }
    return;
  }
  l[w] = x;
  if (w != 0) {
    std::move(l.begin() + static_cast<std::ptrdiff_t>(w), l.end(), l.begin());
    l.resize(len - w);
    indexValid = false;
  }
}

void stream::buildIndex() {
  // Replays the query walk once: position j (1 <= j < len) is tested with
  // r_j = W_0 + ... + W_{j-1}, summed left to right as the walk sums it.
  // Block b holds positions [b * indexBlock, (b + 1) * indexBlock), the
  // first block starting at 1.
  const std::size_t len = l.size();
  const std::size_t blocks = len <= 1 ? 0 : (len - 1) / indexBlock + 1;
  blockRank.resize(blocks);
  blockReach.resize(blocks);
  double r = 0;
  double reach = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 1; j < len; ++j) {
    r += l[j - 1].Width;
    const std::size_t b = j / indexBlock;
    if (j == 1 || j % indexBlock == 0) blockRank[b] = r;
    const double s = r + l[j].Width + l[j].Delta;
    if (s > reach) reach = s;
    if ((j + 1) % indexBlock == 0 || j + 1 == len) blockReach[b] = reach;
  }
  indexValid = true;
}

double stream::query(double q) {
  assert(!l.empty());
  double t = ceilOf(q * n);
  // The bracket decides ceil(f / 2) without dividing unless f / 2 lies within
  // a few units in the last place of a whole number.
  double low = 0;
  double high = 0;
  f.withBracket([&](auto bracket) { bracket(n, t, low, high); });
  const double half = ceilOf(low / 2);
  t = t + (half == ceilOf(high / 2) ? half : ceilOf(f.within(n, t, high) / 2));
  if (!indexValid) buildIndex();
  // The walk returns the value before the first position j >= 1 whose
  // rank + Width + Delta exceeds t. blockReach is non-decreasing, so the block
  // holding that position is the first whose reach exceeds t.
  // Successive queries often land in the same block (a sweep over q, or
  // repeated percentiles), so the last block found is tried first.
  const std::size_t blocks = blockReach.size();
  std::size_t b = lastBlock;
  if (!(b < blocks && t < blockReach[b] && (b == 0 || !(t < blockReach[b - 1])))) {
    b = static_cast<std::size_t>(
        std::upper_bound(blockReach.begin(), blockReach.end(), t,
                         [](double tt, double reach) { return tt < reach; }) -
        blockReach.begin());
    if (b == blocks) return l.back().Value;
    lastBlock = b;
  }
  const std::size_t lo = std::max<std::size_t>(b * indexBlock, 1);
  const std::size_t hi = std::min(l.size(), (b + 1) * indexBlock);
  double r = blockRank[b];
  for (std::size_t j = lo; j < hi; ++j) {
    if (r + l[j].Width + l[j].Delta > t) return l[j - 1].Value;
    r += l[j].Width;
  }
  assert(false && "query index out of step with the list");
  return l.back().Value;
}

}  // namespace quantile::internal
