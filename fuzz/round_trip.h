// The round-trip property shared by the serialization fuzz targets.

#ifndef QUANTILE_FUZZ_ROUND_TRIP_H_
#define QUANTILE_FUZZ_ROUND_TRIP_H_

#include <cmath>
#include <optional>
#include <string>

#include "fuzz/input.h"
#include "quantile/internal/stream_state.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"

namespace quantile::fuzz {

// The two states the library's operations reach that the validity rules
// refuse, so that their bytes are refused on decode (for that reason and no
// other): a width that compression folded past the largest double (+inf),
// and, with the whole-widths flag set, one it folded past 2^53.
inline bool hasInfiniteWidth(const Stream& s) {
  for (const Sample& e : internal::exportState(s).entries) {
    if (std::isinf(e.Width)) return true;
  }
  return false;
}
inline bool hasWholeWidthPast2To53(const Stream& s) {
  const internal::StreamState state = internal::exportState(s);
  for (const Sample& e : state.entries) {
    if (state.wholeWidths && e.Width > 9007199254740992.0) return true;
  }
  return false;
}

// Serializes `s` and requires the bytes to decode to a stream that
// re-encodes to the same bytes. `when` names the moment in the message.
inline void checkRoundTrip(const Stream& s, const char* when) {
  const std::string bytes = Serialize(s);
  std::string error;
  const std::optional<Stream> back = Deserialize(bytes, &error);
  if (!back) {
    if (hasInfiniteWidth(s) && error.find("width must be finite") != std::string::npos) return;
    if (hasWholeWidthPast2To53(s) && error.find("must be a whole number") != std::string::npos) {
      return;
    }
    fail("%s: refused its own bytes: %s", when, error.c_str());
  }
  if (Serialize(*back) != bytes) fail("%s: re-encoding changed the bytes", when);
}

}  // namespace quantile::fuzz

#endif  // QUANTILE_FUZZ_ROUND_TRIP_H_
