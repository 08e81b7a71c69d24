// Fuzz target, structure-aware: the input builds a valid stream (any kind,
// any values, merges, queries, resets), which is serialized; then it
// mutates the bytes (truncations, bit flips, overwritten and inserted
// bytes, replaced varints, spliced segments) and decodes them. The
// unmutated bytes must decode to a stream with the same bytes (see
// checkRoundTrip for the one exception); mutated ones
// must be refused with a message naming a byte offset, or decode to a
// stream that re-encodes to exactly those bytes and on which every
// operation runs.
//
// Input layout (every byte string is valid; missing bytes read as 0): a
// kind byte (% 3) and its parameters, an operation count byte (% 48) and
// that many operations (opcode byte % 6 and operands), a mutation count
// byte (% 9) and that many mutations (kind byte % 7, a 2-byte position and
// operands).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "fuzz/input.h"
#include "fuzz/round_trip.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"

namespace quantile::fuzz {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSpecial[] = {
    0.0, -0.0, kInf, -kInf, 1.7976931348623157e308, 4.9e-324, 0.5, 9007199254740993.0, -1e300};
constexpr double kEpsilons[] = {0.0, 0.001, 0.01, 0.05, 0.1, 0.3, 1.0, kInf};
constexpr double kOddNumbers[] = {0.5,  2.25,  -1.5, -0.0,
                                  kInf, -kInf, 1e20, std::numeric_limits<double>::quiet_NaN()};

double value(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 160) return static_cast<double>(s % 40) - 20;
  if (s < 200) return kSpecial[s % std::size(kSpecial)];
  return in.rawDouble();
}

double widthOrDelta(Input& in) {
  const std::uint8_t s = in.byte();
  if (s < 192) return s % 24;
  if (s < 240) return kOddNumbers[s % std::size(kOddNumbers)];
  return in.rawDouble();
}

Stream makeStream(Input& in) {
  const std::uint8_t kind = in.byte() % 3;
  if (kind < 2) {
    const double eps = kEpsilons[in.byte() % std::size(kEpsilons)];
    return kind == 0 ? NewLowBiased(eps) : NewHighBiased(eps);
  }
  std::map<double, double> targets;
  for (int i = 0, n = in.byte() % 5; i < n; ++i) {
    targets[(in.byte() % 11) / 10.0] = kEpsilons[in.byte() % std::size(kEpsilons)];
  }
  return NewTargeted(targets);
}

void insertRun(Stream& s, Input& in) {
  const int n = in.byte() % 8 == 0 ? 1 + in.byte() * 4 : 1 + in.byte() % 16;
  for (int i = 0; i < n; ++i) s.Insert(value(in));
}

void operate(Stream& s, Input& in) {
  for (int i = 0, n = in.byte() % 48; i < n; ++i) {
    switch (in.byte() % 6) {
      case 0:
      case 1:
        insertRun(s, in);
        break;
      case 2: {
        Samples samples(1 + in.byte() % 12);
        for (Sample& e : samples) e = {value(in), widthOrDelta(in), widthOrDelta(in)};
        s.Merge(samples);
        break;
      }
      case 3:
        (void)s.Query((in.byte() % 21) / 20.0);
        break;
      case 4: {
        Stream other = s;
        other.Reset();
        insertRun(other, in);
        if (!s.Merge(other)) fail("a stream of the same bound was refused");
        break;
      }
      default:
        if (in.byte() % 4 == 0) s.Reset();
    }
  }
}

std::size_t position(Input& in, std::size_t size) {
  const std::size_t p = in.byte() | (std::size_t{in.byte()} << 8);
  return size == 0 ? 0 : p % size;
}

void mutate(std::string& b, Input& in) {
  const std::uint8_t kind = in.byte() % 7;
  const std::size_t at = position(in, b.size());
  switch (kind) {
    case 0:  // truncate
      b.resize(at);
      break;
    case 1:  // flip a bit
      if (!b.empty()) b[at] = static_cast<char>(b[at] ^ (1 << (in.byte() % 8)));
      break;
    case 2:  // overwrite a byte
      if (!b.empty()) b[at] = static_cast<char>(in.byte());
      break;
    case 3:  // insert a byte
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(in.byte()));
      break;
    case 4:  // replace what may be a varint with another of 1 to 10 bytes
    {
      const std::size_t old = 1 + in.byte() % 3;
      std::string v;
      std::uint64_t x = in.u64() >> (in.byte() % 64);
      for (; x >= 0x80; x >>= 7) v.push_back(static_cast<char>(x | 0x80));
      v.push_back(static_cast<char>(x));
      b.replace(at, old, v);
      break;
    }
    case 5:  // splice: copy a segment over another place
    {
      const std::size_t from = position(in, b.size());
      const std::size_t len = in.byte() % 32;
      const std::string segment = b.substr(from, len);
      b.replace(at, segment.size(), segment);
      break;
    }
    default:  // delete a run of bytes
      b.erase(at, 1 + in.byte() % 16);
  }
}

void exercise(Stream& s) {
  for (double q : {0.0, 1.0, 0.5, 0.01, 0.99}) (void)s.Query(q);
  Samples samples = s.Samples();
  (void)s.Count();
  for (int i = 0; i < 300; ++i) s.Insert(static_cast<double>(i % 97));
  s.Merge(samples);
  if (!s.Merge(s)) fail("a stream's own bound differs");
  checkRoundTrip(s, "after operations");
}

}  // namespace
}  // namespace quantile::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quantile;
  fuzz::Input in(data, size);
  Stream s = fuzz::makeStream(in);
  fuzz::operate(s, in);
  fuzz::checkRoundTrip(s, "the stream built");
  std::string bytes = Serialize(s);
  std::string error;
  for (int i = 0, n = in.byte() % 9; i < n; ++i) fuzz::mutate(bytes, in);
  std::optional<Stream> m = Deserialize(bytes, &error);
  if (!m) {
    if (error.rfind("byte ", 0) != 0)
      fuzz::fail("refusal without a byte offset: '%s'", error.c_str());
    return 0;
  }
  if (Serialize(*m) != bytes) fuzz::fail("accepted bytes re-encode differently");
  fuzz::exercise(*m);
  return 0;
}
