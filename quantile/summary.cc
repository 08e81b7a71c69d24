#include "quantile/summary.h"

#include <algorithm>
#include <cassert>
#include <cmath>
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

}  // namespace

invariant invariant::lowBiased(double epsilon) {
  invariant f;
  f.k = kind::lowBiased;
  f.twoEpsilon = 2 * epsilon;
  return f;
}

invariant invariant::highBiased(double epsilon) {
  invariant f;
  f.k = kind::highBiased;
  f.twoEpsilon = 2 * epsilon;
  return f;
}

invariant invariant::targeted(const std::map<double, double>& targets) {
  invariant f;
  f.k = kind::targeted;
  f.targets.reserve(targets.size());
  for (const auto& [quantile, epsilon] : targets) {
    f.targets.push_back({quantile, 2 * epsilon, 1 - quantile});
  }
  return f;
}

invariant invariant::custom(function fn) {
  invariant f;
  f.k = kind::custom;
  f.fn = std::move(fn);
  return f;
}

double invariant::targetedBound(const std::vector<target>& targets, double n, double r) {
  double m = std::numeric_limits<double>::max();
  for (const target& t : targets) {
    // Pick the branch's numerator and denominator first, then divide once:
    // the same operations on the same operands as either branch written out.
    const bool upper = r >= n * t.quantile;
    const double num = t.twoEpsilon * (upper ? r : n - r);
    const double den = upper ? t.quantile : t.oneMinusQuantile;
    const double term = num / den;
    if (term < m) m = term;
  }
  return m;
}

double invariant::operator()(double n, double r) const {
  return visit([n, r](const auto& bound) { return bound(n, r); });
}

stream::stream(invariant f) : f(std::move(f)) {}

void stream::reset() {
  l.clear();
  n = 0;
  wholeWidths = true;
  compressed = true;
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

quantile::Samples stream::samples() const { return l; }

bool stream::exactWidths() const { return wholeWidths && n <= exactLimit; }

void stream::merge(std::span<const Sample> in) {
  for (const Sample& s : in) {
    assert(!std::isnan(s.Value));
    if (!isWholeWidth(s.Width)) wholeWidths = false;
  }
  mergeFrom(sampleSource{in.data()}, in.size());
}

void stream::merge(std::span<const double> values) {
  mergeFrom(unitSource{values.data()}, values.size());
}

// The merge places each incoming sample after every entry whose value is not
// greater than its own, evaluating the bound at the width r that lies before
// it. It runs in place: the tail of the old list that incoming samples land in
// is moved to the back of the grown list, then the two sorted runs are merged
// forward into the gap. The entries before the first landing place stay put.
template <typename Source>
void stream::mergeFrom(const Source& in, std::size_t k) {
  if (k != 0) {
    compressed = false;
    indexValid = false;
    const std::size_t m = l.size();
    // First old entry greater than the first incoming value: everything
    // before it is passed over, contributing its width to r.
    const double first = in.value(0);
    const std::size_t p = static_cast<std::size_t>(
        std::upper_bound(l.begin(), l.end(), first,
                         [](double v, const Sample& c) { return v < c.Value; }) -
        l.begin());
    double r = 0;
    for (std::size_t j = 0; j < p; ++j) r += l[j].Width;

    l.resize(m + k);
    std::move_backward(l.begin() + static_cast<std::ptrdiff_t>(p),
                       l.begin() + static_cast<std::ptrdiff_t>(m), l.end());
    std::size_t w = p;      // next slot to write
    std::size_t rd = p + k;  // next old entry to read
    const std::size_t end = m + k;
    for (std::size_t i = 0; i < k; ++i) {
      const double v = in.value(i);
      while (rd < end && !(l[rd].Value > v)) {
        r += l[rd].Width;
        l[w++] = l[rd++];
      }
      const double width = in.width(i);
      if (rd < end) {
        l[w++] = {v, width, nanMax(in.delta(i), std::floor(f(n, r)) - 1)};
      } else {
        l[w++] = {v, width, 0};
      }
      n += width;
      r += width;
    }
    assert(w == rd);
  }
  compress();
}

void stream::compress() {
  if (compressed) return;
  f.visit([this](const auto& bound) { compressWith(bound); });
  // A second pass over what this one left, at the same n, folds nothing when
  // widths are whole: each kept entry failed against the same neighbour at the
  // same rank, and its width can only have grown since.
  compressed = exactWidths();
}

// Walks from the back, carrying the current entry x. An entry c folds into x
// when c.Width + x.Width + x.Delta <= f(n, r); x keeps its value and delta.
// The rank r starts at n - 1 - (last width) and drops by each visited width,
// whether or not it folded. Kept entries are written from the back, so the
// survivors end up in l[w, len) and are then moved to the front.
template <typename Bound>
void stream::compressWith(const Bound& bound) {
  const std::size_t len = l.size();
  if (len < 2) return;
  Sample x = l[len - 1];
  std::size_t w = len - 1;
  double r = n - 1 - x.Width;
  for (std::size_t i = len - 1; i-- > 0;) {
    const Sample c = l[i];
    if (c.Width + x.Width + x.Delta <= bound(n, r)) {
      x.Width += c.Width;
    } else {
      l[w--] = x;
      x = c;
    }
    r -= c.Width;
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
  double t = std::ceil(q * n);
  t = t + std::ceil(f(n, t) / 2);
  if (!indexValid) buildIndex();
  // The walk returns the value before the first position j >= 1 whose
  // rank + Width + Delta exceeds t. blockReach is non-decreasing, so the block
  // holding that position is the first whose reach exceeds t.
  const auto it = std::upper_bound(blockReach.begin(), blockReach.end(), t,
                                   [](double tt, double reach) { return tt < reach; });
  if (it == blockReach.end()) return l.back().Value;
  const std::size_t b = static_cast<std::size_t>(it - blockReach.begin());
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
