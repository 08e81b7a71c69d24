#include "quantile/combine.h"

#include <vector>

#include "quantile/internal/combine.h"
#include "quantile/internal/stream_state.h"

namespace quantile {

std::optional<Stream> Combine(std::span<Stream* const> streams) {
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
  Stream out = internal::CombineStreams(bound, live, /*compress=*/true);
  // Compressed now, not by its first query: the result is as small as the
  // bound allows wherever it goes next (a serialized copy, a further merge).
  static_cast<void>(internal::settleEntries(out));
  return out;
}

}  // namespace quantile
