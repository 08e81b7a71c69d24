// The PostgreSQL side of the `quantile` extension (the C++ side that talks to
// the library is pg_glue.{h,cc}): the type quantile_stream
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

#include "pg_glue.h"

extern "C" {
PG_MODULE_MAGIC;
}

using namespace quantile_pg;

namespace {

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

// Runs work(from, count, &status) over [0, n) kInterruptEvery items at a
// time, so that a long list can be cancelled, raising a piece's failure;
// false as soon as a piece finds the stream empty. `work` is a worker: it
// must not raise.
template <typename Work>
bool inPieces(int n, Work work) {
  int i = 0;
  do {
    CHECK_FOR_INTERRUPTS();
    const int k = std::min(n - i, int(kInterruptEvery));
    Status st;
    const bool some = work(i, k, &st);
    raiseIfFailed(st);
    if (!some) return false;
    i += k;
  } while (i < n);
  return true;
}

// Answers each of `qs` from the state's stream into `out`; false when the
// stream holds nothing.
bool answerAll(QuantileState* s, const double* qs, int nq, quantile::Estimate* out) {
  return inPieces(nq, [&](int from, int k, Status* st) {
    return answerState(s, qs + from, k, out + from, st);
  });
}

// The rank of each of `vs` into `out`; false when the stream holds nothing.
bool ranksAll(QuantileState* s, const double* vs, int n, double* out) {
  return inPieces(
      n, [&](int from, int k, Status* st) { return ranksState(s, vs + from, k, out + from, st); });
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
            return quantile::NewLowBiased(epsilon, kSummaryOptions);
          case Builder::kHighBiased:
            return quantile::NewHighBiased(epsilon, kSummaryOptions);
          default:
            return quantile::NewTargeted(*targets, kSummaryOptions);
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
        return quantile::NewTargeted(t, kSummaryOptions);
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
        if (a.kind == Points::kQuantiles)
          return quantile::NewTargeted(
              quantile::DefaultTargets(std::span<const double>(ps, size_t(n))), kStreamOptions);
        return quantile::NewTargeted({{0.5, kRankTargetError}}, kStreamOptions);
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
// the state's stream as a quantile_stream, its pending values first merged
// into its summary (flushedStreamOf). Neither changes what the state stands
// for, so the aggregates may share it and run as window functions.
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
