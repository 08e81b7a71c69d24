/*
 * Connects PostgreSQL's memory and error handling to a C++ library of quantile streams. Two worlds
 * meet here: the noexcept workers catch C++ exceptions and record them in a caller's Status, while
 * the text and binary input and output code raises server errors directly and holds no C++ object
 * that needs destroying. Incoming rows wait in a state's batch until streamOf hands them to the
 * stream, so code that reads, merges or serializes a state's stream goes through streamOf first.
 * Stored bytes are decoded anew for each query, then share the same answering and merging code as
 * live states.
 */
#include "pg_glue.h"

namespace quantile_pg {

void fail(Status* st, int sqlstate, std::string_view message) noexcept {
  st->ok = false;
  st->sqlstate = sqlstate;
  // Long messages are cut, not refused: at most 1023 bytes are copied into the 1024-byte buffer,
  // which leaves room for the terminator that strlen and "%s" rely on later.
  size_t n = std::min(message.size(), sizeof(st->message) - 1);
  std::memcpy(st->message, message.data(), n);
  st->message[n] = '\0';
}

// Call this only from inside a catch block: the bare throw rethrows the exception being handled,
// and with none active it would end the process. The bad_alloc handler has to precede the
// std::exception one, which would otherwise match it first and lose the out-of-memory code.
void failFromException(Status* st) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    fail(st, ERRCODE_OUT_OF_MEMORY, "out of memory in a quantile summary");
  } catch (const std::exception& e) {
    fail(st, ERRCODE_INTERNAL_ERROR, std::string_view("quantile summary failed: "));
    // Append the exception's text after the prefix (both fit or are cut).
    size_t used = std::strlen(st->message);
    // The 25-byte prefix is already in the buffer, so at most 1023 - 25 = 998 bytes of the
    // exception's text fit before the terminator.
    size_t n = std::min(std::strlen(e.what()), sizeof(st->message) - 1 - used);
    std::memcpy(st->message + used, e.what(), n);
    st->message[used + n] = '\0';
  } catch (...) {
    fail(st, ERRCODE_INTERNAL_ERROR, "quantile summary failed with an unknown exception");
  }
}

void raiseIfFailed(const Status& st) {
  // The message goes through "%s" because it can hold decoder text, and a percent sign in it must
  // not be read as a format directive. ereport leaves by a long jump, which skips destructors.
  if (!st.ok) ereport(ERROR, (errcode(st.sqlstate), errmsg("%s", st.message)));
}

void* allocNoRaise(size_t size) noexcept {
  // MCXT_ALLOC_NO_OOM suppresses only the out-of-memory error; palloc_extended still raises for a
  // size above MaxAllocSize, so that case is turned into a null here.
  if (size > MaxAllocSize) return nullptr;
  return palloc_extended(size, MCXT_ALLOC_NO_OOM);
}

bytea* makeVarlena(std::string_view bytes, Status* st) noexcept {
  // The header is subtracted from the limit, not added to the size, so the comparison cannot wrap
  // around.
  if (bytes.size() > MaxAllocSize - VARHDRSZ) {
    fail(st, ERRCODE_PROGRAM_LIMIT_EXCEEDED,
         "quantile summary too large: " + std::to_string(bytes.size()) +
             " bytes serialized, more than a value can hold");
    return nullptr;
  }
  auto* out = static_cast<bytea*>(allocNoRaise(bytes.size() + VARHDRSZ));
  if (out == nullptr) {
    fail(st, ERRCODE_OUT_OF_MEMORY, "out of memory for a quantile summary");
    return nullptr;
  }
  // The stored length counts the header too: 10 bytes of payload give a varlena size of 14.
  SET_VARSIZE(out, bytes.size() + VARHDRSZ);
  std::memcpy(VARDATA(out), bytes.data(), bytes.size());
  return out;
}

// Accepts both the 1-byte and the 4-byte varlena header. The result is a view into `v`, not a
// copy, so `v` must outlive it and must already be detoasted: the macros do not expand compressed
// or external values.
std::string_view varlenaBytes(const struct varlena* v) {
  return {VARDATA_ANY(v), VARSIZE_ANY_EXHDR(v)};
}

// The kind's name in that form: what precedes the parenthesis.
std::string kindName(const quantile::BoundParameters& b) {
  const std::string text = quantile::ToString(b);
  // For "low_biased(0.01)" this gives "low_biased". Without a parenthesis find returns npos, and
  // substr then keeps the whole text.
  return text.substr(0, text.find('('));
}

// Not noexcept: building the message or decoding can throw, so callers run it inside their own try
// block.
std::optional<quantile::Stream> decodeStored(std::string_view bytes, Status* st) {
  std::string why;
  std::optional<quantile::Stream> s = quantile::Deserialize(bytes, &why);
  if (!s) fail(st, ERRCODE_DATA_CORRUPTED, "invalid quantile_stream value: " + why);
  return s;
}

// Maps a character to its 6-bit value: 'Q' gives 16, 'a' 26, '0' 52. Anything else, '=' included,
// gives -1; decodeText handles padding before it calls this.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void raiseBadText(const char* detail, size_t offset) {
  ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                  errmsg("invalid input syntax for type quantile_stream: character %zu: %s", offset,
                         detail)));
  pg_unreachable();
}

bytea* decodeText(const char* text) {
  size_t len = std::strlen(text);
  if (len < kTextPrefix.size() || std::memcmp(text, kTextPrefix.data(), kTextPrefix.size()) != 0)
    ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                    errmsg("invalid input syntax for type quantile_stream: it must start with "
                           "\"qs1:\"")));
  // Offsets in the error messages count from the start of the whole text, so `base` is added to
  // positions within `in`. A bare prefix gives n = 0 and an empty varlena, which is left for the
  // summary check to judge.
  const char* in = text + kTextPrefix.size();
  const size_t n = len - kTextPrefix.size();
  const size_t base = kTextPrefix.size();
  if (n % 4 != 0)
    ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                    errmsg("invalid input syntax for type quantile_stream: character %zu: base64 "
                           "text must come in groups of 4 characters (%zu after the prefix)",
                           base + n, n)));
  // A text of at most 1 GB decodes to at most 0.75 GB: within MaxAllocSize.
  auto* out = static_cast<bytea*>(palloc(VARHDRSZ + n / 4 * 3));
  char* o = VARDATA(out);
  for (size_t i = 0; i < n; i += 4) {
    if ((i / 4) % kInterruptEvery == 0) CHECK_FOR_INTERRUPTS();
    const bool last = i + 4 == n;
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Padding is accepted only in the third and fourth places of the last group. A digit after a
      // '=' is caught below by pad > 0, so "AA=A" is refused.
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++pad;
        continue;
      }
      d[k] = base64Digit(c);
      if (d[k] < 0 || pad > 0)
        raiseBadText(c == '=' ? "not a base64 digit where one is needed ('=' pads only the end)"
                              : "not a base64 digit where one is needed",
                     base + i + k);
    }
    // The four digits form one 24-bit number holding three bytes. "QUI=" has digits 16, 20, 8 and
    // a zero for the pad, so v = 0x414200 and the output is the two bytes 0x41 0x42.
    const uint32_t v =
        (uint32_t(d[0]) << 18) | (uint32_t(d[1]) << 12) | (uint32_t(d[2]) << 6) | uint32_t(d[3]);
    // One pad leaves the low byte unused, two pads the low two bytes. "QUJ=" gives v = 0x414240,
    // whose low byte is 0x40, so it is refused; the offset reported is that of the last real
    // digit, here 'J'.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      raiseBadText("base64 padding with nonzero unused bits", base + i + 3 - pad);
    *o++ = char(v >> 16);
    if (pad < 2) *o++ = char((v >> 8) & 0xff);
    if (pad < 1) *o++ = char(v & 0xff);
  }
  // The allocation was sized for full groups, so the length comes from where writing stopped and
  // leaves out the one or two bytes that padding dropped.
  SET_VARSIZE(out, VARHDRSZ + (o - VARDATA(out)));
  return out;
}

char* encodeText(std::string_view bytes) {
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 = 2 groups, or 8 characters. The limit
  // below is divided by 4 so that groups * 4 plus prefix and terminator stays within MaxAllocSize
  // without overflow.
  const size_t groups = (bytes.size() + 2) / 3;
  if (groups > (MaxAllocSize - kTextPrefix.size() - 1) / 4)
    ereport(ERROR,
            (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
             errmsg("quantile_stream too large for its text form: %zu bytes", bytes.size())));
  char* out = static_cast<char*>(palloc(kTextPrefix.size() + groups * 4 + 1));
  std::memcpy(out, kTextPrefix.data(), kTextPrefix.size());
  char* o = out + kTextPrefix.size();
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    if ((i / 3) % kInterruptEvery == 0) CHECK_FOR_INTERRUPTS();
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = kBase64[(v >> 6) & 63];
    *o++ = kBase64[v & 63];
  }
  // One leftover byte fills two digits and two pads: 0x41 becomes "QQ==". The low bits of v are
  // zero, as decodeText demands of a padded group.
  if (n - i == 1) {
    const uint32_t v = uint32_t(in[i]) << 16;
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = kBase64[(v >> 6) & 63];
    *o++ = '=';
  }
  *o = '\0';
  return out;
}

// The decoded stream is thrown away; only success matters. An exception such as running out of
// memory keeps its own error code instead of `sqlstate`, so it is not reported as bad input.
bool checkDecodes(std::string_view bytes, int sqlstate, Status* st) noexcept {
  try {
    std::string why;
    if (quantile::Deserialize(bytes, &why)) return true;
    fail(st, sqlstate, "invalid quantile_stream value: " + why);
    return false;
  } catch (...) {
    failFromException(st);
    return false;
  }
}

bytea* checkedBinary(std::string_view bytes) {
  auto* out = static_cast<bytea*>(palloc(VARHDRSZ + bytes.size()));
  SET_VARSIZE(out, VARHDRSZ + bytes.size());
  std::memcpy(VARDATA(out), bytes.data(), bytes.size());
  // The library's strings live and die inside checkDecodes, so only a plain Status remains in this
  // frame when raiseIfFailed jumps out.
  Status st;
  checkDecodes(bytes, ERRCODE_INVALID_BINARY_REPRESENTATION, &st);
  raiseIfFailed(st);
  return out;
}

void* allocState(MemoryContext cxt, bool noRaise) {
  constexpr size_t align = alignof(QuantileState);
  // Asks for `align` spare bytes so the start can be rounded up: with an alignment of 16, 0x1008
  // becomes 0x1010. The returned pointer may therefore not be the chunk's own start and must not
  // be passed to pfree; the memory goes with the context.
  void* raw = MemoryContextAllocExtended(cxt, sizeof(QuantileState) + align,
                                         noRaise ? MCXT_ALLOC_NO_OOM : 0);
  if (raw == nullptr) return nullptr;
  auto p = reinterpret_cast<uintptr_t>(raw);
  return reinterpret_cast<void*>((p + align - 1) & ~uintptr_t(align - 1));
}

// Placement-constructs an QuantileState in `mem` (palloc'ed in `cxt`) from the
// stream that `make` returns, and registers its destructor on `cxt`.

quantile::Stream& streamOf(QuantileState* s) {
  if (s->batched > 0) {
    const int n = s->batched;
    // The count is cleared before the insert, so if InsertMany throws, a later call does not
    // insert the same values a second time.
    s->batched = 0;
    s->stream.InsertMany(std::span<const double>(s->batch, size_t(n)));
  }
  return s->stream;
}

quantile::Stream& flushedStreamOf(QuantileState* s) {
  quantile::Stream& stream = streamOf(s);
  // Query flushes the pending values of a stream past its first flush
  // (before it, they are the values themselves, which answer exactly); the
  // answer itself is not needed.
  if (stream.Options().Batch == quantile::Batch::kGrowing && stream.Size() > 0 &&
      stream.Pending() > 0)
    (void)stream.Query(0);
  return stream;
}

void insertBatch(QuantileState* s, Status* st) noexcept {
  try {
    streamOf(s);
  } catch (...) {
    failFromException(st);
  }
}

void releaseStream(QuantileState* s) noexcept {
  // The local takes over the contents and is destroyed on return, while s->stream stays a
  // constructed object that destroyState can still destroy.
  quantile::Stream gone = std::move(s->stream);
  (void)gone;
}

void mergeInto(QuantileState* s, quantile::Stream& other, Status* st) noexcept {
  try {
    quantile::Stream& mine = streamOf(s);
    quantile::Stream* const both[] = {&mine, &other};
    std::optional<quantile::Stream> combined =
        quantile::Combine(both, quantile::CombineOptions{quantile::kRollupSizeLimit});
    if (!combined) {
      fail(st, ERRCODE_INVALID_PARAMETER_VALUE,
           "cannot merge a " + describeBound(mine.Bound()) + " summary with a " +
               describeBound(other.Bound()) + " one");
      return;
    }
    // Assigned only once Combine has succeeded, so a refused bound or an exception from Combine
    // does not replace the state's stream.
    mine = std::move(*combined);
  } catch (...) {
    failFromException(st);
  }
}

void mergeStateInto(QuantileState* s, QuantileState* other, Status* st) noexcept {
  try {
    // streamOf(other) runs before mergeInto is entered, outside that function's try block. Without
    // the one here, an exception from it would escape a noexcept function and end the process.
    mergeInto(s, streamOf(other), st);
  } catch (...) {
    failFromException(st);
  }
}

void mergeStoredInto(QuantileState* s, std::string_view bytes, Status* st) noexcept {
  try {
    std::optional<quantile::Stream> other = decodeStored(bytes, st);
    if (other) mergeInto(s, *other, st);
  } catch (...) {
    failFromException(st);
  }
}

QuantileState* stateFromStored(void* mem, MemoryContext cxt, std::string_view bytes,
                               Status* st) noexcept {
  try {
    std::optional<quantile::Stream> d = decodeStored(bytes, st);
    if (!d) return nullptr;
    // The lambda runs inside constructState's try block, after which the state owns the stream and
    // its context's reset callback destroys it.
    return constructState(
        mem, cxt, Builder::kMerge, [&] { return std::move(*d); }, st);
  } catch (...) {
    failFromException(st);
    return nullptr;
  }
}

void putU64(std::string* out, uint64_t v) {
  // Shifts put the lowest byte first whatever the machine's byte order: 0x0102 is written as 02 01
  // and then six zero bytes.
  for (int i = 0; i < 8; ++i) *out += char((v >> (8 * i)) & 0xff);
}

uint64_t getU64(const char* p) {
  uint64_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 would otherwise be
  // sign-extended and set all the higher bits.
  for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
  return v;
}

bytea* serializeState(QuantileState* s, Status* st) noexcept {
  try {
    std::string out;
    if (s->pointKind != Points::kNone) {
      // With points, the header is a tag, a 4-byte count and 8 bytes a point, so two points put
      // the stream at offset 1 + 4 + 16 = 21. Without them it starts at offset 1. deserializeState
      // must be kept in step with this layout.
      out += s->pointKind == Points::kQuantiles ? kTagWithQuantiles : kTagWithValues;
      uint32_t n = uint32_t(s->npoints);
      for (int i = 0; i < 4; ++i) out += char((n >> (8 * i)) & 0xff);
      for (int i = 0; i < s->npoints; ++i) putU64(&out, std::bit_cast<uint64_t>(s->points[i]));
    } else {
      out += kTagStream;
    }
    out += quantile::Serialize(flushedStreamOf(s));
    return makeVarlena(out, st);
  } catch (...) {
    failFromException(st);
    return nullptr;
  }
}

QuantileState* deserializeState(std::string_view in, MemoryContext cxt, Status* st) noexcept {
  try {
    if (in.empty() ||
        (in[0] != kTagStream && in[0] != kTagWithQuantiles && in[0] != kTagWithValues)) {
      fail(st, ERRCODE_DATA_CORRUPTED, "invalid partial quantile state: unknown tag");
      return nullptr;
    }
    const Points kind = in[0] == kTagWithQuantiles ? Points::kQuantiles
                        : in[0] == kTagWithValues  ? Points::kValues
                                                   : Points::kNone;
    size_t pos = 1;
    uint32_t n = 0;
    if (kind != Points::kNone) {
      if (in.size() < 5) {
        fail(st, ERRCODE_DATA_CORRUPTED, "invalid partial quantile state: truncated");
        return nullptr;
      }
      for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(in[1 + i])) << (8 * i);
      pos = 5;
      // Dividing the remaining size by 8 avoids the overflow that multiplying an untested count
      // could cause, and bounds the allocation below by the input's own length. A points tag with
      // a count of zero is refused.
      if (n == 0 || n > (in.size() - pos) / 8) {
        fail(st, ERRCODE_DATA_CORRUPTED, "invalid partial quantile state: truncated points");
        return nullptr;
      }
    }
    double* points = nullptr;
    if (n > 0) {
      points = static_cast<double*>(
          MemoryContextAllocExtended(cxt, n * sizeof(double), MCXT_ALLOC_NO_OOM));
      if (points == nullptr) {
        fail(st, ERRCODE_OUT_OF_MEMORY, "out of memory for a partial quantile state");
        return nullptr;
      }
      for (uint32_t i = 0; i < n; ++i) {
        const double p = std::bit_cast<double>(getU64(in.data() + pos));
        pos += 8;
        // NaN fails both range comparisons, so it is refused as a quantile as well as a value.
        // Infinite values pass for kValues.
        const bool ok = kind == Points::kQuantiles ? p >= 0 && p <= 1 : !std::isnan(p);
        if (!ok) {
          fail(st, ERRCODE_DATA_CORRUPTED, "invalid partial quantile state: bad point");
          return nullptr;
        }
        points[i] = p;
      }
    }
    std::string why;
    // Whatever follows the points belongs to the stream. It is decoded before the state is
    // allocated, so bad bytes never reach constructState; points already allocated stay in `cxt`
    // until it is reset.
    std::optional<quantile::Stream> stream = quantile::Deserialize(in.substr(pos), &why);
    if (!stream) {
      fail(st, ERRCODE_DATA_CORRUPTED, "invalid partial quantile state: " + why);
      return nullptr;
    }
    void* mem = allocState(cxt, true);
    if (mem == nullptr) {
      fail(st, ERRCODE_OUT_OF_MEMORY, "out of memory for a partial quantile state");
      return nullptr;
    }
    QuantileState* s = constructState(
        mem, cxt, Builder::kCombined, [&] { return std::move(*stream); }, st);
    if (s != nullptr) {
      s->pointKind = kind;
      s->npoints = int(n);
      s->points = points;
    }
    return s;
  } catch (...) {
    failFromException(st);
    return nullptr;
  }
}

// Only the stream moves. The new state starts with no points and an empty batch, and `from` stays
// registered with its own context, which still destroys it.
QuantileState* adoptState(void* mem, MemoryContext cxt, QuantileState* from, Status* st) noexcept {
  return constructState(
      mem, cxt, Builder::kCombined, [&] { return std::move(streamOf(from)); }, st);
}

// Unlike serializeState this writes no tag and no points, only the serialized stream that
// decodeStored reads back.
bytea* finalSerialize(QuantileState* s, Status* st) noexcept {
  try {
    return makeVarlena(quantile::Serialize(flushedStreamOf(s)), st);
  } catch (...) {
    failFromException(st);
    return nullptr;
  }
}

// False means either an empty stream or a failure, so callers tell them apart by st->ok. After a
// failure `out` may be partly filled.
bool answerMany(quantile::Stream& s, const double* qs, int nq, quantile::Estimate* out,
                Status* st) noexcept {
  try {
    if (s.Count() == 0) return false;
    for (int i = 0; i < nq; ++i) out[i] = s.QueryWithRanks(qs[i]);
    return true;
  } catch (...) {
    failFromException(st);
    return false;
  }
}

bool answerState(QuantileState* s, const double* qs, int nq, quantile::Estimate* out,
                 Status* st) noexcept {
  try {
    return answerMany(streamOf(s), qs, nq, out, st);
  } catch (...) {
    failFromException(st);
    return false;
  }
}

bool ranksMany(quantile::Stream& s, const double* vs, int n, bool counts, double* out,
               Status* st) noexcept {
  try {
    if (s.Count() == 0) return false;
    for (int i = 0; i < n; ++i) out[i] = counts ? s.CountAtOrBelow(vs[i]) : s.Rank(vs[i]);
    return true;
  } catch (...) {
    failFromException(st);
    return false;
  }
}

bool ranksState(QuantileState* s, const double* vs, int n, double* out, Status* st) noexcept {
  try {
    // Passes false for `counts`, so the answers are fractions, not numbers of values.
    return ranksMany(streamOf(s), vs, n, false, out, st);
  } catch (...) {
    failFromException(st);
    return false;
  }
}

bool answerStored(std::string_view bytes, const double* qs, int nq, quantile::Estimate* out,
                  Status* st) noexcept {
  try {
    std::optional<quantile::Stream> s = decodeStored(bytes, st);
    if (!s) return false;
    return answerMany(*s, qs, nq, out, st);
  } catch (...) {
    failFromException(st);
    return false;
  }
}

bool rankStored(std::string_view bytes, double v, bool count, double* out, Status* st) noexcept {
  try {
    std::optional<quantile::Stream> s = decodeStored(bytes, st);
    if (!s) return false;
    // A single value is handled as an array of one, by way of its address.
    return ranksMany(*s, &v, 1, count, out, st);
  } catch (...) {
    failFromException(st);
    return false;
  }
}

// Zero is returned both for an empty summary and for a failed decode; only *st separates the two.
int64_t countStored(std::string_view bytes, Status* st) noexcept {
  try {
    std::optional<quantile::Stream> s = decodeStored(bytes, st);
    return s ? s->Count() : 0;
  } catch (...) {
    failFromException(st);
    return 0;
  }
}

void describeStored(std::string_view bytes, Description* d, Status* st) noexcept {
  try {
    std::optional<quantile::Stream> s = decodeStored(bytes, st);
    if (!s) return;
    const quantile::BoundParameters b = s->Bound();
    // Copies into palloc'ed memory, terminator included, because the std::string is gone when this
    // worker returns. A null is passed through, and both results are tested together below.
    const auto copy = [&](const std::string& text) {
      char* out = static_cast<char*>(allocNoRaise(text.size() + 1));
      if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
      return out;
    };
    d->kind = copy(kindName(b));
    d->bound = copy(describeBound(b));
    if (d->kind == nullptr || d->bound == nullptr) {
      fail(st, ERRCODE_OUT_OF_MEMORY, "out of memory describing a quantile_stream");
      return;
    }
    d->count = s->Count();
    d->entries = int64_t(s->Size());
    d->pending = int64_t(s->Pending());
  } catch (...) {
    failFromException(st);
  }
}

}  // namespace quantile_pg
