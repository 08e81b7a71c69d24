#include "quantile/internal/window_ranks.h"

#include <algorithm>
#include <limits>

namespace quantile::internal {

void RankList::assign(std::span<const Sample> entries) {
  const std::size_t n = entries.size();
  value_.resize(n);
  low_.resize(n);
  high_.resize(n);
  double rank = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const Sample e = entries[j];
    rank += e.Width;
    value_[j] = e.Value;
    low_[j] = rank;
    high_[j] = rank + e.Delta;
  }
  total_ = rank;
}

void RankList::assignUnits(std::span<const double> values) {
  value_.assign(values.begin(), values.end());
  low_.resize(values.size());
  for (std::size_t j = 0; j < values.size(); ++j) low_[j] = static_cast<double>(j + 1);
  high_ = low_;
  total_ = static_cast<double>(values.size());
}

template <typename A, typename B>
void RankList::combine(const A& a, const B& b) {
  value_.clear();
  low_.clear();
  high_.clear();
  const auto below = [](const auto& l, std::size_t i) { return i == 0 ? 0 : l.low(i - 1); };
  const auto above = [](const auto& l, std::size_t i) {
    return i == l.size() ? l.total() : l.high(i) - 1;
  };
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const bool fromA = j == b.size() || (i < a.size() && !(b.value(j) < a.value(i)));
    if (fromA) {
      value_.push_back(a.value(i));
      low_.push_back(a.low(i) + below(b, j));
      high_.push_back(a.high(i) + above(b, j));
      ++i;
    } else {
      value_.push_back(b.value(j));
      low_.push_back(b.low(j) + below(a, i));
      high_.push_back(b.high(j) + above(a, i));
      ++j;
    }
  }
  total_ = a.total() + b.total();
}

double RankList::nearest(double r, std::size_t past) const {
  const std::size_t first = past >= 2 ? past - 2 : 0;
  const std::size_t last = std::min(past + 2, size());
  double best = value_[first];
  double bestError = std::numeric_limits<double>::infinity();
  for (std::size_t k = first; k < last; ++k) {
    const double error = std::max(r - low_[k], high_[k] - r);
    if (error < bestError) {
      bestError = error;
      best = value_[k];
    }
  }
  return best;
}

void RankView::assign(std::span<const Sample> entries, bool exactWidths) {
  entries_ = entries;
  const std::size_t n = entries.size();
  low_.resize(n);
  const Sample* in = entries.data();
  double* low = low_.data();
  std::size_t j = 0;
  double rank = 0;
  if (exactWidths) {
    // Every running sum is a whole number below 2^53, exact in any order:
    // each block's sums run from 0, independent of the blocks before, and
    // only the block totals form a chain.
    constexpr std::size_t kBlock = 8;
    for (; j + kBlock <= n; j += kBlock) {
      double sum = 0;
      for (std::size_t t = 0; t < kBlock; ++t) {
        sum += in[j + t].Width;
        low[j + t] = rank + sum;
      }
      rank += sum;
    }
  }
  for (; j < n; ++j) {
    rank += in[j].Width;
    low[j] = rank;
  }
}

void RankView::assignUnits(std::span<const double> values) {
  units_.resize(values.size());
  low_.resize(values.size());
  for (std::size_t j = 0; j < values.size(); ++j) {
    units_[j] = {values[j], 1, 0};
    low_[j] = static_cast<double>(j + 1);
  }
  entries_ = units_;
}

namespace {

// The combined list's last value, b's among equal values: what
// RankList::query answers for NaN. REQUIRES: a and b not both empty.
template <typename B>
double lastCombinedValue(const RankList& a, const B& b) {
  const std::size_t na = a.size(), nb = b.size();
  if (nb == 0) return a.value(na - 1);
  if (na == 0 || !(b.value(nb - 1) < a.value(na - 1))) return b.value(nb - 1);
  return a.value(na - 1);
}

// The range of list l past its entries [0, i), as RankList::combine adds it
// to the other list's entry there: from rangeBelow (0 before the first
// entry) to rangeAbove (the total past the last).
template <typename L>
double rangeBelow(const L& l, std::size_t i) {
  return i == 0 ? 0 : l.low(i - 1);
}
template <typename L>
double rangeAbove(const L& l, std::size_t i) {
  return i == l.size() ? l.total() : l.high(i) - 1;
}

// Where the combined list's lows pass r. The combined lows never decrease
// along the combined list (each is the sum of both lists' running widths
// there), so the entries whose low is at most r (as upper_bound counts
// them) are a prefix of it: the first `ca` entries of a and the first `cb`
// of b. a's entry i follows the b entries below its value; b's entry j
// follows the a entries at or below its value. countA() finds ca from tests
// of a's entries, countB() then cb from a binary search over b.
template <typename B>
class CombinedPrefix {
 public:
  CombinedPrefix(const RankList& a, const B& b, double r)
      : a_(a), b_(b), r_(r), hi_(a.size()), ohi_(b.size()) {}

  // The entries of a in the prefix. Call once, before countB.
  std::size_t countA() {
    if (a_.size() > 0) gallopFrom(guess());
    // test() narrows [lo_, hi_).
    while (lo_ < hi_) test(lo_ + (hi_ - lo_) / 2);
    return lo_;
  }

  // The entries of b in the prefix, given ca = countA(). [olo_, ohi_) are
  // then b's entries at or above a[ca - 1] and below a[ca]. The prefix holds
  // every b entry below a[ca - 1] and none from a[ca] on, and each of these
  // has the a entries [0, ca) at or below it, so its combined low is its own
  // plus rangeBelow(a, ca).
  std::size_t countB(std::size_t ca) const {
    const double aLow = rangeBelow(a_, ca);
    std::size_t lo = olo_, hi = ohi_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (!(r_ < b_.low(mid) + aLow)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

 private:
  // The first entry of a to test: where a's share of the rank puts the
  // answer (right when the lists saw alike values). REQUIRES: a not empty.
  std::size_t guess() const {
    const std::size_t na = a_.size();
    const double share = r_ * (a_.total() / (a_.total() + b_.total()));
    std::size_t guess = static_cast<std::size_t>(
        std::upper_bound(a_.lowBegin(), a_.lowBegin() + na, share) - a_.lowBegin());
    if (guess == na) guess = na - 1;
    return guess;
  }

  // Tests `guess`, then steps doubling away from it until one falls on the
  // other side: a few tests when the guess is close, and with the binary
  // search that follows twice a binary search's at worst.
  void gallopFrom(std::size_t guess) {
    if (test(guess)) {
      for (std::size_t step = 1; lo_ < hi_; step *= 2) {
        if (!test(std::min(lo_ - 1 + step, hi_ - 1))) break;
      }
    } else {
      for (std::size_t step = 1; lo_ < hi_; step *= 2) {
        if (test(hi_ > lo_ + step ? hi_ - step : lo_)) break;
      }
    }
  }

  // The b position of value v (how many b entries lie below it), by a
  // binary search within [olo_, ohi_), which must hold it.
  std::size_t positionInB(double v) const {
    std::size_t first = olo_, count = ohi_ - olo_;
    while (count > 0) {
      const std::size_t step = count / 2;
      if (b_.value(first + step) < v) {
        first += step + 1;
        count -= step + 1;
      } else {
        count = step;
      }
    }
    return first;
  }

  // Whether a's entry i is in the prefix; narrows [lo_, hi_) and
  // [olo_, ohi_) by the answer. REQUIRES: lo_ <= i < hi_.
  bool test(std::size_t i) {
    const std::size_t first = positionInB(a_.value(i));
    const bool in = !(r_ < a_.low(i) + rangeBelow(b_, first));
    if (in) {
      lo_ = i + 1;
      olo_ = first;
    } else {
      hi_ = i;
      ohi_ = first;
    }
    return in;
  }

  const RankList& a_;
  const B& b_;
  const double r_;
  // Entries [0, lo_) of a are known in the prefix and [hi_, na) known out;
  // olo_ and ohi_ are the b positions of a[lo_ - 1] and a[hi_] (0 and nb
  // before the first and past the last).
  std::size_t lo_ = 0;
  std::size_t hi_;
  std::size_t olo_ = 0;
  std::size_t ohi_;
};

// An entry of the combined list: its value and its combined rank range.
struct CombinedEntry {
  double value;
  double low;
  double high;
};

// The combined entry at merge position (i, j), as RankList::combine builds
// it (a's entry first among equal values); advances i or j past it.
// REQUIRES: i < a.size() or j < b.size().
template <typename B>
CombinedEntry takeCombined(const RankList& a, const B& b, std::size_t& i, std::size_t& j) {
  CombinedEntry e;
  if (j == b.size() || (i < a.size() && !(b.value(j) < a.value(i)))) {
    e = {a.value(i), a.low(i) + rangeBelow(b, j), a.high(i) + rangeAbove(b, j)};
    ++i;
  } else {
    e = {b.value(j), b.low(j) + rangeBelow(a, i), b.high(j) + rangeAbove(a, i)};
    ++j;
  }
  return e;
}

// Moves the merge position (i, j) back `steps` entries along the merge: the
// later of a[i - 1] and b[j - 1] is a's only when b's is below it.
template <typename B>
void stepBack(const RankList& a, const B& b, std::size_t steps, std::size_t& i, std::size_t& j) {
  for (std::size_t k = 0; k < steps; ++k) {
    if (j == 0 || (i > 0 && b.value(j - 1) < a.value(i - 1))) {
      --i;
    } else {
      --j;
    }
  }
}

// The combined entries two either side of the prefix's end (ca, cb), as
// RankList::query looks at them: the value of the first whose
// max(r - low, high - r) is least.
template <typename B>
double nearestCombined(const RankList& a, const B& b, double r, std::size_t ca, std::size_t cb) {
  const std::size_t past = ca + cb;
  const std::size_t first = past >= 2 ? past - 2 : 0;
  const std::size_t last = std::min(past + 2, a.size() + b.size());
  std::size_t i = ca, j = cb;
  stepBack(a, b, past - first, i, j);
  double best = 0;
  double bestError = std::numeric_limits<double>::infinity();
  for (std::size_t k = first; k < last; ++k) {
    const CombinedEntry e = takeCombined(a, b, i, j);
    if (k == first) best = e.value;
    const double error = std::max(r - e.low, e.high - r);
    if (error < bestError) {
      bestError = error;
      best = e.value;
    }
  }
  return best;
}

}  // namespace

template <typename B>
double queryCombined(const RankList& a, const B& b, double q) {
  if (isNaN(q)) return lastCombinedValue(a, b);
  const double r = clampToUnit(q) * (a.total() + b.total());
  CombinedPrefix<B> prefix(a, b, r);
  const std::size_t ca = prefix.countA();
  const std::size_t cb = prefix.countB(ca);
  return nearestCombined(a, b, r, ca, cb);
}

template void RankList::combine(const RankList&, const RankList&);
template void RankList::combine(const RankList&, const RankView&);
template double queryCombined(const RankList&, const RankList&, double);
template double queryCombined(const RankList&, const RankView&, double);

}  // namespace quantile::internal
