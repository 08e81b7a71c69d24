// The round-trip property shared by the serialization fuzz targets.

#ifndef QUANTILE_FUZZ_ROUND_TRIP_H_
#define QUANTILE_FUZZ_ROUND_TRIP_H_

#include <optional>
#include <string>

#include "fuzz/input.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"

namespace quantile::fuzz {

// Serializes `s` and requires the bytes to decode to a stream that
// re-encodes to the same bytes. `when` names the moment in the message.
inline void checkRoundTrip(const Stream& s, const char* when) {
  const std::string bytes = Serialize(s);
  std::string error;
  const std::optional<Stream> back = Deserialize(bytes, &error);
  if (!back) fail("%s: refused its own bytes: %s", when, error.c_str());
  if (Serialize(*back) != bytes) fail("%s: re-encoding changed the bytes", when);
}

}  // namespace quantile::fuzz

#endif  // QUANTILE_FUZZ_ROUND_TRIP_H_
