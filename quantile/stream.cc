#include "quantile/stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "quantile/combine.h"
#include "quantile/internal/combine.h"
#include "quantile/internal/sort.h"
#include "quantile/internal/stream_state.h"

namespace quantile {
namespace {

using internal::clampToUnit;
using internal::isNaN;

// A rank as an int64 in [1, n], n the whole count: r truncated toward zero,
// saturating at both ends.
std::int64_t rankWithin(double r, std::int64_t n) {
  if (!(r > 1)) return 1;
  if (r >= 9223372036854775808.0) return n;
  return std::min(static_cast<std::int64_t>(r), n);
}

}  // namespace

Stream NewLowBiased(double epsilon) { return NewLowBiased(epsilon, {}); }
Stream NewLowBiased(double epsilon, const StreamOptions& options) {
  return Stream(internal::ErrorBound::lowBiased(epsilon, options.Headroom), options);
}

Stream NewHighBiased(double epsilon) { return NewHighBiased(epsilon, {}); }
Stream NewHighBiased(double epsilon, const StreamOptions& options) {
  return Stream(internal::ErrorBound::highBiased(epsilon, options.Headroom), options);
}

Stream NewTargeted(const std::map<double, double>& targets) { return NewTargeted(targets, {}); }
Stream NewTargeted(const std::map<double, double>& targets, const StreamOptions& options) {
  return Stream(internal::ErrorBound::targeted(targets, options.Headroom), options);
}

Stream NewStream(const BoundParameters& bound) { return NewStream(bound, {}); }
Stream NewStream(const BoundParameters& bound, const StreamOptions& options) {
  return Stream(internal::ErrorBound::of(bound, options.Headroom), options);
}

void Stream::maybeSort() {
  if (!sorted_) {
    sorted_ = true;
    internal::sortValues(buffer_.view(), buffer_.room());
  }
}

void Stream::flush() {
  // With nothing pending a flush only runs a compression pass, which a
  // settled summary skips anyway.
  if (buffer_.size() == 0 && summary_.settled()) return;
  maybeSort();
  summary_.merge(buffer_.view());
  buffer_.clear();
  updateBatch();
}

double Stream::Query(double q) {
  // Repeated queries find the summary settled with nothing pending, where a
  // flush does nothing: straight to the summary, without a call frame.
  if (flushed() && buffer_.size() == 0 && summary_.settled()) [[likely]] {
    return summary_.query(clampToUnit(q));
  }
  return queryAfterFlush(q);
}

// Kept out of line, so that Query's own path needs no call frame.
[[gnu::noinline]] double Stream::queryAfterFlush(double q) {
  if (flushed()) {
    flush();
    return summary_.query(clampToUnit(q));
  }
  const std::size_t count = buffer_.size();
  if (count == 0) return 0;
  // Index max(trunc(L * q) - 1, 0), clamped into the buffer: the comparison
  // is false for NaN, so NaN lands on 0 like every q below 1 / L.
  const double x = static_cast<double>(count) * q;
  std::size_t i = 0;
  if (x >= 2) i = x >= static_cast<double>(count) ? count - 1 : static_cast<std::size_t>(x) - 1;
  maybeSort();
  return buffer_[i];
}

Estimate Stream::QueryWithRanks(double q) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (isNaN(q) || (!flushed() && buffer_.size() == 0)) return {nan, 0, 0};
  q = clampToUnit(q);
  if (!flushed()) {
    const std::size_t count = buffer_.size();
    // k = ceil(q * L) in [1, L]: exact for every L below a buffer.
    const double x = std::ceil(static_cast<double>(count) * q);
    const std::size_t k = x < 1 ? 1 : static_cast<std::size_t>(x);
    maybeSort();
    const auto rank = static_cast<std::int64_t>(k);
    return {buffer_[k - 1], rank, rank};
  }
  // A growing stream answers from its summary and its pending values, sorted
  // but not merged: a batch can hold as many values as the summary needs
  // entries, and merging it costs a walk over them all.
  const bool fromPending = batch_ == quantile::Batch::kGrowing && buffer_.size() != 0;
  if (fromPending) {
    maybeSort();
  } else {
    flush();
  }
  const std::span<const double> pending =
      fromPending ? std::span<const double>(buffer_.view()) : std::span<const double>();
  const double n = summary_.total() + static_cast<double>(pending.size());
  const double k = std::max(std::ceil(q * n), 1.0);
  const internal::Summary::RankedAnswer a = summary_.answerNearRank(std::min(k, n), pending);
  // The whole ranks inside the certified range.
  const std::int64_t count = Count();
  std::int64_t lo = rankWithin(std::ceil(a.lo), count);
  std::int64_t hi = rankWithin(std::floor(a.hi), count);
  if (lo > hi) std::swap(lo, hi);
  return {a.value, lo, hi};
}

void Stream::InsertMany(std::span<const double> values) {
  // Insert leaves the buffer unsorted after every value that did not fill it.
  bool pending = false;
  for (const double v : values) {
    if (isNaN(v)) continue;
    buffer_.push(v);
    pending = true;
    if (buffer_.full()) {
      sorted_ = false;
      flush();
      pending = false;
    }
  }
  if (pending) sorted_ = false;
}

std::vector<double> Stream::QueryMany(std::span<const double> qs) {
  std::vector<double> out(qs.size());
  // No q, no flush: the loop of Query would not run one either.
  if (qs.empty()) return out;
  if (!flushed()) {
    for (std::size_t i = 0; i < qs.size(); ++i) out[i] = Query(qs[i]);
    return out;
  }
  // Query's summary path without the per-call overhead: each answer after
  // the flush Query would run, which does something only while the summary
  // is not settled (a settled one answers each q the same whatever came
  // before).
  flush();
  for (std::size_t i = 0; i < qs.size(); ++i) {
    if (i != 0 && !summary_.settled()) flush();
    out[i] = summary_.query(clampToUnit(qs[i]));
  }
  return out;
}

double Stream::Rank(double v) {
  const std::int64_t n = Count();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return std::clamp(CountAtOrBelow(v) / static_cast<double>(n), 0.0, 1.0);
}

double Stream::CountAtOrBelow(double v) {
  if (isNaN(v)) return 0;
  if (flushed()) {
    flush();
    return summary_.rank(v);
  }
  double below = 0;
  for (const double x : buffer_.view()) below += x <= v ? 1 : 0;
  return below;
}

void Stream::ShrinkToFit() {
  summary_.shrinkToFit();
  buffer_.shrinkToFit();
}

void Stream::Merge(quantile::Samples& samples) {
  const auto merged = std::partition(samples.begin(), samples.end(), [](const Sample& s) {
    return !std::isnan(s.Value) && internal::isMergeableWidth(s.Width);
  });
  std::sort(samples.begin(), merged,
            [](const Sample& a, const Sample& c) { return a.Value < c.Value; });
  const auto count = static_cast<std::size_t>(merged - samples.begin());
  if (count == 0) {
    summary_.merge(std::span<const Sample>());
    return;
  }
  // The samples are taken as another summary's entries and combined with
  // this one's by the certified rule, so that every rank range stays true;
  // a delta that is NaN or negative counts as 0. The pending values stay
  // pending.
  quantile::Samples incoming(samples.begin(), merged);
  for (Sample& s : incoming) s.Delta = s.Delta > 0 ? s.Delta : 0;
  summary_.unpack();
  internal::StreamState state = internal::CombineEntries(
      Bound(), summary_.entries(), summary_.total(), summary_.exactWholeWidths(), incoming);
  state.pending.assign(buffer_.view().begin(), buffer_.view().end());
  state.pendingSorted = sorted_;
  state.options = Options();
  *this = internal::importState(std::move(state));
}

bool Stream::Merge(const Stream& other) {
  if (Bound() != other.Bound()) return false;
  // Combine reads growing streams as they stand (internal::CombineStreams),
  // and otherwise flushes what it combines, which changes nothing of a
  // stream with nothing pending, nothing to compress and its entries not
  // packed: `other` (const, and maybe this stream) is then read in place,
  // and copied otherwise.
  const bool readAsIs =
      batch_ == quantile::Batch::kGrowing && other.batch_ == quantile::Batch::kGrowing;
  std::optional<Stream> copy;
  if (!readAsIs &&
      (other.buffer_.size() != 0 || !other.summary_.settled() || other.summary_.packed())) {
    copy = other;
  }
  Stream* const both[] = {this, copy ? &*copy : const_cast<Stream*>(&other)};
  *this = *Combine(both);
  return true;
}

BoundParameters Stream::Bound() const { return summary_.bound().parameters(); }

void Stream::Reset() {
  summary_.reset();
  buffer_.clear();
  updateBatch();
}

quantile::Samples Stream::Samples() {
  if (!flushed()) {
    quantile::Samples out;
    out.reserve(buffer_.size());
    for (double v : buffer_.view()) out.push_back({v, 1, 0});
    return out;
  }
  flush();
  return summary_.samples();
}

std::int64_t Stream::Count() const {
  const std::int64_t pending = static_cast<std::int64_t>(buffer_.size());
  const std::int64_t merged = summary_.count();
  // Saturate rather than overflow when merged widths push the total to the
  // top of the range.
  return internal::saturatingAdd(merged, pending);
}

}  // namespace quantile
