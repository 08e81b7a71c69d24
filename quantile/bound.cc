#include "quantile/bound.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "quantile/internal/bound_kinds.h"
#include "quantile/internal/error_bound.h"
#include "quantile/internal/numbers.h"

namespace quantile {
namespace {

// A reader of the text form, one token at a time; the first failure names
// the character where it happened.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips blanks and tabs only; a newline counts as text, so one after the closing parenthesis
  // fails atEnd.
  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  bool peek(char c) {
    skipSpace();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool expect(char c) {
    if (peek(c)) {
      ++at_;
      return true;
    }
    return fail(std::string("expected '") + c + "'");
  }
  std::string_view name() {
    skipSpace();
    const std::size_t start = at_;
    while (at_ < text_.size() && (std::isalpha(static_cast<unsigned char>(text_[at_])) ||
                                  text_[at_] == '_' || text_[at_] == '-')) {
      ++at_;
    }
    return text_.substr(start, at_ - start);
  }
  bool number(double& out, const char* what) {
    skipSpace();
    const char* first = text_.data() + at_;
    const auto [end, ec] = std::from_chars(first, text_.data() + text_.size(), out);
    // An out-of-range number fails here as well as malformed text, while "inf" is accepted. The
    // position has not moved yet, so the error points at the number's first character.
    if (ec != std::errc() || std::isnan(out)) return fail(std::string(what) + ": not a number");
    at_ += static_cast<std::size_t>(end - first);
    return true;
  }
  bool atEnd() {
    skipSpace();
    return at_ == text_.size() || fail("unexpected text after the bound");
  }
  bool fail(const std::string& why) { return failAt(at_, why); }
  bool failAt(std::size_t at, const std::string& why) {
    // Keeps the first message, and returns false so that callers can report and return in one
    // expression.
    if (error_.empty()) error_ = "character " + std::to_string(at) + ": " + why;
    return false;
  }
  std::size_t position() const { return at_; }
  const std::string& error() const { return error_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

std::string ToString(const BoundParameters& bound) {
  std::string out = std::string(internal::kindInfo(bound.Kind).name) + "(";
  switch (internal::kindInfo(bound.Kind).parameters) {
    case internal::KindParameters::kEpsilon:
      return out + internal::shortestText(bound.Epsilon) + ")";
    case internal::KindParameters::kTargets:
      break;
  }
  out += "{";
  for (const auto& [q, e] : bound.Targets) {
    if (out.back() != '{') out += ", ";
    out += internal::shortestText(q) + ": " + internal::shortestText(e);
  }
  return out + "})";
}

namespace {

// The names of every kind of bound, comma-separated in the order of
// internal::kKinds, for the message about an unknown kind.
std::string kindNames() {
  std::string names;
  for (const internal::KindInfo& k : internal::kKinds) {
    names += (names.empty() ? "" : ", ") + std::string(k.name);
  }
  return names;
}

// Reads the name of a kind of bound at the reader's position. Returns the
// kind, or nothing (with the failure recorded at the name's first
// character) when the name is not one of internal::kKinds.
std::optional<BoundKind> readKind(Reader& in) {
  in.skipSpace();
  const std::size_t nameAt = in.position();
  const std::string_view name = in.name();
  const std::optional<BoundKind> kind = internal::kindOfName(name);
  if (!kind) {
    in.failAt(nameAt, "unknown kind of bound '" + std::string(name) + "' (" + kindNames() + ")");
  }
  return kind;
}

// Reads the epsilon of a biased kind (after its '(') and sets `out` to the
// parameters ErrorBound::of normalises it to. Returns false, with the
// failure recorded, when it is not a number or is below 0.
bool readEpsilon(Reader& in, BoundKind kind, BoundParameters& out) {
  double epsilon = 0;
  if (!in.number(epsilon, "epsilon")) return false;
  if (!(epsilon >= 0)) return in.fail("epsilon must be 0 or more");
  out = internal::ErrorBound::of({kind, epsilon, {}}).parameters();
  return true;
}

// Reads one `quantile: error` pair into `targets`. Range failures are
// recorded where the pair's text ends; a quantile already in `targets` is
// recorded at the pair's first character. Returns false on any failure.
bool readTarget(Reader& in, std::map<double, double>& targets) {
  double q = 0;
  double e = 0;
  in.skipSpace();
  const std::size_t at = in.position();
  if (!in.number(q, "quantile") || !in.expect(':') || !in.number(e, "error")) return false;
  if (!(q >= 0 && q <= 1)) return in.fail("quantile must lie in [0, 1]");
  if (!(e >= 0)) return in.fail("error must be 0 or more");
  if (!targets.emplace(q, e).second) {
    return in.failAt(at, "quantile " + internal::shortestText(q) + " given twice");
  }
  return true;
}

// Reads the braced, comma-separated table of a targeted kind (after its '(')
// and sets `out` to the parameters ErrorBound::of normalises it to. Returns
// false, with the first failure recorded, when the table is malformed.
bool readTargets(Reader& in, BoundKind kind, BoundParameters& out) {
  if (!in.expect('{')) return false;
  std::map<double, double> targets;
  while (!in.peek('}')) {
    if (!targets.empty() && !in.expect(',')) return false;
    if (!readTarget(in, targets)) return false;
  }
  if (!in.expect('}')) return false;
  out = internal::ErrorBound::of({kind, 0, std::move(targets)}).parameters();
  return true;
}

// Reads the parenthesised parameters of `kind` into `out`; false, with the
// first failure recorded, when they are malformed.
bool readParameters(Reader& in, BoundKind kind, BoundParameters& out) {
  if (!in.expect('(')) return false;
  switch (internal::kindInfo(kind).parameters) {
    case internal::KindParameters::kEpsilon:
      if (!readEpsilon(in, kind, out)) return false;
      break;
    case internal::KindParameters::kTargets:
      if (!readTargets(in, kind, out)) return false;
      break;
  }
  return in.expect(')');
}

}  // namespace

std::optional<BoundParameters> ParseBound(std::string_view text, std::string* error) {
  Reader in(text);
  BoundParameters out;
  const std::optional<BoundKind> kind = readKind(in);
  if (kind && readParameters(in, *kind, out) && in.atEnd()) return out;
  if (error != nullptr) *error = in.error();
  return std::nullopt;
}

double DefaultError(double q) {
  if (std::isnan(q)) return q;
  return std::max(std::min(q, 1 - q), kDefaultTailFloor) / kDefaultErrorDivisor;
}

std::map<double, double> DefaultTargets(std::span<const double> qs) {
  std::map<double, double> targets;
  for (const double q : qs) {
    if (!(q >= 0 && q <= 1)) continue;
    const double at = q > 0 && q < 1 ? q : std::clamp(q, kDefaultTailFloor, 1 - kDefaultTailFloor);
    const double error = DefaultError(q);
    const auto [it, inserted] = targets.emplace(at, error);
    if (!inserted) it->second = std::min(it->second, error);
  }
  return targets;
}

}  // namespace quantile
