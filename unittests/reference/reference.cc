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
  return [epsilon](const summary&, double r) { return 2 * epsilon * r; };
}

invariant highBiased(double epsilon) {
  return [epsilon](const summary& s, double r) { return 2 * epsilon * (s.n - r); };
}

invariant targeted(const std::map<double, double>& targets) {
  return [targets](const summary& s, double r) {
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
}

void summary::reset() {
  l.clear();
  n = 0;
}

std::int64_t summary::count() const { return saturatingTrunc(n); }

void summary::merge(const quantile::Samples& samples, bool fromInserts) {
  const double before = n;
  std::size_t i = 0;
  double r = 0;
  // Whether an entry that was in l before this merge lies before position i.
  bool passedOld = false;
  for (const Sample& sample : samples) {
    bool inserted = false;
    while (i < l.size()) {
      const Sample c = l[i];
      if (c.Value > sample.Value) {
        // An inserted value ranks below c's observation: its delta reaches
        // as high as c's highest rank. Below every earlier entry, that is
        // all it needs.
        const double reach = (c.Width + c.Delta) - 1;
        double delta = fromInserts && !passedOld
                           ? nanMax(sample.Delta, reach)
                           : nanMax(sample.Delta, std::floor(f(*this, r)) - 1);
        if (fromInserts) delta = nanMax(delta, reach);
        l.insert(l.begin() + static_cast<std::ptrdiff_t>(i), {sample.Value, sample.Width, delta});
        i++;
        inserted = true;
        break;
      }
      r += c.Width;
      i++;
      passedOld = true;
    }
    if (!inserted) {
      l.push_back({sample.Value, sample.Width, 0});
      i++;
    }
    n += sample.Width;
    r += sample.Width;
  }
  // Inserted values near 2^53 and beyond are counted at once, not rounded
  // away one at a time.
  const double count = static_cast<double>(samples.size());
  if (fromInserts && before + count >= 9007199254740992.0) n = before + count;
  compress();
}

void summary::compress() {
  if (l.size() < 2) return;
  Sample x = l.back();
  std::size_t xi = l.size() - 1;
  double r = n - 1 - x.Width;
  for (std::size_t i = l.size() - 1; i-- > 0;) {
    const Sample c = l[i];
    // An entry between two of its own value folds whatever the bound says:
    // the run's first and last entries keep every rank it can stand at.
    const bool inRun = c.Value == x.Value && i > 0 && l[i - 1].Value == c.Value;
    // The merged entry fits the bound at its rank and at its lowest rank,
    // where a value inserted below it would land.
    const double need = c.Width + x.Width + x.Delta;
    // The first entry also leaves room for values that land below it: a
    // value inserted there takes a delta that reaches its highest rank.
    if (((i > 0 || need <= f(*this, 0) / 2) && need <= f(*this, r) &&
         (!(c.Width > 1) || need <= f(*this, r - (c.Width - 1)))) ||
        inRun) {
      x.Width += c.Width;
      l[xi] = x;
      l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
      xi -= 1;
    } else {
      x = c;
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

Stream::Stream(invariant f) : s(std::move(f)) { b.reserve(500); }

void Stream::Insert(double v) {
  if (std::isnan(v)) return;
  insert({v, 1, 0});
}

void Stream::insert(const Sample& sample) {
  b.push_back(sample);
  sorted = false;
  if (b.size() == 500) flush();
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
  s.merge(quantile::Samples(samples.begin(), end), false);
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
