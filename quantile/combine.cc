#include "quantile/combine.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "quantile/internal/combine.h"
#include "quantile/internal/error_bound.h"
#include "quantile/internal/stream_state.h"

namespace quantile {
namespace {

// One backward compression pass over `entries` with the bound scaled by
// `scale`: an entry folds into the carried one when their widths and the
// carried delta fit `scale` times the bound at its rank, or when it stands
// inside a run of equal values. Deltas are kept, so every rank range stays
// true. Returns the survivors.
internal::EntryList foldScaled(const internal::EntryList& entries, double total,
                               const internal::ErrorBound& bound, double scale) {
  internal::EntryList out;
  if (entries.empty()) return out;
  out.reserve(entries.size());
  Sample x = entries.back();
  double r = total - 1 - x.Width;
  for (std::size_t i = entries.size() - 1; i-- > 0;) {
    const Sample& c = entries[i];
    const bool inRun = c.Value == x.Value && i > 0 && entries[i - 1].Value == c.Value;
    if (c.Width + x.Width + x.Delta <= scale * bound.at(total, r) || inRun) {
      x.Width += c.Width;
    } else {
      out.push_back(x);
      x = c;
    }
    r -= c.Width;
  }
  out.push_back(x);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<Stream> Combine(std::span<Stream* const> streams) {
  return Combine(streams, CombineOptions{});
}

std::optional<Stream> Combine(std::span<Stream* const> streams, const CombineOptions& options) {
  std::vector<Stream*> live;
  live.reserve(streams.size());
  for (Stream* s : streams) {
    if (s != nullptr) live.push_back(s);
  }
  if (live.empty()) return std::nullopt;
  const BoundParameters bound = live[0]->Bound();
  for (const Stream* s : live) {
    if (s->Bound() != bound) return std::nullopt;
  }
  // Compressed as the entries come; the stream's own pass at its next flush
  // may fold a few more.
  Stream out = internal::CombineStreams(bound, live, /*compress=*/true);
  const std::size_t kept = out.Size();
  if (!(options.SizeLimit > 0) || kept == 0) return out;

  internal::StreamState state = internal::exportState(out);
  const internal::ErrorBound f = internal::ErrorBound::of(bound);
  const double limit = std::max(options.SizeLimit, 1.0);
  const auto cap = static_cast<std::size_t>(
      std::min(limit * static_cast<double>(internal::entriesNeeded(f, state.total, kept)), 1e18));
  if (kept <= cap) return out;
  // Folds again, each pass with the bound scaled a quarter more than the last,
  // until the entries fit (or after 64 passes, a scale of about 1.6 * 10^6,
  // where a bound of 0 at some ranks keeps what it keeps).
  double scale = 1;
  for (int step = 0; step < 64; ++step) {
    scale *= 1.25;
    internal::EntryList folded = foldScaled(state.entries, state.total, f, scale);
    const bool fits = folded.size() <= cap;
    state.entries = std::move(folded);
    if (fits) break;
  }
  state.compressed = false;
  state.cleanPrefix = 0;
  return internal::importState(std::move(state));
}

}  // namespace quantile
