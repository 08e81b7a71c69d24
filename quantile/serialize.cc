#include "quantile/serialize.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "quantile/internal/bound_kinds.h"
#include "quantile/internal/numbers.h"
#include "quantile/internal/stream_state.h"
#include "quantile/internal/wire.h"

namespace quantile {
namespace {

using internal::StreamState;
using internal::wire::ReadError;

// The layout is documented field by field in docs/format.md.
constexpr char magic[4] = {'\x89', 'Q', 'S', 'S'};
// Version 1: a fixed stream (its bytes as they have always been). Version
// 2: any stream; an options byte after the flags, and a list of sections
// after the pending values, for what later versions add.
constexpr std::uint64_t firstVersion = 1;
constexpr std::uint64_t formatVersion = 2;

// The options byte of version 2.
constexpr std::uint8_t optionGrowing = 1;
constexpr std::uint8_t knownOptions = optionGrowing;

// The sections of version 2: a tag, the payload's length, the payload.
// Headroom: a raw double in (1, kMaxHeadroom], written when not 1.
constexpr std::uint64_t sectionHeadroom = 1;
constexpr std::uint64_t headroomBytes = 8;

constexpr std::uint8_t flagWholeWidths = 1;
constexpr std::uint8_t flagCompressed = 2;
constexpr std::uint8_t flagPendingSorted = 4;
constexpr std::uint8_t knownFlags = flagWholeWidths | flagCompressed | flagPendingSorted;

// The fewest bytes an item can take: counts are checked against the bytes
// left before anything is reserved for them.
constexpr std::size_t minTargetBytes = 16;
constexpr std::size_t minEntryBytes = 10;  // raw value, two one-byte numbers
constexpr std::size_t pendingBytes = 8;
constexpr std::size_t minSectionBytes = 2;  // a tag and a length, no payload

// 2^53, the largest number written in the short form.
constexpr double shortLimit = internal::kExactLimit;

// Widths and deltas: a whole number in [+0, 2^53] is written as the varint
// of itself plus one; anything else (-0, fractions, negatives, larger
// numbers, infinities, NaN) as the varint 0 and the raw 8 bytes.
bool hasShortForm(double x) {
  // In [+0, 2^53] the conversion to an integer is exact for whole numbers
  // (and cheaper than std::floor, a library call on the baseline target).
  return x >= 0 && x <= shortLimit && !std::signbit(x) &&
         static_cast<double>(static_cast<std::int64_t>(x)) == x;
}

void writeNumber(internal::wire::Writer& w, double x) {
  if (hasShortForm(x)) {
    w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) + 1);
  } else {
    w.varint(0);
    w.f64(x);
  }
}

std::uint8_t kindCode(BoundKind k) { return internal::kindInfo(k).wireCode; }

// Where each field of the input starts, to name the byte at fault when the
// parsed state breaks a validity rule.
struct Offsets {
  std::size_t kind = 0;
  std::size_t flags = 0;
  std::size_t options = 0;
  std::size_t epsilon = 0;
  std::size_t targets = 0;  // the first target; each takes 16 bytes
  std::size_t total = 0;
  std::size_t entries = 0;  // the first entry
  std::size_t cleanPrefix = 0;
  std::size_t pendingCount = 0;
  std::size_t pending = 0;  // the first pending value; each takes 8 bytes
};

// What is being read, for the messages: "total", "entry 3: width". Cheap to
// pass; turned into text only when a read fails.
struct Label {
  static constexpr std::size_t noIndex = static_cast<std::size_t>(-1);

  Label(const char* name, std::size_t index = noIndex, const char* part = nullptr)
      : name(name), index(index), part(part) {}

  const char* name;
  std::size_t index;
  const char* part;

  std::string text() const {
    std::string out = name;
    if (index != noIndex) out.append(" ").append(std::to_string(index));
    if (part) out.append(": ").append(part);
    return out;
  }
};

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes(bytes), in(bytes) {}

  // Parses the whole input into `state`; false with `message` set otherwise.
  bool parse(StreamState& state);

  // The offset and label of the field `problem` names.
  std::string locate(const internal::StateProblem& problem) const;

  std::string message;

 private:
  [[gnu::cold]] bool fail(std::size_t at, const std::string& what) {
    message = "byte " + std::to_string(at) + ": " + what;
    return false;
  }

  [[gnu::cold]] bool readFailed(ReadError e, const Label& what, std::size_t need) {
    const std::size_t at = in.offset();
    switch (e) {
      case ReadError::none:
        break;
      case ReadError::truncated:
        return fail(at, what.text() + ": truncated (needs " + std::to_string(need) + " bytes, " +
                            std::to_string(in.left()) + " left)");
      case ReadError::overlongVarint:
        return fail(at, what.text() + ": overlong varint (not its shortest encoding)");
      case ReadError::varintTooLarge:
        break;
    }
    return fail(at, what.text() + ": varint above 2^64 - 1");
  }

  // Each read: true when it succeeded; otherwise false with `message` set.
  bool u8(std::uint8_t& v, const Label& what) {
    const ReadError e = in.u8(v);
    return e == ReadError::none || readFailed(e, what, 1);
  }
  bool f64(double& v, const Label& what) {
    const ReadError e = in.f64(v);
    return e == ReadError::none || readFailed(e, what, 8);
  }
  bool varint(std::uint64_t& v, const Label& what) {
    const ReadError e = in.varint(v);
    // A truncated varint needs at least one byte more than are left.
    return e == ReadError::none || readFailed(e, what, in.left() + 1);
  }

  // A count of items of at least `minBytes` each, checked against the bytes left.
  bool count(std::uint64_t& n, std::size_t minBytes, const Label& what) {
    const std::size_t at = in.offset();
    if (!varint(n, what)) return false;
    if (n > in.left() / minBytes) {
      return fail(at, what.text() + ": " + std::to_string(n) + " items of at least " +
                          std::to_string(minBytes) + " bytes cannot fit in the " +
                          std::to_string(in.left()) + " bytes left");
    }
    return true;
  }

  bool number(double& x, const Label& what) {
    const std::size_t at = in.offset();
    std::uint64_t code = 0;
    if (!varint(code, what)) return false;
    if (code == 0) {
      if (!f64(x, what)) return false;
      if (hasShortForm(x)) {
        return fail(at, what.text() + ": a whole number in [+0, " + internal::kExactLimitText +
                            "] must be written in the short form, not raw");
      }
      return true;
    }
    if (code - 1 > static_cast<std::uint64_t>(shortLimit)) {
      return fail(at, what.text() + ": short form above " + internal::kExactLimitText);
    }
    x = static_cast<double>(static_cast<std::int64_t>(code - 1));
    return true;
  }

  // The parts of the input in their order, each read at the reader's
  // position: true when it read, else false with `message` set.
  // The magic bytes and the format version.
  bool header();
  // The kind, flags (into flagBits), options (into optionBits) and
  // parameters of the bound.
  bool bound(BoundParameters& b);
  // The flags, and in version 2 the options byte.
  bool flagsAndOptions();
  // The total, the entry count and the entries.
  bool summary(StreamState& state);
  // The clean prefix, at most the entries read before it.
  bool cleanPrefix(StreamState& state);
  // The pending count and values.
  bool pendingValues(StreamState& state);
  // The sections of version 2 (the headroom), each at most once; a tag this
  // library does not know is refused.
  bool sections(StreamState& state);
  // The pending count against the stream's batch, once every option is read.
  bool pendingFitsBatch(const StreamState& state);

  std::string_view bytes;
  internal::wire::Reader in;
  std::uint64_t version = 0;
  std::uint8_t flagBits = 0;
  std::uint8_t optionBits = 0;
  Offsets at;
};

bool Decoder::flagsAndOptions() {
  std::uint8_t flags = 0;
  at.flags = in.offset();
  if (!u8(flags, "flags")) return false;
  if ((flags & ~knownFlags) != 0) {
    return fail(at.flags, "flags: unknown flag bits " + std::to_string(flags & ~knownFlags));
  }
  flagBits = flags;
  if (version < 2) return true;
  at.options = in.offset();
  if (!u8(optionBits, "options")) return false;
  if ((optionBits & ~knownOptions) != 0) {
    return fail(at.options,
                "options: unknown option bits " + std::to_string(optionBits & ~knownOptions));
  }
  return true;
}

bool Decoder::bound(BoundParameters& b) {
  at.kind = in.offset();
  std::uint8_t kind = 0;
  if (!u8(kind, "kind")) return false;
  if (!flagsAndOptions()) return false;
  const std::optional<BoundKind> known = internal::kindOfWireCode(kind);
  if (!known) {
    std::string codes;
    for (const internal::KindInfo& k : internal::kKinds) {
      codes += (codes.empty() ? "" : ", ") + std::to_string(k.wireCode) + " " + std::string(k.name);
    }
    return fail(at.kind,
                "kind: unknown kind of bound " + std::to_string(kind) + " (" + codes + ")");
  }
  b.Kind = *known;
  switch (internal::kindInfo(b.Kind).parameters) {
    case internal::KindParameters::kEpsilon:
      at.epsilon = in.offset();
      return f64(b.Epsilon, "epsilon");
    case internal::KindParameters::kTargets: {
      b.Epsilon = 0;
      std::uint64_t n = 0;
      if (!count(n, minTargetBytes, "target count")) return false;
      at.targets = in.offset();
      double previous = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t start = in.offset();
        const Label label{"target", static_cast<std::size_t>(i)};
        double q = 0;
        double e = 0;
        if (!f64(q, label) || !f64(e, label)) return false;
        // The table is a map: quantiles strictly ascend, and a NaN, which
        // has no place in the order, is refused before it reaches the map.
        if (std::isnan(q)) return fail(start, label.text() + ": quantile must lie in [+0, 1]");
        if (i > 0 && !(q > previous)) {
          return fail(start, label.text() + ": quantiles must strictly ascend");
        }
        previous = q;
        b.Targets.emplace_hint(b.Targets.end(), q, e);
      }
      return true;
    }
  }
  return false;  // not reached: every kind is handled above
}

bool Decoder::header() {
  for (std::size_t i = 0; i < sizeof magic; ++i) {
    std::uint8_t b = 0;
    if (!u8(b, "magic")) return false;
    if (b != static_cast<std::uint8_t>(magic[i])) {
      return fail(i, "not a serialized quantile stream (bad magic)");
    }
  }
  const std::size_t versionAt = in.offset();
  if (!varint(version, "format version")) return false;
  if (version < firstVersion || version > formatVersion) {
    return fail(versionAt, "unknown format version " + std::to_string(version) +
                               (version > formatVersion ? " (newer than" : " (not one of") +
                               " the versions this library reads: 1, 2)");
  }
  return true;
}

bool Decoder::summary(StreamState& state) {
  at.total = in.offset();
  if (!f64(state.total, "total")) return false;

  std::uint64_t entries = 0;
  if (!count(entries, minEntryBytes, "entry count")) return false;
  at.entries = in.offset();
  state.entries.resize(entries);
  for (std::uint64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<std::size_t>(i);
    Sample& s = state.entries[index];
    if (in.shortEntry(s.Value, s.Width, s.Delta)) continue;
    if (!f64(s.Value, {"entry", index, "value"}) || !number(s.Width, {"entry", index, "width"}) ||
        !number(s.Delta, {"entry", index, "delta"})) {
      return false;
    }
  }
  return true;
}

bool Decoder::cleanPrefix(StreamState& state) {
  const std::uint64_t entries = state.entries.size();
  at.cleanPrefix = in.offset();
  std::uint64_t clean = 0;
  if (!varint(clean, "clean prefix")) return false;
  if (clean > entries) {
    return fail(at.cleanPrefix, "clean prefix: " + std::to_string(clean) +
                                    " is longer than the summary's " + std::to_string(entries) +
                                    " entries");
  }
  state.cleanPrefix = static_cast<std::size_t>(clean);
  return true;
}

bool Decoder::pendingValues(StreamState& state) {
  at.pendingCount = in.offset();
  std::uint64_t pending = 0;
  if (!count(pending, pendingBytes, "pending count")) return false;
  at.pending = in.offset();
  state.pending.resize(pending);
  for (std::uint64_t i = 0; i < pending; ++i) {
    if (!f64(state.pending[i], {"pending value", static_cast<std::size_t>(i)})) return false;
  }
  return true;
}

bool Decoder::pendingFitsBatch(const StreamState& state) {
  const std::size_t batch =
      internal::batchOfState(state.bound, state.options, state.total, state.entries.size());
  if (state.pending.size() < batch) return true;
  return fail(at.pendingCount, "pending count: at most " + std::to_string(batch - 1) +
                                   " pending values for this stream's batch, not " +
                                   std::to_string(state.pending.size()));
}

bool Decoder::sections(StreamState& state) {
  std::uint64_t n = 0;
  if (!count(n, minSectionBytes, "section count")) return false;
  bool headroomSeen = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const std::size_t tagAt = in.offset();
    std::uint64_t tag = 0;
    if (!varint(tag, {"section", index, "tag"})) return false;
    const std::string name = "section " + std::to_string(i);
    if (tag != sectionHeadroom) {
      return fail(tagAt, name + ": tag " + std::to_string(tag) +
                             " is not one this library reads (written by a newer one)");
    }
    if (headroomSeen) return fail(tagAt, name + ": a second headroom section");
    headroomSeen = true;
    const std::size_t lengthAt = in.offset();
    std::uint64_t length = 0;
    if (!varint(length, {"section", index, "length"})) return false;
    if (length != headroomBytes) {
      return fail(lengthAt, name + ": the headroom takes 8 bytes, not " + std::to_string(length));
    }
    const std::size_t valueAt = in.offset();
    double headroom = 0;
    if (!f64(headroom, {"section", index, "headroom"})) return false;
    if (!(headroom > 1 && headroom <= kMaxHeadroom)) {
      return fail(valueAt, name + ": headroom must lie in (1, " +
                               internal::shortestText(kMaxHeadroom) + "], not " +
                               internal::shortestText(headroom));
    }
    state.options.Headroom = headroom;
  }
  return true;
}

bool Decoder::parse(StreamState& state) {
  if (!header() || !bound(state.bound)) return false;
  state.wholeWidths = (flagBits & flagWholeWidths) != 0;
  state.compressed = (flagBits & flagCompressed) != 0;
  state.pendingSorted = (flagBits & flagPendingSorted) != 0;
  state.options.Batch = (optionBits & optionGrowing) != 0 ? Batch::kGrowing : Batch::kFixed;
  if (!summary(state) || !cleanPrefix(state) || !pendingValues(state)) return false;
  if (version >= 2 && !sections(state)) return false;
  if (!pendingFitsBatch(state)) return false;
  if (in.left() != 0) {
    return fail(in.offset(), std::to_string(in.left()) + " trailing bytes after the stream");
  }
  return true;
}

std::string Decoder::locate(const internal::StateProblem& p) const {
  std::size_t offset = 0;
  std::string label = p.field;
  const std::string index = std::to_string(p.index);
  if (p.field == "entries") {
    // Entries have no fixed size: walk to the one at fault (they all parsed).
    internal::wire::Reader r(bytes.substr(at.entries));
    for (std::size_t i = 0; i < p.index; ++i) {
      double value = 0;
      r.f64(value);
      for (int part = 0; part < 2; ++part) {
        std::uint64_t code = 0;
        r.varint(code);
        if (code == 0) r.f64(value);
      }
    }
    offset = at.entries + r.offset();
    label = "entry " + index;
  } else if (p.field == "targets") {
    offset = at.targets + minTargetBytes * p.index;
    label = "target " + index;
  } else if (p.field == "pending") {
    offset = at.pending + pendingBytes * p.index;
    label = "pending value " + index;
  } else if (p.field == "epsilon") {
    offset = at.epsilon;
  } else if (p.field == "total") {
    offset = at.total;
  } else if (p.field == "flags") {
    offset = at.flags;
  } else if (p.field == "options") {
    offset = at.options;
  } else if (p.field == "cleanPrefix") {
    offset = at.cleanPrefix;
    label = "clean prefix";
  } else {
    offset = at.kind;
  }
  return "byte " + std::to_string(offset) + ": " + label + ": " + p.reason;
}

}  // namespace

std::string Serialize(const Stream& s) {
  const internal::StreamStateView state = internal::viewState(s);
  using internal::wire::maxVarintBytes;
  // The most every field can take; cut to what was written at the end.
  std::string out(
      sizeof magic + 9 * maxVarintBytes + 3 + 8 + 8 + 8 + 16 * state.bound.Targets.size() +
          (8 + 2 * (maxVarintBytes + 8)) * state.entries.size() + 8 * state.pending.size(),
      '\0');
  internal::wire::Writer w(out.data());
  // A fixed stream is written as version 1, byte for byte as before
  // version 2 existed, so that every reader takes it.
  const bool growing = state.options.Batch == Batch::kGrowing;
  const bool headroom = state.options.Headroom != 1;
  const bool second = growing || headroom;
  for (char c : magic) w.u8(static_cast<std::uint8_t>(c));
  w.varint(second ? formatVersion : firstVersion);
  w.u8(kindCode(state.bound.Kind));
  w.u8(static_cast<std::uint8_t>((state.wholeWidths ? flagWholeWidths : 0) |
                                 (state.compressed ? flagCompressed : 0) |
                                 (state.pendingSorted ? flagPendingSorted : 0)));
  if (second) w.u8(growing ? optionGrowing : 0);
  switch (internal::kindInfo(state.bound.Kind).parameters) {
    case internal::KindParameters::kEpsilon:
      w.f64(state.bound.Epsilon);
      break;
    case internal::KindParameters::kTargets:
      w.varint(state.bound.Targets.size());
      for (const auto& [q, e] : state.bound.Targets) {
        w.f64(q);
        w.f64(e);
      }
      break;
  }
  w.f64(state.total);
  w.varint(state.entries.size());
  for (const Sample& e : state.entries) {
    w.f64(e.Value);
    writeNumber(w, e.Width);
    writeNumber(w, e.Delta);
  }
  w.varint(state.cleanPrefix);
  w.varint(state.pending.size());
  for (double v : state.pending) w.f64(v);
  if (second) {
    w.varint(headroom ? 1 : 0);
    if (headroom) {
      w.varint(sectionHeadroom);
      w.varint(headroomBytes);
      w.f64(state.options.Headroom);
    }
  }
  out.resize(w.size());
  return out;
}

std::optional<Stream> Deserialize(std::string_view bytes, std::string* error) {
  Decoder d(bytes);
  StreamState state;
  if (!d.parse(state)) {
    if (error) *error = d.message;
    return std::nullopt;
  }
  if (const auto problem = internal::checkState(state)) {
    if (error) *error = d.locate(*problem);
    return std::nullopt;
  }
  return internal::importState(std::move(state));
}

}  // namespace quantile
