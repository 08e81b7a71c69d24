// The extension's C++ side: how a worker reports failure to its entry point,
// the text and binary forms of a stored summary, the aggregate state and the
// queries of stored values. Everything here talks to the library and reports
// failure in a Status, never by raising; the entry points (pg_quantile.cc)
// check arguments, raise and return Datums.

#ifndef QUANTILE_POSTGRES_PG_GLUE_H_
#define QUANTILE_POSTGRES_PG_GLUE_H_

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
}
#pragma GCC diagnostic pop

namespace quantile_pg {

// ---- Status: how a worker reports failure to its entry point ---------------

// Cheap to make: the message is written only on failure, so a Status costs
// two stores on the paths that succeed.
struct Status {
  bool ok = true;
  int sqlstate = 0;
  char message[1024];
};

void fail(Status* st, int sqlstate, std::string_view message) noexcept;

// Turns whatever a worker's try block caught into a Status.
void failFromException(Status* st) noexcept;

// Raises the worker's failure as an ERROR. Called by entry points only, with
// no C++ object alive in their frame.
void raiseIfFailed(const Status& st);

// palloc that returns NULL instead of raising; for workers.
void* allocNoRaise(size_t size) noexcept;

// A varlena of the given bytes in CurrentMemoryContext, or NULL with *st set.
bytea* makeVarlena(std::string_view bytes, Status* st) noexcept;

std::string_view varlenaBytes(const struct varlena* v);

// ---- Describing a bound: "low_biased(0.01)", "targeted({0.5: 0.01})" --------

// A bound as every message and quantile_describe show it: the library's one
// text form (low_biased(0.01), targeted({0.5: 0.05})).
inline std::string describeBound(const quantile::BoundParameters& b) {
  return quantile::ToString(b);
}

// The kind's name in that form: what precedes the parenthesis.
std::string kindName(const quantile::BoundParameters& b);

// ---- Decoding stored values -------------------------------------------------

// The stream a quantile_stream value holds, or nullopt with *st set to the
// decoder's reason. Every value is checked each time it is read, so a value
// that did not come through the type's input functions (a corrupted page, a
// binary copy from elsewhere) gives an ERROR, never a crash.
std::optional<quantile::Stream> decodeStored(std::string_view bytes, Status* st);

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

int base64Digit(char c);

[[noreturn]] void raiseBadText(const char* detail, size_t offset);

// The bytes of a text form as a new varlena: strict base64 after the prefix,
// in groups of four, '=' only as the padding of the last group, and the
// unused bits of a padded group zero, so that each byte string has exactly
// one text form. Raises naming the offending character's offset in the
// whole text. The bytes are not yet checked as a summary.
bytea* decodeText(const char* text);

// The text form of `bytes` as a palloc'ed C string. Raises when it would not
// fit in a value.
char* encodeText(std::string_view bytes);

// Whether `bytes` decode as a summary; if not, *st names the decoder's
// reason under `sqlstate`. For every input of the type (text, binary, cast).
bool checkDecodes(std::string_view bytes, int sqlstate, Status* st) noexcept;

// A copy of `bytes` as a varlena, checked as a summary: the binary input and
// the bytea cast. Raises naming the decoder's reason.
bytea* checkedBinary(std::string_view bytes);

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

// The options of every stream the extension builds (the aggregates' states,
// and so the partial states of parallel plans and the quantile_stream values
// the aggregates return): a growing batch, so that a value costs about the
// same whatever the bound's accuracy. A stream decoded from stored or partial
// bytes keeps the options its bytes carry (a value of format version 1 stays
// a fixed-batch stream), and a merge takes the options of the state it merges
// into; streams of one bound merge whatever their options.
constexpr quantile::StreamOptions kStreamOptions{quantile::Batch::kGrowing};

// The options of the summaries the summary aggregates build
// (quantile_low_biased_agg, quantile_high_biased_agg, quantile_targeted_agg):
// kStreamOptions with the library's rollup headroom, since a stored summary
// is made to be merged again (quantile_merge, rollups of rollups). With every
// merge under the rollup size limit (mergeInto), trees and chains of merges
// of any depth stay within the promise in bounded size. The aggregates that
// answer at once (approx_quantile and the others) need no headroom: their
// partial states are merged once, into the leader's.
constexpr quantile::StreamOptions kSummaryOptions{quantile::Batch::kGrowing,
                                                  quantile::kRollupHeadroom};

// The default bound of approx_quantile(s) is the library's default rule
// (quantile::DefaultTargets, quantile/bound.h): a targeted stream with a
// target at each requested q and error quantile::DefaultError(q) =
// max(min(q, 1 - q), 0.0002) / 500, the rank error, as a fraction of the
// count, that its answer at q is within. Combining the partial states of a
// parallel plan (mergeInto) keeps that bound. q = 0 and q = 1 bound nothing
// as targets, so theirs sit 0.0002 in from that end (the maximum is kept
// exactly in any case).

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

// Memory for a QuantileState in `cxt`, aligned as the state requires
// (alignof, which may exceed palloc's MAXALIGN). Raises on
// out-of-memory unless `noRaise`, when it returns NULL instead.
void* allocState(MemoryContext cxt, bool noRaise);

inline void destroyState(void* arg) { static_cast<QuantileState*>(arg)->~QuantileState(); }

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
quantile::Stream& streamOf(QuantileState* s);

// streamOf(s), and for a growing stream past its first flush its pending
// values merged into its summary: what a stored value and a partial state
// hold. A growing stream's batch grows with its summary (about 1/1.6 of the
// entries, 8 bytes each against about 10.5 an entry), so its pending values
// would be most of the bytes; merging them leaves the stream standing for the
// same values within the same bound (a partial state's would be merged by the
// leader's Combine: they are merged in the worker, in parallel, and not sent).
// A fixed-batch stream (a stored value of format version 1 that a merge
// starts from) keeps its pending values and so every byte it had; a stream
// that never flushed keeps its values, which answer exactly. May throw;
// workers only.
quantile::Stream& flushedStreamOf(QuantileState* s);

void insertBatch(QuantileState* s, Status* st) noexcept;

// Frees what the stream of a state holds now, ahead of its context's reset
// (which still runs the destructor, then on an empty stream).
void releaseStream(QuantileState* s) noexcept;

// Makes `s` stand for everything it and `other` hold. Every merge of two
// summaries in the extension comes here (the combine function of parallel
// aggregation, quantile_merge): quantile::Combine under the library's rollup
// size limit (kRollupSizeLimit), which with the summaries' headroom
// (kSummaryOptions) keeps the promise over chains and trees of merges of any
// depth in bounded size, and the answers' rank intervals true.
// Refuses a different bound, naming both, and leaves `s` as it was then (and
// on any failure). `other` has its pending values flushed, which changes none
// of its answers.
void mergeInto(QuantileState* s, quantile::Stream& other, Status* st) noexcept;

void mergeStateInto(QuantileState* s, QuantileState* other, Status* st) noexcept;

void mergeStoredInto(QuantileState* s, std::string_view bytes, Status* st) noexcept;

// A state in `mem` (palloc'ed in `cxt`) holding the stream a stored value
// decodes to; NULL with *st set when it does not decode.
QuantileState* stateFromStored(void* mem, MemoryContext cxt, std::string_view bytes,
                               Status* st) noexcept;

// The serialized form of a partial state, between a parallel worker and the
// leader: a tag byte, then for the builders that answer at points (the
// quantiles of approx_quantile(s), the values of approx_rank and approx_cdf)
// those points (u32 count, f64 each, little-endian), then
// quantile::Serialize's bytes.
constexpr char kTagStream = 'S';
constexpr char kTagWithQuantiles = 'Q';
constexpr char kTagWithValues = 'V';

void putU64(std::string* out, uint64_t v);
uint64_t getU64(const char* p);

bytea* serializeState(QuantileState* s, Status* st) noexcept;

// Restores a partial state into `mem` (palloc'ed in `cxt`, with room for
// the quantiles after the QuantileState), registering its destructor on `cxt`.
// The bytes come from serializeState, but are checked all the same.
QuantileState* deserializeState(std::string_view in, MemoryContext cxt, Status* st) noexcept;

// Moves the stream of `from` into a new state in `mem` (in `cxt`).
QuantileState* adoptState(void* mem, MemoryContext cxt, QuantileState* from, Status* st) noexcept;

bytea* finalSerialize(QuantileState* s, Status* st) noexcept;

// The answer for each of `qs` (each in [0, 1]) into `out` (nq estimates):
// every SQL function that answers a quantile answers this way. It is the
// nearest-rank q-quantile, the value of rank max(1, ceil(q * n)) among the n
// values (as percentile_disc answers), exact while the stream holds every
// value, with the ranks it is guaranteed to stand at (Stream::QueryWithRanks).
// False when the stream holds nothing (quantile_count 0): the answer is then
// NULL.
bool answerMany(quantile::Stream& s, const double* qs, int nq, quantile::Estimate* out,
                Status* st) noexcept;

bool answerState(QuantileState* s, const double* qs, int nq, quantile::Estimate* out,
                 Status* st) noexcept;

// The estimated fraction of the values at or below each of `vs` into `out`:
// every SQL function that answers a rank as a fraction answers this way
// (Stream::Rank, the estimated count over the count; `counts` gives
// Stream::CountAtOrBelow, the estimated number of values). False when the
// stream holds nothing.
bool ranksMany(quantile::Stream& s, const double* vs, int n, bool counts, double* out,
               Status* st) noexcept;

bool ranksState(QuantileState* s, const double* vs, int n, double* out, Status* st) noexcept;

// ---- Queries of stored values -------------------------------------------------

// Decodes `bytes` and answers for each of `qs` into `out`; false when the
// summary holds nothing or *st is set.
bool answerStored(std::string_view bytes, const double* qs, int nq, quantile::Estimate* out,
                  Status* st) noexcept;

bool rankStored(std::string_view bytes, double v, bool count, double* out, Status* st) noexcept;

int64_t countStored(std::string_view bytes, Status* st) noexcept;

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
void describeStored(std::string_view bytes, Description* d, Status* st) noexcept;

}  // namespace quantile_pg

#endif  // QUANTILE_POSTGRES_PG_GLUE_H_
