// The PostgreSQL glue of the `quantile` extension: the type quantile_stream
// (a varlena holding quantile::Serialize's bytes), the aggregates that build
// summaries in parallel, and the functions that query stored summaries.
//
// The exception boundary. PostgreSQL reports errors with ereport(ERROR),
// which longjmps to the nearest error handler: it must never unwind through a
// frame that holds a live C++ object with a destructor, and a C++ exception
// must never reach PostgreSQL's C frames. So every SQL-callable function is
// split in two:
//
//   - the entry point (extern "C", PG_FUNCTION_INFO_V1) does all of the
//     PostgreSQL work that may raise an error: argument checks, detoasting,
//     palloc of sizes known up front, building the result, and ereport. It
//     holds no C++ object with a destructor.
//   - a noexcept worker does the C++ work (the library, std::string,
//     std::vector) inside try/catch and returns a Status (a plain struct with
//     a fixed message buffer). It calls no PostgreSQL function that can raise
//     an error: the only allocation from PostgreSQL it makes is
//     palloc_extended(..., MCXT_ALLOC_NO_OOM), with a size checked against
//     MaxAllocSize first, which returns NULL instead of raising.
//
// Memory. An aggregate's state (QuantileState: a quantile::Stream and the
// arguments it was built from) lives across calls in the aggregate's memory
// context: it is placement-new'ed into memory palloc'ed there, and a
// MemoryContextCallback registered on the same context runs its destructor
// when the context is reset or deleted, so that the memory the stream's
// vectors hold (from operator new) is freed at the end of the group, of the
// query, or of an aborted query alike. Deserialized partial states live in
// the per-tuple context the executor calls the deserialize function in,
// under the same callback.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quantile/combine.h"
#include "quantile/serialize.h"
#include "quantile/stream.h"

// The server's headers are C; a few of their inline functions draw C++
// warnings (unused parameters, `register`), which are theirs, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wregister"
extern "C" {
// postgres.h must come first.
// clang-format off
#include "postgres.h"
// clang-format on
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "libpq/pqformat.h"
#include "miscadmin.h"
#include "nodes/primnodes.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"

PG_MODULE_MAGIC;
}
#pragma GCC diagnostic pop

namespace {

// ---- Status: how a worker reports failure to its entry point ---------------

// Cheap to make: the message is written only on failure, so a Status costs
// two stores on the paths that succeed.
struct Status {
  bool ok = true;
  int sqlstate = 0;
  char message[1024];
};

void fail(Status* st, int sqlstate, std::string_view message) noexcept {
  st->ok = false;
  st->sqlstate = sqlstate;
  size_t n = std::min(message.size(), sizeof(st->message) - 1);
  std::memcpy(st->message, message.data(), n);
  st->message[n] = '\0';
}

// Turns whatever a worker's try block caught into a Status.
void failFromException(Status* st) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    fail(st, ERRCODE_OUT_OF_MEMORY, "out of memory in a quantile summary");
  } catch (const std::exception& e) {
    fail(st, ERRCODE_INTERNAL_ERROR, std::string_view("quantile summary failed: "));
    // Append the exception's text after the prefix (both fit or are cut).
    size_t used = std::strlen(st->message);
    size_t n = std::min(std::strlen(e.what()), sizeof(st->message) - 1 - used);
    std::memcpy(st->message + used, e.what(), n);
    st->message[used + n] = '\0';
  } catch (...) {
    fail(st, ERRCODE_INTERNAL_ERROR, "quantile summary failed with an unknown exception");
  }
}

// Raises the worker's failure as an ERROR. Called by entry points only, with
// no C++ object alive in their frame.
void raiseIfFailed(const Status& st) {
  if (!st.ok) ereport(ERROR, (errcode(st.sqlstate), errmsg("%s", st.message)));
}

// palloc that returns NULL instead of raising; for workers.
void* allocNoRaise(size_t size) noexcept {
  if (size > MaxAllocSize) return nullptr;
  return palloc_extended(size, MCXT_ALLOC_NO_OOM);
}

// A varlena of the given bytes in CurrentMemoryContext, or NULL with *st set.
bytea* makeVarlena(std::string_view bytes, Status* st) noexcept {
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
  SET_VARSIZE(out, bytes.size() + VARHDRSZ);
  std::memcpy(VARDATA(out), bytes.data(), bytes.size());
  return out;
}

std::string_view varlenaBytes(const struct varlena* v) {
  return {VARDATA_ANY(v), VARSIZE_ANY_EXHDR(v)};
}

// ---- Describing a bound: "low_biased(0.01)", "targeted({0.5: 0.01})" --------

// A bound as every message and quantile_describe show it: the library's one
// text form (low_biased(0.01), targeted({0.5: 0.05})).
std::string describeBound(const quantile::BoundParameters& b) { return quantile::ToString(b); }

// The kind's name in that form: what precedes the parenthesis.
std::string kindName(const quantile::BoundParameters& b) {
  const std::string text = quantile::ToString(b);
  return text.substr(0, text.find('('));
}

// ---- Decoding stored values -------------------------------------------------

// The stream a quantile_stream value holds, or nullopt with *st set to the
// decoder's reason. Every value is checked each time it is read, so a value
// that did not come through the type's input functions (a corrupted page, a
// binary copy from elsewhere) gives an ERROR, never a crash.
std::optional<quantile::Stream> decodeStored(std::string_view bytes, Status* st) {
  std::string why;
  std::optional<quantile::Stream> s = quantile::Deserialize(bytes, &why);
  if (!s) fail(st, ERRCODE_DATA_CORRUPTED, "invalid quantile_stream value: " + why);
  return s;
}

// ---- The text form: "qs1:" followed by the bytes in base64 --------------------
//
// Encoding and decoding run in the entry points, in plain loops over
// PostgreSQL memory that hold no C++ object, so that they can raise and let
// the query be cancelled (CHECK_FOR_INTERRUPTS every kInterruptEvery groups)
// however large the value. The decoder of the serialized form then checks the
// bytes (a worker).

constexpr std::string_view kTextPrefix = "qs1:";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// How many steps a long loop of the extension takes between two
// CHECK_FOR_INTERRUPTS.
constexpr size_t kInterruptEvery = size_t{1} << 16;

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

// The bytes of a text form as a new varlena: strict base64 after the prefix,
// in groups of four, '=' only as the padding of the last group, and the
// unused bits of a padded group zero, so that each byte string has exactly
// one text form. Raises naming the offending character's offset in the
// whole text. The bytes are not yet checked as a summary.
bytea* decodeText(const char* text) {
  size_t len = std::strlen(text);
  if (len < kTextPrefix.size() || std::memcmp(text, kTextPrefix.data(), kTextPrefix.size()) != 0)
    ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                    errmsg("invalid input syntax for type quantile_stream: it must start with "
                           "\"qs1:\"")));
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
    const uint32_t v =
        (uint32_t(d[0]) << 18) | (uint32_t(d[1]) << 12) | (uint32_t(d[2]) << 6) | uint32_t(d[3]);
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      raiseBadText("base64 padding with nonzero unused bits", base + i + 3 - pad);
    *o++ = char(v >> 16);
    if (pad < 2) *o++ = char((v >> 8) & 0xff);
    if (pad < 1) *o++ = char(v & 0xff);
  }
  SET_VARSIZE(out, VARHDRSZ + (o - VARDATA(out)));
  return out;
}

// The text form of `bytes` as a palloc'ed C string. Raises when it would not
// fit in a value.
char* encodeText(std::string_view bytes) {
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

// Whether `bytes` decode as a summary; if not, *st names the decoder's
// reason under `sqlstate`. For every input of the type (text, binary, cast).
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

// A copy of `bytes` as a varlena, checked as a summary: the binary input and
// the bytea cast. Raises naming the decoder's reason.
bytea* checkedBinary(std::string_view bytes) {
  auto* out = static_cast<bytea*>(palloc(VARHDRSZ + bytes.size()));
  SET_VARSIZE(out, VARHDRSZ + bytes.size());
  std::memcpy(VARDATA(out), bytes.data(), bytes.size());
  Status st;
  checkDecodes(bytes, ERRCODE_INVALID_BINARY_REPRESENTATION, &st);
  raiseIfFailed(st);
  return out;
}

// ---- Aggregate state ----------------------------------------------------------

// What built a state, so that every row can be checked to pass the same
// parameters.
enum class Builder : uint8_t {
  kLowBiased,
  kHighBiased,
  kTargeted,
  kApproxOne,   // approx_quantile(value, q)
  kApproxMany,  // approx_quantiles(value, q[])
  kRankOne,     // approx_rank(value, v)
  kRankMany,    // approx_cdf(value, v[])
  kMerge,       // quantile_merge(quantile_stream)
  kCombined,    // made by the combine function from a partial state
};

// What a state's `points` are: the requested quantiles of approx_quantile(s),
// the values of approx_rank and approx_cdf, or nothing (the summaries).
enum class Points : uint8_t { kNone, kQuantiles, kValues };

// The default bound of approx_quantile(s): a targeted stream with a target at
// each requested q and error min(q, 1 - q) / kRelativeErrorDivisor, so that one
// stream answers within about half of the promised 2 * min(q, 1 - q) /
// kRelativeErrorDivisor * n ranks. Combining the partial states of a parallel
// plan (mergeInto) keeps that bound, so the factor of two left over is
// headroom for the targeted bound, which may now and then exceed its target a
// little. Within kTailFloor of either end the error stays at kTailFloor /
// kRelativeErrorDivisor: a target error of 0 would keep every value. q = 0
// and q = 1 bound nothing as targets, so theirs sit at kTailFloor from that
// end (the maximum is kept exactly in any case).
constexpr double kTailFloor = 2e-4;
constexpr double kRelativeErrorDivisor = 200;

std::map<double, double> defaultTargets(const double* qs, int nq) {
  std::map<double, double> t;
  for (int i = 0; i < nq; ++i) {
    double q = qs[i];
    double tail = std::max(std::min(q, 1 - q), kTailFloor);
    double at = q > 0 && q < 1 ? q : std::clamp(q, kTailFloor, 1 - kTailFloor);
    double err = tail / kRelativeErrorDivisor;
    auto [it, inserted] = t.emplace(at, err);
    if (!inserted) it->second = std::min(it->second, err);
  }
  return t;
}

// The bound of approx_rank and approx_cdf: one target at the median with
// error kRankTargetError. The targeted bound at rank r is then 4 *
// kRankTargetError * max(r, n - r), at most 4 * kRankTargetError * n, and
// Stream::Rank is off by at most half the bound where it answers: so every
// fraction is within 2 * kRankTargetError = 0.001 of the true one (within
// 0.0005 near the median), after parallel combination too.
constexpr double kRankTargetError = 0.0005;

// How many values a state holds back before it hands them to its stream in
// one Stream::InsertMany call (which gives the same stream as inserting them
// one by one): the per-row path of a transition function then only stores a
// double.
constexpr int kBatch = 256;

struct QuantileState {
  QuantileState(quantile::Stream s, Builder b) : stream(std::move(s)), builder(b) {}

  MemoryContextCallback callback{};
  // Read it through streamOf() (workers), which first inserts the batch.
  quantile::Stream stream;
  Builder builder;
  Points pointKind = Points::kNone;
  // Whether the parameters are constants or query parameters, the same for
  // every row, so that they were checked once, at the group's first row.
  bool argsStable = false;
  // Values not yet inserted into `stream`, in the order they came.
  int batched = 0;
  double batch[kBatch];
  // Biased builders: the epsilon of the first row.
  double epsilon = 0;
  // The arguments of the first row, palloc'ed in the state's context (plain
  // memory: the callback need not free it): the quantiles or values the
  // final function answers at, in the caller's order, and the targeted
  // builder's quantiles and errors.
  int npoints = 0;
  double* points = nullptr;
  double* errors = nullptr;
};

// Memory for a QuantileState in `cxt`, aligned as the stream requires (its
// buffer is 64-byte aligned; palloc guarantees only MAXALIGN). Raises on
// out-of-memory unless `noRaise`, when it returns NULL instead.
void* allocState(MemoryContext cxt, bool noRaise) {
  constexpr size_t align = alignof(QuantileState);
  void* raw = MemoryContextAllocExtended(cxt, sizeof(QuantileState) + align,
                                         noRaise ? MCXT_ALLOC_NO_OOM : 0);
  if (raw == nullptr) return nullptr;
  auto p = reinterpret_cast<uintptr_t>(raw);
  return reinterpret_cast<void*>((p + align - 1) & ~uintptr_t(align - 1));
}

void destroyState(void* arg) { static_cast<QuantileState*>(arg)->~QuantileState(); }

// Placement-constructs an QuantileState in `mem` (palloc'ed in `cxt`) from the
// stream that `make` returns, and registers its destructor on `cxt`.
template <typename Make>
QuantileState* constructState(void* mem, MemoryContext cxt, Builder b, Make make,
                              Status* st) noexcept {
  try {
    auto* s = new (mem) QuantileState(make(), b);
    s->callback.func = destroyState;
    s->callback.arg = s;
    MemoryContextRegisterResetCallback(cxt, &s->callback);
    return s;
  } catch (...) {
    failFromException(st);
    return nullptr;
  }
}

// The state's stream, with the batch inserted: what every worker that reads
// or moves a state's stream reads. May throw (std::bad_alloc); workers only.
quantile::Stream& streamOf(QuantileState* s) {
  if (s->batched > 0) {
    const int n = s->batched;
    s->batched = 0;
    s->stream.InsertMany(std::span<const double>(s->batch, size_t(n)));
  }
  return s->stream;
}

void insertBatch(QuantileState* s, Status* st) noexcept {
  try {
    streamOf(s);
  } catch (...) {
    failFromException(st);
  }
}

// Frees what the stream of a state holds now, ahead of its context's reset
// (which still runs the destructor, then on an empty stream).
void releaseStream(QuantileState* s) noexcept {
  quantile::Stream gone = std::move(s->stream);
  (void)gone;
}

// Makes `s` stand for everything it and `other` hold. Every merge of two
// summaries in the extension comes here (the combine function of parallel
// aggregation, quantile_merge): quantile::Combine keeps the bound however
// deep a chain or tree of merges goes, and the answers' rank intervals true.
// Refuses a different bound, naming both, and leaves `s` as it was then (and
// on any failure). `other` has its pending values flushed, which changes none
// of its answers.
void mergeInto(QuantileState* s, quantile::Stream& other, Status* st) noexcept {
  try {
    quantile::Stream& mine = streamOf(s);
    quantile::Stream* const both[] = {&mine, &other};
    std::optional<quantile::Stream> combined = quantile::Combine(both);
    if (!combined) {
      fail(st, ERRCODE_INVALID_PARAMETER_VALUE,
           "cannot merge a " + describeBound(mine.Bound()) + " summary with a " +
               describeBound(other.Bound()) + " one");
      return;
    }
    mine = std::move(*combined);
  } catch (...) {
    failFromException(st);
  }
}

void mergeStateInto(QuantileState* s, QuantileState* other, Status* st) noexcept {
  try {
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

// A state in `mem` (palloc'ed in `cxt`) holding the stream a stored value
// decodes to; NULL with *st set when it does not decode.
QuantileState* stateFromStored(void* mem, MemoryContext cxt, std::string_view bytes,
                               Status* st) noexcept {
  try {
    std::optional<quantile::Stream> d = decodeStored(bytes, st);
    if (!d) return nullptr;
    return constructState(
        mem, cxt, Builder::kMerge, [&] { return std::move(*d); }, st);
  } catch (...) {
    failFromException(st);
    return nullptr;
  }
}

// The serialized form of a partial state, between a parallel worker and the
// leader: a tag byte, then for the builders that answer at points (the
// quantiles of approx_quantile(s), the values of approx_rank and approx_cdf)
// those points (u32 count, f64 each, little-endian), then
// quantile::Serialize's bytes.
constexpr char kTagStream = 'S';
constexpr char kTagWithQuantiles = 'Q';
constexpr char kTagWithValues = 'V';

void putU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) *out += char((v >> (8 * i)) & 0xff);
}
uint64_t getU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
  return v;
}

bytea* serializeState(QuantileState* s, Status* st) noexcept {
  try {
    std::string out;
    if (s->pointKind != Points::kNone) {
      out += s->pointKind == Points::kQuantiles ? kTagWithQuantiles : kTagWithValues;
      uint32_t n = uint32_t(s->npoints);
      for (int i = 0; i < 4; ++i) out += char((n >> (8 * i)) & 0xff);
      for (int i = 0; i < s->npoints; ++i) putU64(&out, std::bit_cast<uint64_t>(s->points[i]));
    } else {
      out += kTagStream;
    }
    out += quantile::Serialize(streamOf(s));
    return makeVarlena(out, st);
  } catch (...) {
    failFromException(st);
    return nullptr;
  }
}

// Restores a partial state into `mem` (palloc'ed in `cxt`, with room for
// the quantiles after the QuantileState), registering its destructor on `cxt`.
// The bytes come from serializeState, but are checked all the same.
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
        const bool ok = kind == Points::kQuantiles ? p >= 0 && p <= 1 : !std::isnan(p);
        if (!ok) {
          fail(st, ERRCODE_DATA_CORRUPTED, "invalid partial quantile state: bad point");
          return nullptr;
        }
        points[i] = p;
      }
    }
    std::string why;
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

// Moves the stream of `from` into a new state in `mem` (in `cxt`).
QuantileState* adoptState(void* mem, MemoryContext cxt, QuantileState* from, Status* st) noexcept {
  return constructState(
      mem, cxt, Builder::kCombined, [&] { return std::move(streamOf(from)); }, st);
}

bytea* finalSerialize(QuantileState* s, Status* st) noexcept {
  try {
    return makeVarlena(quantile::Serialize(streamOf(s)), st);
  } catch (...) {
    failFromException(st);
    return nullptr;
  }
}

// The answer for each of `qs` (each in [0, 1]) into `out` (nq estimates):
// every SQL function that answers a quantile answers this way. It is the
// nearest-rank q-quantile, the value of rank max(1, ceil(q * n)) among the n
// values (as percentile_disc answers), exact while the stream holds every
// value, with the ranks it is guaranteed to stand at (Stream::QueryWithRanks).
// False when the stream holds nothing (quantile_count 0): the answer is then
// NULL.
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

// The estimated fraction of the values at or below each of `vs` into `out`:
// every SQL function that answers a rank as a fraction answers this way
// (Stream::Rank, the estimated count over the count; `counts` gives
// Stream::CountAtOrBelow, the estimated number of values). False when the
// stream holds nothing.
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
    return ranksMany(streamOf(s), vs, n, false, out, st);
  } catch (...) {
    failFromException(st);
    return false;
  }
}

// ---- Queries of stored values -------------------------------------------------

// Decodes `bytes` and answers for each of `qs` into `out`; false when the
// summary holds nothing or *st is set.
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
    return ranksMany(*s, &v, 1, count, out, st);
  } catch (...) {
    failFromException(st);
    return false;
  }
}

int64_t countStored(std::string_view bytes, Status* st) noexcept {
  try {
    std::optional<quantile::Stream> s = decodeStored(bytes, st);
    return s ? s->Count() : 0;
  } catch (...) {
    failFromException(st);
    return 0;
  }
}

struct Description {
  char* kind = nullptr;   // palloc'ed
  char* bound = nullptr;  // palloc'ed
  int64_t count = 0;
  int64_t entries = 0;
  int64_t pending = 0;
};

// What a stored summary is: its kind, bound, count, entries and pending
// values, read from the decoded stream (nothing but the decoder reads the
// bytes).
void describeStored(std::string_view bytes, Description* d, Status* st) noexcept {
  try {
    std::optional<quantile::Stream> s = decodeStored(bytes, st);
    if (!s) return;
    const quantile::BoundParameters b = s->Bound();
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

// ---- Argument checks (entry points; these may raise) -----------------------

double checkedQuantile(double q, const char* what) {
  if (std::isnan(q) || q < 0 || q > 1)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("%s must be between 0 and 1, not %g", what, q)));
  return q;
}

void checkQuantiles(const double* qs, int n, const char* what) {
  for (int i = 0; i < n; ++i) {
    if (size_t(i) % kInterruptEvery == 0) CHECK_FOR_INTERRUPTS();
    checkedQuantile(qs[i], what);
  }
}

double checkedEpsilon(double eps) {
  if (!std::isfinite(eps) || eps < 0)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("epsilon must be a finite number at least 0, not %g", eps)));
  return eps;
}

// The values v of approx_rank and approx_cdf: any double but NaN, which has
// no rank.
void checkRankValues(const double* vs, int n, const char* fn) {
  for (int i = 0; i < n; ++i) {
    if (size_t(i) % kInterruptEvery == 0) CHECK_FOR_INTERRUPTS();
    if (std::isnan(vs[i]))
      ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                      errmsg("%s: v must not be NaN (it has no rank)", fn)));
  }
}

// The doubles of a one-dimensional float8[] without NULLs; *n their count.
const double* float8Elements(ArrayType* a, const char* what, int* n) {
  if (ARR_ELEMTYPE(a) != FLOAT8OID)
    ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH), errmsg("%s must be a float8[]", what)));
  if (ARR_NDIM(a) > 1)
    ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                    errmsg("%s must be a one-dimensional array", what)));
  if (ARR_HASNULL(a) && array_contains_nulls(a))
    ereport(ERROR,
            (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("%s must not contain NULLs", what)));
  *n = ARR_NDIM(a) == 0 ? 0 : ARR_DIMS(a)[0];
  return reinterpret_cast<const double*>(ARR_DATA_PTR(a));
}

// The q argument `index` of a query of a stored summary: not NULL, in [0, 1].
double queryQuantileArg(FunctionCallInfo fcinfo, int index) {
  if (PG_ARGISNULL(index))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("q must not be NULL")));
  return checkedQuantile(PG_GETARG_FLOAT8(index), "q");
}

// The values of n answers as a float8[], in their order.
ArrayType* valuesArray(const quantile::Estimate* answers, int n) {
  Datum* elems = static_cast<Datum*>(palloc(sizeof(Datum) * std::max(n, 1)));
  for (int i = 0; i < n; ++i) elems[i] = Float8GetDatum(answers[i].Value);
  return construct_array(elems, n, FLOAT8OID, sizeof(double), FLOAT8PASSBYVAL, TYPALIGN_DOUBLE);
}

ArrayType* doublesArray(const double* v, int n) {
  Datum* elems = static_cast<Datum*>(palloc(sizeof(Datum) * std::max(n, 1)));
  for (int i = 0; i < n; ++i) elems[i] = Float8GetDatum(v[i]);
  return construct_array(elems, n, FLOAT8OID, sizeof(double), FLOAT8PASSBYVAL, TYPALIGN_DOUBLE);
}

// Answers each of `qs` from the state's stream into `out`, kInterruptEvery
// at a time, so that a long list can be cancelled; false when the stream
// holds nothing.
bool answerAll(QuantileState* s, const double* qs, int nq, quantile::Estimate* out) {
  int i = 0;
  do {
    CHECK_FOR_INTERRUPTS();
    const int n = std::min(nq - i, int(kInterruptEvery));
    Status st;
    const bool some = answerState(s, qs + i, n, out + i, &st);
    raiseIfFailed(st);
    if (!some) return false;
    i += n;
  } while (i < nq);
  return true;
}

bool ranksAll(QuantileState* s, const double* vs, int n, double* out) {
  int i = 0;
  do {
    CHECK_FOR_INTERRUPTS();
    const int k = std::min(n - i, int(kInterruptEvery));
    Status st;
    const bool some = ranksState(s, vs + i, k, out + i, &st);
    raiseIfFailed(st);
    if (!some) return false;
    i += k;
  } while (i < n);
  return true;
}

MemoryContext aggContext(FunctionCallInfo fcinfo, const char* fn) {
  MemoryContext cxt;
  if (!AggCheckCallContext(fcinfo, &cxt))
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("%s called in a non-aggregate context", fn)));
  return cxt;
}

// Whether the aggregate's argument `index` (0-based, as in the SQL call) is
// the same on every row: a constant or a query parameter. The transition
// function's own argument expressions cannot tell (the executor passes them
// as internal parameters), so this reads the Aggref; NULL (a window
// aggregate) answers false, and the argument is then checked on every row.
bool aggArgStable(FunctionCallInfo fcinfo, int index) {
  Aggref* ref = AggGetAggref(fcinfo);
  if (ref == nullptr || index >= list_length(ref->args)) return false;
  auto* te = static_cast<TargetEntry*>(list_nth(ref->args, index));
  Node* e = reinterpret_cast<Node*>(te->expr);
  return IsA(e, Const) || (IsA(e, Param) && reinterpret_cast<Param*>(e)->paramkind == PARAM_EXTERN);
}

double* copyDoubles(MemoryContext cxt, const double* v, int n) {
  auto* out = static_cast<double*>(MemoryContextAlloc(cxt, sizeof(double) * std::max(n, 1)));
  if (n > 0) std::memcpy(out, v, sizeof(double) * n);
  return out;
}

bool sameDoubles(const double* a, const double* b, int n) {
  for (int i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// ---- Transition functions ------------------------------------------------------
//
// A transition function's first call in a group checks the parameters,
// builds the state and notes whether the parameters can change between rows
// (argsStable). Every later row of a group whose parameters are constants or
// query parameters takes addRow alone: the value joins the state's batch,
// with no argument check, no context lookup and no call into the library;
// a full batch goes to the stream in one InsertMany. Other rows check their
// parameters against the first row's, then take addRow too.

// The transition state argument; NULL before a group's first row. A non-NULL
// internal argument comes only from the executor (no SQL expression makes
// one), so it is a state built by these functions.
QuantileState* stateArg(FunctionCallInfo fcinfo) {
  return PG_ARGISNULL(0) ? nullptr : reinterpret_cast<QuantileState*>(PG_GETARG_POINTER(0));
}

void insertBatchOrRaise(QuantileState* s) {
  Status st;
  insertBatch(s, &st);
  raiseIfFailed(st);
}

// The per-row step of every transition function that takes values: a NULL
// value is skipped; any other joins the batch (NaN too: InsertMany ignores it,
// as Insert does).
inline Datum addRow(FunctionCallInfo fcinfo, QuantileState* s) {
  if (!PG_ARGISNULL(1)) {
    s->batch[s->batched++] = PG_GETARG_FLOAT8(1);
    if (s->batched == kBatch) [[unlikely]]
      insertBatchOrRaise(s);
  }
  PG_RETURN_POINTER(s);
}

QuantileState* newState(MemoryContext cxt, Builder b, double epsilon,
                        const std::map<double, double>* targets) {
  void* mem = allocState(cxt, false);
  Status st;
  QuantileState* s = constructState(
      mem, cxt, b,
      [&] {
        switch (b) {
          case Builder::kLowBiased:
            return quantile::NewLowBiased(epsilon);
          case Builder::kHighBiased:
            return quantile::NewHighBiased(epsilon);
          default:
            return quantile::NewTargeted(*targets);
        }
      },
      &st);
  raiseIfFailed(st);
  return s;
}

// The state of a biased aggregate after this row's parameter checks.
QuantileState* biasedState(FunctionCallInfo fcinfo, Builder b, const char* fn) {
  if (PG_ARGISNULL(2))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("epsilon must not be NULL")));
  double eps = PG_GETARG_FLOAT8(2);
  if (QuantileState* s = stateArg(fcinfo)) {
    if (!(s->epsilon == eps))
      ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                      errmsg("epsilon must be the same for every row of a group (%g, then %g)",
                             s->epsilon, eps)));
    return s;
  }
  MemoryContext cxt = aggContext(fcinfo, fn);
  checkedEpsilon(eps);
  QuantileState* s = newState(cxt, b, eps, nullptr);
  s->epsilon = eps;
  s->argsStable = aggArgStable(fcinfo, 1);
  return s;
}

Datum biasedTrans(FunctionCallInfo fcinfo, Builder b, const char* fn) {
  if (PG_ARGISNULL(1) && PG_ARGISNULL(0)) {
    // A NULL value is skipped; the parameters are still checked.
    aggContext(fcinfo, fn);
    if (PG_ARGISNULL(2))
      ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("epsilon must not be NULL")));
    checkedEpsilon(PG_GETARG_FLOAT8(2));
    PG_RETURN_NULL();
  }
  return addRow(fcinfo, biasedState(fcinfo, b, fn));
}

// The targets of quantile_targeted_agg: at least one, each quantile strictly
// between 0 and 1 (a target at 0 or 1 bounds no rank, and one outside [0, 1]
// or NaN names none: the library would drop them), each error finite and at
// least 0, no quantile twice.
void checkTargets(const double* qs, const double* errs, int n) {
  if (n == 0)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("quantiles must list at least one quantile")));
  for (int i = 0; i < n; ++i) {
    if (size_t(i) % kInterruptEvery == 0) CHECK_FOR_INTERRUPTS();
    if (!(qs[i] > 0 && qs[i] < 1))
      ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                      errmsg("each quantile must be strictly between 0 and 1, not %g", qs[i]),
                      errdetail("A target at quantile 0 or 1 bounds no rank.")));
    if (!std::isfinite(errs[i]) || errs[i] < 0)
      ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                      errmsg("each error must be a finite number at least 0, not %g", errs[i])));
  }
  double* sorted = static_cast<double*>(palloc(sizeof(double) * n));
  std::memcpy(sorted, qs, sizeof(double) * n);
  std::sort(sorted, sorted + n);
  for (int i = 1; i < n; ++i)
    if (sorted[i - 1] == sorted[i])
      ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                      errmsg("quantile %g is listed twice", sorted[i])));
  pfree(sorted);
}

QuantileState* targetedState(FunctionCallInfo fcinfo) {
  const char* fn = "quantile_targeted_agg";
  if (PG_ARGISNULL(2) || PG_ARGISNULL(3))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                    errmsg("quantiles and errors must not be NULL")));
  QuantileState* s = stateArg(fcinfo);
  ArrayType* qa = PG_GETARG_ARRAYTYPE_P(2);
  ArrayType* ea = PG_GETARG_ARRAYTYPE_P(3);
  int nq, ne;
  const double* qs = float8Elements(qa, "quantiles", &nq);
  const double* es = float8Elements(ea, "errors", &ne);
  if (nq != ne)
    ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                    errmsg("quantiles and errors must have the same length (%d and %d)", nq, ne)));
  if (s != nullptr) {
    if (nq != s->npoints || !sameDoubles(qs, s->points, nq) || !sameDoubles(es, s->errors, nq))
      ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                      errmsg("quantiles and errors must be the same for every row of a group")));
    return s;
  }
  MemoryContext cxt = aggContext(fcinfo, fn);
  checkTargets(qs, es, nq);
  void* mem = allocState(cxt, false);
  Status st;
  s = constructState(
      mem, cxt, Builder::kTargeted,
      [&] {
        // Runs inside constructState's try block: the map may throw.
        std::map<double, double> t;
        for (int i = 0; i < nq; ++i) t[qs[i]] = es[i];
        return quantile::NewTargeted(t);
      },
      &st);
  raiseIfFailed(st);
  s->npoints = nq;
  s->points = copyDoubles(cxt, qs, nq);
  s->errors = copyDoubles(cxt, es, nq);
  s->argsStable = aggArgStable(fcinfo, 1) && aggArgStable(fcinfo, 2);
  return s;
}

// What approx_quantile(s), approx_rank and approx_cdf take: the name, whether
// the points come as an array, and what the points are.
struct PointAggregate {
  const char* fn;
  const char* arg;  // the points' argument, as the SQL names it
  bool many;
  Points kind;
  Builder builder;
};

constexpr PointAggregate kApproxQuantile{"approx_quantile", "q", false, Points::kQuantiles,
                                         Builder::kApproxOne};
constexpr PointAggregate kApproxQuantiles{"approx_quantiles", "q", true, Points::kQuantiles,
                                          Builder::kApproxMany};
constexpr PointAggregate kApproxRank{"approx_rank", "v", false, Points::kValues, Builder::kRankOne};
constexpr PointAggregate kApproxCdf{"approx_cdf", "v", true, Points::kValues, Builder::kRankMany};

// This row's points (the aggregate's second argument), checked for NULL;
// `one` holds a single point.
const double* rowPoints(FunctionCallInfo fcinfo, const PointAggregate& a, double* one, int* n) {
  if (PG_ARGISNULL(2))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                    errmsg("%s: %s must not be NULL", a.fn, a.arg)));
  if (a.many) return float8Elements(PG_GETARG_ARRAYTYPE_P(2), a.arg, n);
  *one = PG_GETARG_FLOAT8(2);
  *n = 1;
  return one;
}

void checkPoints(const PointAggregate& a, const double* ps, int n) {
  if (n == 0)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("%s: %s must list at least one %s", a.fn, a.arg,
                           a.kind == Points::kQuantiles ? "quantile" : "value")));
  if (a.kind == Points::kQuantiles)
    checkQuantiles(ps, n, a.arg);
  else
    checkRankValues(ps, n, a.fn);
}

// The state of a points aggregate after this row's checks of its points.
QuantileState* pointState(FunctionCallInfo fcinfo, const PointAggregate& a) {
  double one;
  int n;
  const double* ps = rowPoints(fcinfo, a, &one, &n);
  if (QuantileState* s = stateArg(fcinfo)) {
    if (n != s->npoints || !sameDoubles(ps, s->points, n))
      ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                      errmsg("%s: %s must be the same for every row of a group", a.fn, a.arg)));
    return s;
  }
  MemoryContext cxt = aggContext(fcinfo, a.fn);
  checkPoints(a, ps, n);
  void* mem = allocState(cxt, false);
  Status st;
  QuantileState* s = constructState(
      mem, cxt, a.builder,
      [&] {
        if (a.kind == Points::kQuantiles) return quantile::NewTargeted(defaultTargets(ps, n));
        return quantile::NewTargeted({{0.5, kRankTargetError}});
      },
      &st);
  raiseIfFailed(st);
  s->pointKind = a.kind;
  s->npoints = n;
  s->points = copyDoubles(cxt, ps, n);
  s->argsStable = aggArgStable(fcinfo, 1);
  return s;
}

Datum pointTrans(FunctionCallInfo fcinfo, const PointAggregate& a) {
  if (PG_ARGISNULL(1) && PG_ARGISNULL(0)) {
    // A NULL value is skipped; NULL or bad points are still an error.
    aggContext(fcinfo, a.fn);
    double one;
    int n;
    const double* ps = rowPoints(fcinfo, a, &one, &n);
    if (!a.many) checkPoints(a, ps, n);
    PG_RETURN_NULL();
  }
  return addRow(fcinfo, pointState(fcinfo, a));
}

// The transition functions' entry: addRow alone for a group whose state
// exists and whose parameters cannot change between rows; `slow` otherwise.
template <typename Slow>
inline Datum transRow(FunctionCallInfo fcinfo, Slow slow) {
  QuantileState* s = stateArg(fcinfo);
  if (s != nullptr && s->argsStable) [[likely]]
    return addRow(fcinfo, s);
  return slow();
}

// The state of a finished group, batch and all; NULL for a group of no rows.
QuantileState* finalState(FunctionCallInfo fcinfo, const char* fn) {
  aggContext(fcinfo, fn);
  return stateArg(fcinfo);
}

// The decoded stream of a stored value, in a state in CurrentMemoryContext
// (its destructor registered there), for the queries that answer many
// points in chunks; releaseStream frees it when done.
QuantileState* storedState(const bytea* v) {
  void* mem = allocState(CurrentMemoryContext, false);
  Status st;
  QuantileState* s = stateFromStored(mem, CurrentMemoryContext, varlenaBytes(v), &st);
  raiseIfFailed(st);
  return s;
}

}  // namespace

// ---- SQL-callable functions ------------------------------------------------------

extern "C" {

PG_FUNCTION_INFO_V1(quantile_stream_in);
PG_FUNCTION_INFO_V1(quantile_stream_out);
PG_FUNCTION_INFO_V1(quantile_stream_recv);
PG_FUNCTION_INFO_V1(quantile_stream_send);
PG_FUNCTION_INFO_V1(quantile_stream_from_bytea);
PG_FUNCTION_INFO_V1(quantile_low_biased_trans);
PG_FUNCTION_INFO_V1(quantile_high_biased_trans);
PG_FUNCTION_INFO_V1(quantile_targeted_trans);
PG_FUNCTION_INFO_V1(quantile_approx_trans);
PG_FUNCTION_INFO_V1(quantile_approx_many_trans);
PG_FUNCTION_INFO_V1(quantile_rank_trans);
PG_FUNCTION_INFO_V1(quantile_rank_many_trans);
PG_FUNCTION_INFO_V1(quantile_merge_trans);
PG_FUNCTION_INFO_V1(quantile_state_combine);
PG_FUNCTION_INFO_V1(quantile_state_serialize);
PG_FUNCTION_INFO_V1(quantile_state_deserialize);
PG_FUNCTION_INFO_V1(quantile_state_final);
PG_FUNCTION_INFO_V1(quantile_approx_final);
PG_FUNCTION_INFO_V1(quantile_approx_many_final);
PG_FUNCTION_INFO_V1(quantile_rank_final);
PG_FUNCTION_INFO_V1(quantile_rank_many_final);
PG_FUNCTION_INFO_V1(quantile_query);
PG_FUNCTION_INFO_V1(quantile_query_many);
PG_FUNCTION_INFO_V1(quantile_ranks);
PG_FUNCTION_INFO_V1(quantile_count);
PG_FUNCTION_INFO_V1(quantile_rank);
PG_FUNCTION_INFO_V1(quantile_rank_count);
PG_FUNCTION_INFO_V1(quantile_describe);

Datum quantile_stream_in(PG_FUNCTION_ARGS) {
  bytea* out = decodeText(PG_GETARG_CSTRING(0));
  Status st;
  checkDecodes(varlenaBytes(out), ERRCODE_INVALID_TEXT_REPRESENTATION, &st);
  raiseIfFailed(st);
  PG_RETURN_BYTEA_P(out);
}

Datum quantile_stream_out(PG_FUNCTION_ARGS) {
  bytea* v = PG_GETARG_BYTEA_PP(0);
  PG_RETURN_CSTRING(encodeText(varlenaBytes(v)));
}

Datum quantile_stream_recv(PG_FUNCTION_ARGS) {
  StringInfo buf = reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
  std::string_view bytes(buf->data + buf->cursor, size_t(buf->len - buf->cursor));
  bytea* out = checkedBinary(bytes);
  buf->cursor = buf->len;
  PG_RETURN_BYTEA_P(out);
}

Datum quantile_stream_send(PG_FUNCTION_ARGS) {
  bytea* v = PG_GETARG_BYTEA_PP(0);
  StringInfoData buf;
  pq_begintypsend(&buf);
  pq_sendbytes(&buf, VARDATA_ANY(v), int(VARSIZE_ANY_EXHDR(v)));
  PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum quantile_stream_from_bytea(PG_FUNCTION_ARGS) {
  bytea* v = PG_GETARG_BYTEA_PP(0);
  PG_RETURN_BYTEA_P(checkedBinary(varlenaBytes(v)));
}

Datum quantile_low_biased_trans(PG_FUNCTION_ARGS) {
  return transRow(
      fcinfo, [&] { return biasedTrans(fcinfo, Builder::kLowBiased, "quantile_low_biased_agg"); });
}

Datum quantile_high_biased_trans(PG_FUNCTION_ARGS) {
  return transRow(fcinfo, [&] {
    return biasedTrans(fcinfo, Builder::kHighBiased, "quantile_high_biased_agg");
  });
}

Datum quantile_targeted_trans(PG_FUNCTION_ARGS) {
  return transRow(fcinfo, [&]() -> Datum {
    if (PG_ARGISNULL(1) && PG_ARGISNULL(0)) {
      aggContext(fcinfo, "quantile_targeted_agg");
      PG_RETURN_NULL();
    }
    return addRow(fcinfo, targetedState(fcinfo));
  });
}

Datum quantile_approx_trans(PG_FUNCTION_ARGS) {
  return transRow(fcinfo, [&] { return pointTrans(fcinfo, kApproxQuantile); });
}

Datum quantile_approx_many_trans(PG_FUNCTION_ARGS) {
  return transRow(fcinfo, [&] { return pointTrans(fcinfo, kApproxQuantiles); });
}

Datum quantile_rank_trans(PG_FUNCTION_ARGS) {
  return transRow(fcinfo, [&] { return pointTrans(fcinfo, kApproxRank); });
}

Datum quantile_rank_many_trans(PG_FUNCTION_ARGS) {
  return transRow(fcinfo, [&] { return pointTrans(fcinfo, kApproxCdf); });
}

Datum quantile_merge_trans(PG_FUNCTION_ARGS) {
  QuantileState* s = stateArg(fcinfo);
  if (PG_ARGISNULL(1)) {
    if (s == nullptr) {
      aggContext(fcinfo, "quantile_merge");
      PG_RETURN_NULL();
    }
    PG_RETURN_POINTER(s);
  }
  bytea* v = PG_GETARG_BYTEA_PP(1);
  // Decoding and combining a large value is one library call each: the
  // query can be cancelled between rows.
  CHECK_FOR_INTERRUPTS();
  Status st;
  if (s == nullptr) {
    MemoryContext cxt = aggContext(fcinfo, "quantile_merge");
    void* mem = allocState(cxt, false);
    s = stateFromStored(mem, cxt, varlenaBytes(v), &st);
  } else {
    mergeStoredInto(s, varlenaBytes(v), &st);
  }
  raiseIfFailed(st);
  PG_RETURN_POINTER(s);
}

Datum quantile_state_combine(PG_FUNCTION_ARGS) {
  MemoryContext cxt = aggContext(fcinfo, "quantile_state_combine");
  QuantileState* a = stateArg(fcinfo);
  QuantileState* b =
      PG_ARGISNULL(1) ? nullptr : reinterpret_cast<QuantileState*>(PG_GETARG_POINTER(1));
  if (b == nullptr) {
    if (a == nullptr) PG_RETURN_NULL();
    PG_RETURN_POINTER(a);
  }
  CHECK_FOR_INTERRUPTS();
  Status st;
  if (a == nullptr) {
    // The first partial state: moved into the aggregate's context, since b
    // may live in a shorter-lived one.
    void* mem = allocState(cxt, false);
    double* points = b->points != nullptr ? copyDoubles(cxt, b->points, b->npoints) : nullptr;
    a = adoptState(mem, cxt, b, &st);
    raiseIfFailed(st);
    a->pointKind = b->pointKind;
    a->npoints = b->npoints;
    a->points = points;
    a->epsilon = b->epsilon;
    PG_RETURN_POINTER(a);
  }
  mergeStateInto(a, b, &st);
  raiseIfFailed(st);
  PG_RETURN_POINTER(a);
}

Datum quantile_state_serialize(PG_FUNCTION_ARGS) {
  QuantileState* s = finalState(fcinfo, "quantile_state_serialize");
  Status st;
  bytea* out = serializeState(s, &st);
  raiseIfFailed(st);
  PG_RETURN_BYTEA_P(out);
}

Datum quantile_state_deserialize(PG_FUNCTION_ARGS) {
  aggContext(fcinfo, "quantile_state_deserialize");
  bytea* v = PG_GETARG_BYTEA_PP(0);
  Status st;
  QuantileState* s = deserializeState(varlenaBytes(v), CurrentMemoryContext, &st);
  raiseIfFailed(st);
  PG_RETURN_POINTER(s);
}

// The final function of the quantile_*_agg aggregates and quantile_merge:
// the state's stream as a quantile_stream. Serialize does not change what
// the state stands for, so the aggregates may share it and run as window
// functions.
Datum quantile_state_final(PG_FUNCTION_ARGS) {
  QuantileState* s = finalState(fcinfo, "quantile_state_final");
  if (s == nullptr) PG_RETURN_NULL();
  Status st;
  bytea* out = finalSerialize(s, &st);
  raiseIfFailed(st);
  PG_RETURN_BYTEA_P(out);
}

// The final functions of approx_quantile(s), approx_rank and approx_cdf.
// Querying inserts the batch and flushes the stream's pending values into
// its summary, which leaves it standing for the same values, so later rows
// (in a window) and other final calls stay valid.
Datum quantile_approx_final(PG_FUNCTION_ARGS) {
  QuantileState* s = finalState(fcinfo, "approx_quantile");
  if (s == nullptr || s->npoints != 1) PG_RETURN_NULL();
  quantile::Estimate out;
  if (!answerAll(s, s->points, 1, &out)) PG_RETURN_NULL();
  PG_RETURN_FLOAT8(out.Value);
}

Datum quantile_approx_many_final(PG_FUNCTION_ARGS) {
  QuantileState* s = finalState(fcinfo, "approx_quantiles");
  if (s == nullptr) PG_RETURN_NULL();
  auto* out = static_cast<quantile::Estimate*>(
      palloc(sizeof(quantile::Estimate) * std::max(s->npoints, 1)));
  if (!answerAll(s, s->points, s->npoints, out)) PG_RETURN_NULL();
  PG_RETURN_ARRAYTYPE_P(valuesArray(out, s->npoints));
}

Datum quantile_rank_final(PG_FUNCTION_ARGS) {
  QuantileState* s = finalState(fcinfo, "approx_rank");
  if (s == nullptr || s->npoints != 1) PG_RETURN_NULL();
  double out;
  if (!ranksAll(s, s->points, 1, &out)) PG_RETURN_NULL();
  PG_RETURN_FLOAT8(out);
}

Datum quantile_rank_many_final(PG_FUNCTION_ARGS) {
  QuantileState* s = finalState(fcinfo, "approx_cdf");
  if (s == nullptr) PG_RETURN_NULL();
  auto* out = static_cast<double*>(palloc(sizeof(double) * std::max(s->npoints, 1)));
  if (!ranksAll(s, s->points, s->npoints, out)) PG_RETURN_NULL();
  PG_RETURN_ARRAYTYPE_P(doublesArray(out, s->npoints));
}

Datum quantile_query(PG_FUNCTION_ARGS) {
  double q = queryQuantileArg(fcinfo, 1);
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  bytea* v = PG_GETARG_BYTEA_PP(0);
  quantile::Estimate out;
  Status st;
  bool some = answerStored(varlenaBytes(v), &q, 1, &out, &st);
  raiseIfFailed(st);
  if (!some) PG_RETURN_NULL();
  PG_RETURN_FLOAT8(out.Value);
}

Datum quantile_query_many(PG_FUNCTION_ARGS) {
  if (PG_ARGISNULL(1))
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("q must not be NULL")));
  int nq;
  const double* qs = float8Elements(PG_GETARG_ARRAYTYPE_P(1), "q", &nq);
  checkQuantiles(qs, nq, "q");
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  QuantileState* s = storedState(PG_GETARG_BYTEA_PP(0));
  auto* out =
      static_cast<quantile::Estimate*>(palloc(sizeof(quantile::Estimate) * std::max(nq, 1)));
  const bool some = answerAll(s, qs, nq, out);
  releaseStream(s);
  if (!some) PG_RETURN_NULL();
  PG_RETURN_ARRAYTYPE_P(valuesArray(out, nq));
}

// The answer of quantile(s, q) with the ranks it is guaranteed to stand at,
// as a record (value, min_rank, max_rank); NULL for a NULL or empty summary.
Datum quantile_ranks(PG_FUNCTION_ARGS) {
  double q = queryQuantileArg(fcinfo, 1);
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  TupleDesc desc;
  if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("quantile_ranks must be called where a record is expected")));
  desc = BlessTupleDesc(desc);
  bytea* v = PG_GETARG_BYTEA_PP(0);
  quantile::Estimate out;
  Status st;
  bool some = answerStored(varlenaBytes(v), &q, 1, &out, &st);
  raiseIfFailed(st);
  if (!some) PG_RETURN_NULL();
  Datum values[3] = {Float8GetDatum(out.Value), Int64GetDatum(out.MinRank),
                     Int64GetDatum(out.MaxRank)};
  bool nulls[3] = {false, false, false};
  PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(desc, values, nulls)));
}

Datum quantile_count(PG_FUNCTION_ARGS) {
  bytea* v = PG_GETARG_BYTEA_PP(0);
  Status st;
  int64_t n = countStored(varlenaBytes(v), &st);
  raiseIfFailed(st);
  PG_RETURN_INT64(n);
}

// quantile_rank(s, v): the estimated fraction of the values at or below v;
// quantile_rank_count(s, v): the estimated number of them.
static Datum rankQuery(FunctionCallInfo fcinfo, bool count) {
  bytea* v = PG_GETARG_BYTEA_PP(0);
  double x = PG_GETARG_FLOAT8(1);
  double out;
  Status st;
  bool some = rankStored(varlenaBytes(v), x, count, &out, &st);
  raiseIfFailed(st);
  if (!some) PG_RETURN_NULL();
  PG_RETURN_FLOAT8(out);
}

Datum quantile_rank(PG_FUNCTION_ARGS) { return rankQuery(fcinfo, false); }

Datum quantile_rank_count(PG_FUNCTION_ARGS) { return rankQuery(fcinfo, true); }

Datum quantile_describe(PG_FUNCTION_ARGS) {
  bytea* v = PG_GETARG_BYTEA_PP(0);
  TupleDesc desc;
  if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("quantile_describe must be called where a record is expected")));
  desc = BlessTupleDesc(desc);
  Description d;
  Status st;
  describeStored(varlenaBytes(v), &d, &st);
  raiseIfFailed(st);
  Datum values[6];
  bool nulls[6] = {false, false, false, false, false, false};
  values[0] = CStringGetTextDatum(d.kind);
  values[1] = CStringGetTextDatum(d.bound);
  values[2] = Int64GetDatum(d.count);
  values[3] = Int64GetDatum(d.entries);
  values[4] = Int64GetDatum(d.pending);
  values[5] = Int64GetDatum(int64_t(VARSIZE_ANY_EXHDR(v)));
  PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(desc, values, nulls)));
}

}  // extern "C"
