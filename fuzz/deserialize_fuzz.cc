// Fuzz target: arbitrary bytes to Deserialize. A refusal must come with a
// one-line message naming a byte offset; an accepted input must re-encode to
// exactly itself (each state has one encoding), and every operation must run
// on the decoded stream: queries (0 and 1 included), Samples, Count, inserts,
// Merge of its own samples, Merge of another stream of the same bound (and of
// itself), and Serialize, whose bytes must decode and re-encode unchanged
// (see checkRoundTrip for the one exception).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/input.h"
#include "fuzz/round_trip.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"

namespace quantile::fuzz {
namespace {

void exercise(Stream& s) {
  for (double q : {0.0, 1.0, 0.5, 0.001, 0.999, -1.0, 2.0}) (void)s.Query(q);
  Samples samples = s.Samples();
  const std::int64_t count = s.Count();
  if (count < 0) fail("negative count %lld", static_cast<long long>(count));
  for (int i = 0; i < 600; ++i) s.Insert(static_cast<double>((i * 7919) % 1009) - 500);
  s.Merge(samples);
  Stream other = s;
  other.Insert(1.5);
  if (!s.Merge(other)) fail("a copy's bound differs");
  if (!s.Merge(s)) fail("a stream's own bound differs");
  (void)s.Query(0.5);
  checkRoundTrip(s, "after operations");
}

}  // namespace
}  // namespace quantile::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quantile;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<Stream> s = Deserialize(bytes, &error);
  if (!s) {
    if (error.rfind("byte ", 0) != 0 || error.find('\n') != std::string::npos) {
      fuzz::fail("refusal without a byte offset: '%s'", error.c_str());
    }
    return 0;
  }
  if (Serialize(*s) != bytes) fuzz::fail("accepted bytes re-encode differently");
  fuzz::exercise(*s);
  return 0;
}
