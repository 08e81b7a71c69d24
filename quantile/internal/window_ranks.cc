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

template <typename B>
double queryCombined(const RankList& a, const B& b, double q) {
  const std::size_t na = a.size(), nb = b.size();
  // The combined list's last value: b's among equal values.
  if (isNaN(q)) {
    if (nb == 0) return a.value(na - 1);
    if (na == 0 || !(b.value(nb - 1) < a.value(na - 1))) return b.value(nb - 1);
    return a.value(na - 1);
  }
  const double r = clampToUnit(q) * (a.total() + b.total());
  // Each list's range past its entries [0, i), as RankList::combine adds it.
  const auto aBelow = [&](std::size_t i) { return i == 0 ? 0 : a.low(i - 1); };
  const auto aAbove = [&](std::size_t i) { return i == na ? a.total() : a.high(i) - 1; };
  const auto bBelow = [&](std::size_t j) { return j == 0 ? 0 : b.low(j - 1); };
  const auto bAbove = [&](std::size_t j) { return j == nb ? b.total() : b.high(j) - 1; };

  // The combined lows never decrease along the combined list (each is the
  // sum of both lists' running widths there), so the entries whose low is
  // at most r (as upper_bound counts them) are a prefix of it: the first
  // `ca` entries of a and the first `cb` of b. a's entry i follows the b
  // entries below its value; b's entry j follows the a entries at or below
  // its value. ca comes from tests of a's entries, cb then from a binary
  // search over b.
  //
  // Entries [0, lo) of a are known in the prefix and [hi, na) known out;
  // olo and ohi are the b positions of a[lo - 1] and a[hi] (0 and nb
  // before the first and past the last). Each test finds its entry's b
  // position by a binary search within them.
  std::size_t lo = 0, hi = na, olo = 0, ohi = nb;
  const auto test = [&](std::size_t i) {
    const double v = a.value(i);
    std::size_t first = olo, count = ohi - olo;
    while (count > 0) {
      const std::size_t step = count / 2;
      if (b.value(first + step) < v) {
        first += step + 1;
        count -= step + 1;
      } else {
        count = step;
      }
    }
    const bool in = !(r < a.low(i) + bBelow(first));
    if (in) {
      lo = i + 1;
      olo = first;
    } else {
      hi = i;
      ohi = first;
    }
    return in;
  };
  // The first test where a's share of the rank puts the answer (right
  // when the lists saw alike values), then steps doubling away from it
  // until one falls on the other side, then a binary search between: a
  // few tests when the guess is close, twice a binary search's at worst.
  if (na > 0) {
    const double share = r * (a.total() / (a.total() + b.total()));
    std::size_t guess = static_cast<std::size_t>(
        std::upper_bound(a.lowBegin(), a.lowBegin() + na, share) - a.lowBegin());
    if (guess == na) guess = na - 1;
    if (test(guess)) {
      for (std::size_t step = 1; lo < hi; step *= 2) {
        if (!test(std::min(lo - 1 + step, hi - 1))) break;
      }
    } else {
      for (std::size_t step = 1; lo < hi; step *= 2) {
        if (test(hi > lo + step ? hi - step : lo)) break;
      }
    }
  }
  // test() narrows [lo, hi) through its captures.
  while (lo < hi) test(lo + (hi - lo) / 2);  // NOLINT(bugprone-infinite-loop)
  const std::size_t ca = lo;
  // [olo, ohi) are now b's entries at or above a[ca - 1] and below a[ca].
  // The prefix holds every b entry below a[ca - 1] and none from a[ca] on,
  // and each of these has the a entries [0, ca) at or below it, so its
  // combined low is its own plus aBelow(ca).
  const double aLow = aBelow(ca);
  lo = olo, hi = ohi;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (!(r < b.low(mid) + aLow)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::size_t cb = lo;

  // The combined entries two either side of the prefix's end, as
  // RankList::query looks at them: back from (ca, cb) along the merge
  // (the later of a[i - 1] and b[j - 1] is a's only when b's is below it),
  // then forward, taking a's entry first among equal values.
  const std::size_t past = ca + cb;
  const std::size_t first = past >= 2 ? past - 2 : 0;
  const std::size_t last = std::min(past + 2, na + nb);
  std::size_t i = ca, j = cb;
  for (std::size_t k = past; k > first; --k) {
    if (j == 0 || (i > 0 && b.value(j - 1) < a.value(i - 1))) {
      --i;
    } else {
      --j;
    }
  }
  double best = 0;
  double bestError = std::numeric_limits<double>::infinity();
  for (std::size_t k = first; k < last; ++k) {
    double value, low, high;
    if (j == nb || (i < na && !(b.value(j) < a.value(i)))) {
      value = a.value(i);
      low = a.low(i) + bBelow(j);
      high = a.high(i) + bAbove(j);
      ++i;
    } else {
      value = b.value(j);
      low = b.low(j) + aBelow(i);
      high = b.high(j) + aAbove(i);
      ++j;
    }
    if (k == first) best = value;
    const double error = std::max(r - low, high - r);
    if (error < bestError) {
      bestError = error;
      best = value;
    }
  }
  return best;
}

template void RankList::combine(const RankList&, const RankList&);
template void RankList::combine(const RankList&, const RankView&);
template double queryCombined(const RankList&, const RankList&, double);
template double queryCombined(const RankList&, const RankView&, double);

}  // namespace quantile::internal
