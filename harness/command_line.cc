/*
 * Turns the argument list into an Options value or a one-line reason for refusing it.
 * ParseCommandLine goes from left to right, splits each argument at its first '=', looks the name
 * up in a fixed table and finds the value after the '=' or in the next argument. It then hands
 * both to apply, which converts and stores the value. The number parsers report failure as an
 * empty optional, and apply words the message. Parsing stops at the first error, leaving the
 * options applied before it in the result.
 */
#include "harness/command_line.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace harness {
namespace {

// Bounds both --count and the "x" form of --benchtime. The message for --count in apply spells
// this number out, so the two must change together.
constexpr std::int64_t kMaxIterations = 1'000'000'000'000;
// This is 3.6e18, below the 64-bit signed maximum of about 9.2e18, so a duration within the limit
// converts to std::int64_t without overflow.
constexpr double kMaxNanos = 3600e9 * 1e6;  // a million hours

// A whole number of digits only, from 1 to `max`.
std::optional<std::int64_t> parsePositive(std::string_view text, std::int64_t max) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is not a digit, so "12a" fails the end test.
  // Digits too large for 64 bits set ec, and "0" fails v < 1.
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > max) {
    return std::nullopt;
  }
  return v;
}

// `text` in double quotes, with quotes, backslashes and unprintable bytes
// escaped, so that a reason stays on one line whatever the user passed.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // char may be signed; without the cast a byte such as 0xe9 could be negative and index outside
    // kHex. As unsigned it gives 14 and 9, written \xe9.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The option names and whether each takes a value.
struct OptionForm {
  std::string_view name;
  bool takesValue;
};
// Each name here needs its own branch in apply, whose last branch treats whatever remains as a
// request for help.
constexpr OptionForm kOptionForms[] = {
    {"--run", true},      {"--bench", true}, {"--benchtime", true},
    {"--count", true},    {"--list", true},  {"-v", false},
    {"--verbose", false}, {"-h", false},     {"--help", false},
};

const OptionForm* findOptionForm(std::string_view name) {
  for (const OptionForm& s : kOptionForms) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Applies one option and its value; returns the reason if the value is bad.
std::string apply(Options& o, std::string_view name, const std::string& value) {
  if (name == "--run") {
    o.run = value;
  } else if (name == "--bench") {
    o.bench = value;
  } else if (name == "--list") {
    // Even an empty value sets the optional, so "--list=" differs from no --list at all.
    o.list = value;
  } else if (name == "--benchtime") {
    const std::optional<BenchTime> t = ParseBenchTime(value);
    if (!t)
      return "invalid value " + quote(value) +
             " for --benchtime: want a duration such as 500ms, 1s, 2.5s, 1m, or a count such as "
             "100x";
    o.benchTime = *t;
  } else if (name == "--count") {
    const std::optional<std::int64_t> n = parsePositive(value, kMaxIterations);
    if (!n)
      return "invalid value " + quote(value) +
             " for --count: want a whole number from 1 to 1000000000000";
    o.count = *n;
  } else if (name == "-v" || name == "--verbose") {
    o.verbose = true;
  } else {
    o.help = true;
  }
  // An empty reason means success.
  return {};
}

}  // namespace

std::optional<BenchTime> ParseBenchTime(std::string_view text) {
  BenchTime t;
  if (!text.empty() && text.back() == 'x') {
    const std::optional<std::int64_t> n =
        parsePositive(text.substr(0, text.size() - 1), kMaxIterations);
    if (!n) return std::nullopt;
    // The duration keeps its default here, and the unit form below leaves iterations at 0, so a
    // positive iterations tells the two forms apart.
    t.iterations = *n;
    return t;
  }
  struct Unit {
    std::string_view suffix;
    double nanos;
  };
  // Longer suffixes first, so "ms" is not read as "s".
  constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"ms", 1e6},
                             {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  for (const Unit& u : kUnits) {
    // The size test leaves at least one character for the number, so front() and back() below are
    // valid. "ms" alone is skipped for the unit ms, then matches s with number "m" and is refused.
    if (text.size() <= u.suffix.size() || !text.ends_with(u.suffix)) continue;
    const std::string_view number = text.substr(0, text.size() - u.suffix.size());
    // Requiring a digit at both ends refuses "-1s", ".5s" and "1.s", and also "inf", which
    // from_chars would accept.
    if (number.front() < '0' || number.front() > '9') return std::nullopt;
    if (number.back() < '0' || number.back() > '9') return std::nullopt;
    double v = 0;
    const auto [end, ec] =
        std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    const double nanos = std::round(v * u.nanos);
    // The test follows rounding, so "0.5ns" becomes 1 and passes while "0.4ns" becomes 0 and is
    // refused. The negated comparison would also refuse NaN.
    if (!(nanos >= 1) || nanos > kMaxNanos) return std::nullopt;
    t.duration = std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
    return t;
  }
  return std::nullopt;
}

ParsedCommandLine ParseCommandLine(std::span<const std::string> args) {
  ParsedCommandLine p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::size_t eq = arg.find('=');
    // Without '=', eq is npos and the whole argument is the name. The view points into args, so it
    // stays valid when i advances below.
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const OptionForm* form = arg.starts_with('-') ? findOptionForm(name) : nullptr;
    if (form == nullptr) {
      p.error = arg.starts_with('-') ? "unknown option " + quote(name)
                                     : "unexpected argument " + quote(arg);
      return p;
    }
    std::string value;
    if (form->takesValue) {
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Advancing i keeps the loop from reading the value again as an option: in "--run -v",
        // "-v" is the pattern.
        value = args[++i];
      } else {
        p.error = "option " + std::string(name) + " needs a value";
        return p;
      }
    } else if (eq != std::string::npos) {
      p.error = "option " + std::string(name) + " takes no value";
      return p;
    }
    p.error = apply(p.options, name, value);
    if (!p.error.empty()) return p;
  }
  return p;
}

}  // namespace harness
