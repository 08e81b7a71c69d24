// The tests' model of a window: a clock moved by hand, and the exact values
// a windowed stream must hold at a time, as its header states them.

#ifndef QUANTILE_UNITTESTS_WINDOW_MODEL_H_
#define QUANTILE_UNITTESTS_WINDOW_MODEL_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "quantile/windowed.h"

namespace quantile {

using TimePoint = WindowedStream::TimePoint;
using Duration = WindowedStream::Duration;

// A clock the test moves by hand; the stream reads it through a pointer.
struct ScriptedClock {
  TimePoint now = TimePoint(std::chrono::seconds(1000));
  WindowedStream::Clock get() {
    return [this] { return now; };
  }
};

// The values of the window as the header states it: those inserted in the
// slice holding `now` or in the buckets - 1 slices before it, slices counted
// from `origin`. Answers as a stream that never compressed: of the L values
// sorted, the one at max(trunc(L * q) - 1, 0), the ends for q outside [0, 1].
class WindowModel {
 public:
  WindowModel(TimePoint origin, Duration slice, std::int64_t buckets)
      : origin_(origin), slice_(slice), buckets_(buckets) {}
  void Insert(double v, TimePoint t) {
    if (v == v) values_.push_back({sliceOf(t), v});
  }
  std::vector<double> Live(TimePoint now) const {
    std::vector<double> out;
    const std::int64_t first = sliceOf(now) - (buckets_ - 1);
    for (const auto& [slice, v] : values_) {
      if (slice >= first) out.push_back(v);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  double Query(double q, TimePoint now) const {
    const std::vector<double> a = Live(now);
    if (a.empty()) return 0;
    const double x = static_cast<double>(a.size()) * q;
    std::size_t i = 0;
    if (x >= 2)
      i = x >= static_cast<double>(a.size()) ? a.size() - 1 : static_cast<std::size_t>(x) - 1;
    return a[i];
  }

 private:
  std::int64_t sliceOf(TimePoint t) const { return (t - origin_) / slice_; }
  TimePoint origin_;
  Duration slice_;
  std::int64_t buckets_;
  std::vector<std::pair<std::int64_t, double>> values_;
};

}  // namespace quantile

#endif  // QUANTILE_UNITTESTS_WINDOW_MODEL_H_
