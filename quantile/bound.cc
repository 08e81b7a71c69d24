/*
 * Converts an error bound to text and back. Writing takes the kind's name and parameter shape from
 * the internal kind table, then prints either one epsilon or a table of targets. Parsing walks the
 * text once through a small cursor, picks the same shape by the name it read, checks ranges, and
 * passes the values through ErrorBound::of so the result is in canonical form. The cursor holds
 * the position and the error, and parsing stops at the first failure.
 */
#include "quantile/bound.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "quantile/internal/bound_kinds.h"
#include "quantile/internal/error_bound.h"

namespace quantile {
namespace {

// With no precision given, to_chars writes the fewest digits that read back to the same double.
// That takes at most 24 characters, so the buffer cannot run out.
std::string shortest(double x) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, x, std::chars_format::general).ptr;
  return std::string(text, end);
}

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
      return out + shortest(bound.Epsilon) + ")";
    case internal::KindParameters::kTargets:
      break;
  }
  out += "{";
  for (const auto& [q, e] : bound.Targets) {
    if (out.back() != '{') out += ", ";
    out += shortest(q) + ": " + shortest(e);
  }
  return out + "})";
}

std::optional<BoundParameters> ParseBound(std::string_view text, std::string* error) {
  Reader in(text);
  // Call only after the reader has recorded a failure, since it copies that message out.
  const auto failed = [&]() -> std::optional<BoundParameters> {
    if (error != nullptr) *error = in.error();
    return std::nullopt;
  };
  in.skipSpace();
  const std::size_t nameAt = in.position();
  const std::string_view name = in.name();
  const std::optional<BoundKind> kind = internal::kindOfName(name);
  if (!kind) {
    std::string names;
    for (const internal::KindInfo& k : internal::kKinds) {
      names += (names.empty() ? "" : ", ") + std::string(k.name);
    }
    in.failAt(nameAt, "unknown kind of bound '" + std::string(name) + "' (" + names + ")");
    return failed();
  }
  if (!in.expect('(')) return failed();
  BoundParameters out;
  switch (internal::kindInfo(*kind).parameters) {
    case internal::KindParameters::kEpsilon: {
      double epsilon = 0;
      if (!in.number(epsilon, "epsilon")) return failed();
      if (!(epsilon >= 0)) {
        in.fail("epsilon must be 0 or more");
        return failed();
      }
      out = internal::ErrorBound::of({*kind, epsilon, {}}).parameters();
      break;
    }
    case internal::KindParameters::kTargets: {
      if (!in.expect('{')) return failed();
      std::map<double, double> targets;
      // Testing for the brace first lets "{}" through as an empty table. After a trailing comma
      // the next number is required, so "{0.5: 0.05,}" fails.
      while (!in.peek('}')) {
        if (!targets.empty() && !in.expect(',')) return failed();
        double q = 0;
        double e = 0;
        in.skipSpace();
        const std::size_t at = in.position();
        if (!in.number(q, "quantile") || !in.expect(':') || !in.number(e, "error")) {
          return failed();
        }
        if (!(q >= 0 && q <= 1)) {
          in.fail("quantile must lie in [0, 1]");
          return failed();
        }
        if (!(e >= 0)) {
          in.fail("error must be 0 or more");
          return failed();
        }
        // Keys are compared as parsed numbers: "targeted({0.5: 0.1, 0.50: 0.2})" fails with
        // "character 20: quantile 0.5 given twice", 20 being where the second key starts.
        if (!targets.emplace(q, e).second) {
          in.failAt(at, "quantile " + shortest(q) + " given twice");
          return failed();
        }
      }
      if (!in.expect('}')) return failed();
      out = internal::ErrorBound::of({*kind, 0, std::move(targets)}).parameters();
      break;
    }
  }
  if (!in.expect(')') || !in.atEnd()) return failed();
  return out;
}

}  // namespace quantile
