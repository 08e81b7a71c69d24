#include "quantile/internal/stream_state.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "quantile/internal/bound_kinds.h"

namespace quantile::internal {

// The one place that reads and writes a stream's private state as a whole.
struct StateAccess {
  static StreamStateView viewState(const Stream& s) {
    const auto& summary = s.summary_.state_;
    StreamStateView view;
    view.bound = s.Bound();
    view.total = summary.total;
    if (s.summary_.packed()) {
      view.unpacked = s.summary_.samples();
      view.entries = view.unpacked;
    } else {
      view.entries = summary.entries;
    }
    view.wholeWidths = summary.wholeWidths;
    view.compressed = summary.compressed;
    view.cleanPrefix = summary.cleanPrefix;
    view.pending = s.buffer_.view();
    view.pendingSorted = s.sorted_;
    view.options = s.Options();
    return view;
  }

  static SettledEntries settleEntries(Stream& s) {
    if (s.flushed()) {
      s.summary_.unpack();
      s.flush();
      return {s.summary_.entries(), {}, s.summary_.exactWidths()};
    }
    s.maybeSort();
    return {{}, s.buffer_.view(), true};
  }

  static const ErrorBound& errorBound(const Stream& s) { return s.summary_.bound(); }

  static void foldWidened(Stream& s, double scale) {
    s.flush();
    s.summary_.foldWidened(scale);
    s.updateBatch();
  }

  static StreamState exportState(const Stream& s) {
    const StreamStateView view = viewState(s);
    StreamState state;
    state.bound = view.bound;
    state.total = view.total;
    state.entries.assign(view.entries.begin(), view.entries.end());
    state.wholeWidths = view.wholeWidths;
    state.compressed = view.compressed;
    state.cleanPrefix = view.cleanPrefix;
    state.pending.assign(view.pending.begin(), view.pending.end());
    state.pendingSorted = view.pendingSorted;
    state.options = view.options;
    return state;
  }

  static Stream importState(StreamState state) {
    Stream s = NewStream(state.bound, state.options);
    s.summary_.state_.total = state.total;
    s.summary_.state_.entries = std::move(state.entries);
    s.summary_.state_.wholeWidths = state.wholeWidths;
    s.summary_.state_.compressed = state.compressed;
    s.summary_.state_.cleanPrefix = state.cleanPrefix;
    for (double v : state.pending) s.buffer_.push(v);
    s.sorted_ = state.pendingSorted;
    s.updateBatch();
    return s;
  }
};

namespace {

// Whether a width that is not negative is a whole number (+inf counts as
// one), without a library call in the common case below 2^63.
bool isWholeNumber(double w) {
  if (w < 9223372036854775808.0) return static_cast<double>(static_cast<std::int64_t>(w)) == w;
  return std::floor(w) == w;
}

// a comes before b in the buffer's order: `<`, and -0 before +0.
bool ascendsBefore(double a, double b) {
  return a < b || (a == 0 && b == 0 && std::signbit(a) && !std::signbit(b));
}

std::optional<StateProblem> problem(std::string field, std::size_t index, std::string reason) {
  return StateProblem{std::move(field), index, std::move(reason)};
}

std::optional<StateProblem> checkBound(const BoundParameters& bound) {
  switch (kindInfo(bound.Kind).parameters) {
    case KindParameters::kEpsilon:
      if (!isCanonicalError(bound.Epsilon)) {
        return problem("epsilon", 0, "epsilon must be +0 or positive, not NaN");
      }
      if (!bound.Targets.empty()) return problem("targets", 0, "a biased bound has no targets");
      return std::nullopt;
    case KindParameters::kTargets: {
      if (bound.Epsilon != 0 || std::signbit(bound.Epsilon)) {
        return problem("epsilon", 0, "a targeted bound has epsilon +0");
      }
      std::size_t i = 0;
      for (const auto& [quantile, error] : bound.Targets) {
        if (!isCanonicalQuantile(quantile)) {
          return problem("targets", i, "quantile must lie in [+0, 1]");
        }
        if (!isCanonicalError(error)) {
          return problem("targets", i, "error must be +0 or positive, not NaN");
        }
        ++i;
      }
      return std::nullopt;
    }
  }
  return problem("kind", 0, "unknown kind of bound");
}

// The total's sign and its agreement with an empty list.
std::optional<StateProblem> checkTotal(const StreamState& state) {
  const double total = state.total;
  if (!(total >= 0) || std::signbit(total)) {
    return problem("total", 0, "total must be +0 or positive, not NaN");
  }
  if (state.entries.empty() && total != 0) {
    return problem("total", 0, "an empty summary has total 0");
  }
  return std::nullopt;
}

// Every entry in order (value, order, width, wholeness); on success `sum` is
// the widths added up in list order.
std::optional<StateProblem> checkEntries(const StreamState& state, double& sum) {
  sum = 0;
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    const Sample& e = state.entries[i];
    if (std::isnan(e.Value)) return problem("entries", i, "value is NaN");
    if (i > 0 && e.Value < state.entries[i - 1].Value) {
      return problem("entries", i, "values must ascend");
    }
    // Merged widths are finite, but folding two entries may overflow to
    // +inf (and so may the total): harmless, since every later sum stays
    // +inf and every comparison with it is decided.
    if (!(e.Width >= 0)) return problem("entries", i, "width must not be negative or NaN");
    // Whole widths of at most 2^53 each may fold into a larger whole one.
    if (state.wholeWidths && !isWholeNumber(e.Width)) {
      return problem("entries", i, "width must be a whole number (the whole-widths flag is set)");
    }
    sum += e.Width;
  }
  return std::nullopt;
}

// The total against `sum`, the widths' sum from checkEntries, then the flags
// and the clean prefix that depend on them.
std::optional<StateProblem> checkSumAndFlags(const StreamState& state, double sum) {
  const double total = state.total;
  // With whole widths the total is their exact sum while it stays below
  // 2^53; the fast paths count on it.
  // (When their sum is below 2^53, so is every partial sum, and the running
  // total is that sum exactly, whatever the total claims.)
  if (state.wholeWidths && (total < kExactLimit || sum < kExactLimit) && sum != total) {
    return problem("total", 0, "total must equal the sum of the whole widths");
  }
  // An infinite total comes only from widths that overflow when added.
  if (std::isinf(total) && sum < 0x1p1023) {
    return problem("total", 0, "total is infinite but the widths add up to a finite sum");
  }
  if (state.compressed && !(state.wholeWidths && total < kExactLimit)) {
    return problem("flags", 0,
                   std::string("only a summary of whole widths below ") + kExactLimitText +
                       " can be marked compressed");
  }
  if (state.cleanPrefix > state.entries.size()) {
    return problem("cleanPrefix", 0, "clean prefix longer than the summary");
  }
  return std::nullopt;
}

// The pending values: fewer than the batch, none NaN, and in the buffer's
// order when the sorted flag is set.
std::optional<StateProblem> checkPending(const StreamState& state) {
  const std::size_t batch =
      batchOfState(state.bound, state.options, state.total, state.entries.size());
  if (state.pending.size() >= batch) {
    return problem("pending", 0, "at most " + std::to_string(batch - 1) + " pending values");
  }
  for (std::size_t i = 0; i < state.pending.size(); ++i) {
    if (std::isnan(state.pending[i])) return problem("pending", i, "value is NaN");
    // Sorted means ascending with -0 before +0, as the buffer's sort orders.
    if (state.pendingSorted && i > 0 && ascendsBefore(state.pending[i], state.pending[i - 1])) {
      return problem("pending", i, "values must ascend, -0 before +0 (the sorted flag is set)");
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t batchOfState(const BoundParameters& bound, const StreamOptions& options, double total,
                         std::size_t entries) {
  const bool growing = options.Batch == Batch::kGrowing && entries != 0;
  return batchLimit(options.Batch, entries != 0,
                    growing ? entriesNeeded(ErrorBound::of(bound, options.Headroom),
                                            limitBracket(total), kMaxBatch)
                            : 0);
}

StreamState exportState(const Stream& s) { return StateAccess::exportState(s); }

StreamStateView viewState(const Stream& s) { return StateAccess::viewState(s); }

SettledEntries settleEntries(Stream& s) { return StateAccess::settleEntries(s); }

void foldWidened(Stream& s, double scale) { StateAccess::foldWidened(s, scale); }

const ErrorBound& errorBoundOf(const Stream& s) { return StateAccess::errorBound(s); }

Stream importState(StreamState state) { return StateAccess::importState(std::move(state)); }

std::optional<StateProblem> checkState(const StreamState& state) {
  if (auto p = checkBound(state.bound)) return p;
  if (auto p = checkTotal(state)) return p;
  double sum = 0;
  if (auto p = checkEntries(state, sum)) return p;
  if (auto p = checkSumAndFlags(state, sum)) return p;
  return checkPending(state);
}

}  // namespace quantile::internal
