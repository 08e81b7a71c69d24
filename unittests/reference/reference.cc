#include "reference/reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quantile::reference {
namespace {

double nanMax(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

std::int64_t saturatingTrunc(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

bool byValue(const Sample& a, const Sample& b) { return a.Value < b.Value; }

// The buffer's order: by value, and -0 before +0.
bool byValueThenSign(const Sample& a, const Sample& b) {
  if (a.Value != b.Value) return a.Value < b.Value;
  return std::signbit(a.Value) && !std::signbit(b.Value);
}

}  // namespace

invariant lowBiased(double epsilon) {
  invariant f;
  f.at = [epsilon](const summary&, double r) { return 2 * epsilon * r; };
  // A rising bound: least at the span's lowest rank.
  f.fitsSpan = [f](const summary& s, double test, double a, double) { return test <= f(s, a); };
  return f;
}

invariant highBiased(double epsilon) {
  invariant f;
  f.at = [epsilon](const summary& s, double r) { return 2 * epsilon * (s.n - r); };
  // A falling bound: least at the span's highest rank.
  f.fitsSpan = [f](const summary& s, double test, double, double b) { return test <= f(s, b); };
  return f;
}

invariant targeted(const std::map<double, double>& targets) {
  invariant f;
  f.at = [targets](const summary& s, double r) {
    double m = std::numeric_limits<double>::max();
    for (const auto& [quantile, epsilon] : targets) {
      double f;
      if (r >= s.n * quantile) {
        f = (2 * epsilon * r) / quantile;
      } else {
        f = (2 * epsilon * (s.n - r)) / (1 - quantile);
      }
      if (f < m) m = f;
    }
    return m;
  };
  // Least at one of the span's ends or at a target's own rank inside it,
  // where that target's term is least; a NaN term refuses nothing.
  f.fitsSpan = [f, targets](const summary& s, double test, double a, double b) {
    if (!(test <= f(s, a)) || !(test <= f(s, b))) return false;
    for (const auto& [quantile, epsilon] : targets) {
      const double rank = s.n * quantile;
      if (a < rank && rank < b && (2 * epsilon * rank) / quantile < test) return false;
    }
    return true;
  };
  return f;
}

void summary::reset() {
  l.clear();
  n = 0;
  whole = true;
  settled = true;
}

std::int64_t summary::count() const { return saturatingTrunc(n); }

namespace {

bool isWhole(double w) { return w >= 0 && w <= 9007199254740992.0 && std::floor(w) == w; }

// Which of the sorted inserted values `samples` crowd into their gaps of
// `l` (total `n`): a group of at least two values landing before the same
// entry whose share of the samples is more than 4 times the share of n that
// entry's Width + Delta spans. Values appended after every entry never are.
std::vector<bool> crowdedValues(const quantile::Samples& l, double n,
                                const quantile::Samples& samples) {
  std::vector<std::size_t> landing;
  for (const Sample& x : samples) {
    std::size_t p = 0;
    while (p < l.size() && !(l[p].Value > x.Value)) ++p;
    landing.push_back(p);
  }
  std::vector<bool> crowded(samples.size());
  const std::size_t k = samples.size();
  for (std::size_t s = 0; s < k;) {
    std::size_t t = s;
    while (t < k && landing[t] == landing[s]) ++t;
    const double size = static_cast<double>(t - s);
    bool mark = false;
    if (landing[s] < l.size()) {
      const Sample& c = l[landing[s]];
      mark = t - s >= 2 && size * n > 4 * static_cast<double>(k) * c.Width;
    }
    for (std::size_t i = s; i < t; ++i) crowded[i] = mark;
    s = t;
  }
  return crowded;
}

}  // namespace

void summary::merge(const quantile::Samples& samples, bool fromInserts) {
  const double before = n;
  for (const Sample& sample : samples) whole = whole && isWhole(sample.Width);
  // The crowded rule holds for inserted values while every width is whole
  // and the total stays within 2^53.
  std::vector<bool> crowdedIn;
  const double count = static_cast<double>(samples.size());
  const bool exact = whole && n < 9007199254740992.0 && n + count <= 9007199254740992.0;
  if (fromInserts && exact && !samples.empty()) {
    crowdedIn = crowdedValues(l, n, samples);
  }
  std::vector<bool> crowded(l.size(), false);
  std::size_t i = 0;
  double r = 0;
  std::size_t in = 0;
  for (const Sample& sample : samples) {
    bool inserted = false;
    const bool mark = !crowdedIn.empty() && crowdedIn[in];
    while (i < l.size()) {
      const Sample c = l[i];
      if (c.Value > sample.Value) {
        // An inserted value ranks below c's observation: its delta reaches
        // as high as c's highest rank, and no higher. A merged sample takes
        // at least floor(f) - 1.
        const double reach = (c.Width + c.Delta) - 1;
        const double delta = fromInserts ? nanMax(sample.Delta, reach)
                                         : nanMax(sample.Delta, std::floor(f(*this, r)) - 1);
        l.insert(l.begin() + static_cast<std::ptrdiff_t>(i), {sample.Value, sample.Width, delta});
        crowded.insert(crowded.begin() + static_cast<std::ptrdiff_t>(i), mark);
        // The entry above a crowded group is crowded too.
        if (mark) crowded[i + 1] = true;
        i++;
        inserted = true;
        break;
      }
      r += c.Width;
      i++;
    }
    if (!inserted) {
      l.push_back({sample.Value, sample.Width, 0});
      crowded.push_back(mark);
      i++;
    }
    n += sample.Width;
    r += sample.Width;
    in++;
  }
  // Inserted values near 2^53 and beyond are counted at once, not rounded
  // away one at a time.
  if (fromInserts && before + count >= 9007199254740992.0) n = before + count;
  if (!samples.empty()) settled = false;
  compress(crowded);
  if (fromInserts && !samples.empty()) enforceSizeLimit();
}

void summary::combine(const quantile::Samples& incoming) {
  // Each list's count of values at or below the sweep's value lies in
  // [lower, upper]: lower the lowest rank of its entry last passed, upper
  // one less than the highest rank of its next entry (its total past the
  // last).
  struct List {
    const quantile::Samples* entries;
    std::size_t at;
    double lower;
    double upper;
    double total;
  };
  const double exact = 9007199254740992.0;
  std::vector<List> lists;
  double grand = 0;
  bool allWhole = true;
  if (!l.empty()) {
    const bool oldExact = whole && n < exact;
    double total = n;
    if (!oldExact) {
      total = 0;
      for (const Sample& e : l) total += e.Width;
    }
    lists.push_back({&l, 0, 0, l[0].Width + l[0].Delta - 1, total});
    grand += total;
    allWhole = oldExact;
  }
  double incomingTotal = 0;
  bool incomingWhole = true;
  for (const Sample& e : incoming) {
    incomingTotal += e.Width;
    incomingWhole = incomingWhole && isWhole(e.Width);
  }
  const quantile::Samples old = l;
  if (!lists.empty()) lists[0].entries = &old;
  lists.push_back({&incoming, 0, 0, incoming[0].Width + incoming[0].Delta - 1, incomingTotal});
  grand += incomingTotal;
  allWhole = allWhole && incomingWhole && incomingTotal < exact;

  double lowerSum = 0;
  double upperSum = 0;
  for (const List& c : lists) upperSum += c.upper;
  summary out(f);
  out.n = grand;
  // The entries in ascending order of value, the old list's first among
  // equals, each folding into the next where the bound allows.
  bool holding = false;
  Sample hand{};
  double before = 0;
  double lastKept = std::numeric_limits<double>::quiet_NaN();
  while (true) {
    List* next = nullptr;
    for (List& c : lists) {
      if (c.at < c.entries->size() &&
          (next == nullptr || (*c.entries)[c.at].Value < (*next->entries)[next->at].Value)) {
        next = &c;
      }
    }
    if (next == nullptr) break;
    const Sample e = (*next->entries)[next->at];
    const double ownLow = next->lower + e.Width;
    const double ownHigh = ownLow + e.Delta;
    const double low = lowerSum - next->lower + ownLow;
    const double high = upperSum - next->upper + ownHigh;
    const Sample x{e.Value, e.Width, std::max(high - low, 0.0)};
    lowerSum += ownLow - next->lower;
    next->lower = ownLow;
    next->at++;
    const double up = next->at < next->entries->size() ? ownLow + (*next->entries)[next->at].Width +
                                                             (*next->entries)[next->at].Delta - 1
                                                       : next->total;
    upperSum += up - next->upper;
    next->upper = up;
    if (!holding) {
      hand = x;
      holding = true;
      continue;
    }
    // The entry in hand folds into x as the stream's own walk would fold it.
    const double need = hand.Width + x.Width + x.Delta;
    const double rank = before + hand.Width - 1;
    const double a = rank - std::max(hand.Width - 1, 0.0);
    bool fold = need <= out.f(out, rank) && out.f.fitsSpan(out, need, a, a + need);
    if (out.l.empty()) fold = fold && need <= out.f(out, 0) / 2;
    if ((hand.Value == x.Value && lastKept == x.Value) || fold) {
      hand = {x.Value, hand.Width + x.Width, x.Delta};
    } else {
      out.l.push_back(hand);
      before += hand.Width;
      lastKept = hand.Value;
      hand = x;
    }
  }
  if (holding) out.l.push_back(hand);
  l = out.l;
  n = grand;
  whole = allWhole;
  settled = false;
}

void summary::enforceSizeLimit() {
  if (!(n >= 1) || !(n <= std::numeric_limits<double>::max())) return;
  int exponent = 0;
  std::frexp(n, &exponent);
  if (l.size() <= 1000) return;
  summary at(f);
  at.n = std::ldexp(1.0, exponent - 1);
  // The entries the bound needs (at most 2^26 counted), counted only as far
  // as the answer needs: once 8 of them per entry past 1000 are found, the
  // list fits.
  const std::size_t enough = std::min((l.size() - 1000 + 7) / 8, std::size_t{1} << 26);
  std::size_t needed = 0;
  double r = 0;
  for (; r < at.n && needed < enough; ++needed) r += std::max(1.0, f(at, r));
  if (needed >= enough && r < at.n) return;
  for (; r < at.n && needed < (std::size_t{1} << 26); ++needed) r += std::max(1.0, f(at, r));
  const std::size_t limit = 8 * needed + 1000;
  if (l.size() <= limit) return;
  double scale = 1;
  for (int i = 0; i < 64 && l.size() > limit / 4 * 3; ++i) {
    scale *= 0.8;
    pass({}, scale);
  }
}

void summary::compress(const std::vector<bool>& crowded) {
  if (settled) return;
  settled = whole && n < 9007199254740992.0;
  pass(crowded, 1);
}

void summary::pass(const std::vector<bool>& crowded, double scale) {
  if (l.size() < 2) return;
  Sample x = l.back();
  bool xCrowded = !crowded.empty() && crowded.back();
  std::size_t xi = l.size() - 1;
  double r = n - 1 - x.Width;
  for (std::size_t i = l.size() - 1; i-- > 0;) {
    const Sample c = l[i];
    const bool cCrowded = !crowded.empty() && crowded[i];
    // An entry between two of its own value folds whatever the bound says:
    // the run's first and last entries keep every rank it can stand at.
    const bool inRun = c.Value == x.Value && i > 0 && l[i - 1].Value == c.Value;
    // The merged entry spans ranks [a, a + need]; it must fit the bound at
    // its rank and at every rank of that span, where later values land.
    // Next to a crowded gap, within half the bound.
    const double need = c.Width + x.Width + x.Delta;
    const double test = (xCrowded ? need + need : need) * scale;
    const double a = r - std::max(c.Width - 1, 0.0);
    // The first entry also leaves room for values that land below it: a
    // value inserted there takes a delta that reaches its highest rank.
    if (((i > 0 || test <= f(*this, 0) / 2) && test <= f(*this, r) &&
         f.fitsSpan(*this, test, a, a + need)) ||
        inRun) {
      x.Width += c.Width;
      xCrowded = xCrowded || cCrowded;
      l[xi] = x;
      l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
      xi -= 1;
    } else {
      x = c;
      xCrowded = cCrowded;
      xi = i;
    }
    r -= c.Width;
  }
}

double summary::query(double q) const {
  double t = std::ceil(q * n);
  t += std::ceil(f(*this, t) / 2);
  Sample p = l[0];
  double r = 0;
  for (std::size_t i = 1; i < l.size(); ++i) {
    const Sample c = l[i];
    r += p.Width;
    if (r + c.Width + c.Delta > t) return p.Value;
    p = c;
  }
  return p.Value;
}

Stream::Stream(invariant f, quantile::Batch batch) : s(std::move(f)), batch(batch) {}

void Stream::Insert(double v) {
  if (std::isnan(v)) return;
  insert({v, 1, 0});
}

void Stream::insert(const Sample& sample) {
  b.push_back(sample);
  sorted = false;
  if (b.size() >= batchSize()) flush();
}

std::size_t Stream::batchSize() const {
  if (batch == quantile::Batch::kFixed || !flushed()) return 500;
  // The entries the bound needs at the largest power of two not above the
  // count, counted up to 2^20, and at least 500.
  if (!(s.n >= 1) || !(s.n <= std::numeric_limits<double>::max())) return 500;
  int exponent = 0;
  std::frexp(s.n, &exponent);
  summary at(s.f);
  at.n = std::ldexp(1.0, exponent - 1);
  // Counted once per power of two (a cache: the count depends on it alone).
  if (at.n != batchFrom) {
    std::size_t needed = 0;
    for (double r = 0; r < at.n && needed < (std::size_t{1} << 20); ++needed) {
      r += std::max(1.0, s.f(at, r));
    }
    batchFrom = at.n;
    batchNeeded = needed;
  }
  // Below 1,024 at most 512, which the vectorised sort takes whole.
  if (batchNeeded < 1024) return std::clamp<std::size_t>(batchNeeded, 500, 512);
  return batchNeeded;
}

void Stream::flush() {
  maybeSort();
  s.merge(b, true);
  b.clear();
}

void Stream::maybeSort() {
  if (!sorted) {
    sorted = true;
    std::sort(b.begin(), b.end(), byValueThenSign);
  }
}

double Stream::Query(double q) {
  if (flushed()) {
    flush();
    return s.query(q);
  }
  const double length = static_cast<double>(b.size());
  if (b.empty()) return 0;
  std::int64_t i = saturatingTrunc(length * q);
  if (i > 0) i -= 1;
  i = std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(b.size()) - 1);
  maybeSort();
  return b[static_cast<std::size_t>(i)].Value;
}

void Stream::Merge(quantile::Samples& samples) {
  // A sample without a place in the ranks (a NaN value, or a width that is
  // NaN, infinite or negative) is moved behind the others and not merged.
  auto end = std::partition(samples.begin(), samples.end(), [](const Sample& x) {
    return !std::isnan(x.Value) && x.Width >= 0 && x.Width <= std::numeric_limits<double>::max();
  });
  std::sort(samples.begin(), end, byValue);
  if (samples.begin() == end) {
    s.merge({}, false);
    return;
  }
  quantile::Samples incoming(samples.begin(), end);
  for (Sample& x : incoming) x.Delta = x.Delta > 0 ? x.Delta : 0;
  s.combine(incoming);
}

void Stream::Reset() {
  s.reset();
  b.clear();
}

quantile::Samples Stream::Samples() {
  if (!flushed()) return b;
  flush();
  return s.samples();
}

std::int64_t Stream::Count() const {
  const std::int64_t merged = s.count();
  const auto pending = static_cast<std::int64_t>(b.size());
  if (merged > std::numeric_limits<std::int64_t>::max() - pending) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return merged + pending;
}

}  // namespace quantile::reference
