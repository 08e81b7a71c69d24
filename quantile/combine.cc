#include "quantile/combine.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quantile/internal/combine.h"
#include "quantile/internal/error_bound.h"
#include "quantile/internal/stream_state.h"

namespace quantile {
std::optional<Stream> Combine(std::span<Stream* const> streams) {
  return Combine(streams, CombineOptions{});
}

std::optional<Stream> Combine(std::span<Stream* const> streams, const CombineOptions& options) {
  return Combine(streams, options, nullptr);
}

std::optional<Stream> Combine(std::initializer_list<std::reference_wrapper<Stream>> streams,
                              const CombineOptions& options, std::string* error) {
  std::vector<Stream*> pointers;
  pointers.reserve(streams.size());
  for (Stream& s : streams) pointers.push_back(&s);
  return Combine(pointers, options, error);
}

std::optional<Stream> Combine(std::vector<Stream>& streams, std::string* error) {
  return Combine(streams, CombineOptions{}, error);
}

std::optional<Stream> Combine(std::vector<Stream>& streams, const CombineOptions& options,
                              std::string* error) {
  std::vector<Stream*> pointers;
  pointers.reserve(streams.size());
  for (Stream& s : streams) pointers.push_back(&s);
  return Combine(pointers, options, error);
}

std::optional<Stream> Combine(std::span<Stream* const> streams, const CombineOptions& options,
                              std::string* error) {
  std::vector<Stream*> live;
  live.reserve(streams.size());
  std::size_t first = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i] == nullptr) continue;
    if (live.empty()) first = i;
    live.push_back(streams[i]);
  }
  if (live.empty()) {
    if (error) *error = "no stream to combine (the list is empty or holds only null pointers)";
    return std::nullopt;
  }
  const BoundParameters bound = live[0]->Bound();
  for (std::size_t i = first; i < streams.size(); ++i) {
    if (streams[i] == nullptr || streams[i]->Bound() == bound) continue;
    if (error) {
      *error = "stream " + std::to_string(i) + " has bound " + ToString(streams[i]->Bound()) +
               ", stream " + std::to_string(first) + " " + ToString(bound) +
               ": only streams of one bound combine";
    }
    return std::nullopt;
  }
  // Compressed as the entries come; the stream's own pass at its next flush
  // may fold a few more.
  Stream out = internal::CombineStreams(bound, live[0]->Options(), live, /*compress=*/true);
  const std::size_t kept = out.Size();
  if (!(options.SizeLimit > 0) || kept == 0) return out;

  const internal::ErrorBound f = internal::ErrorBound::of(bound);
  const double limit = std::max(options.SizeLimit, 1.0);
  const auto cap = static_cast<std::size_t>(std::min(
      limit * static_cast<double>(internal::entriesNeeded(f, internal::viewState(out).total, kept)),
      1e18));
  if (kept <= cap) return out;
  // Folds again by the stream's own rule, each pass with the bound widened
  // by 1/0.95 more than the last, until the entries fit (or after 280
  // passes, a widening of about 1.7 * 10^6, where a bound of 0 at some ranks
  // keeps what it keeps). Steps this fine fold past the bound by at most
  // about 5% more than the limit needs: coarser ones (a quarter a step) left
  // rollups of depth 8 at up to twice the bound (docs/accuracy.md, "Rollups").
  double scale = 1;
  for (int step = 0; step < 280 && out.Size() > cap; ++step) {
    scale *= 0.95;
    internal::foldWidened(out, scale);
  }
  return out;
}

}  // namespace quantile
