#include "harness/format.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace harness {
namespace {

// Room for any double in fixed notation with six decimals: at most 309 digits
// before the point, the point, six digits and a sign.
constexpr std::size_t kRoom = 330;

// The spelling of the values that have no digits; false for finite values.
bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

template <typename... Rest>
void appendChars(std::string& out, const Rest&... convert) {
  char buf[kRoom];
  const std::to_chars_result r = std::to_chars(buf, buf + kRoom, convert...);
  // The buffer holds every value these conversions can produce.
  if (r.ec != std::errc()) std::abort();
  out.append(buf, r.ptr);
}

void appendShortest(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  char buf[kRoom];
  // The shortest round-trip digits in exponent form tell the decimal exponent.
  const std::to_chars_result r = std::to_chars(buf, buf + kRoom, v, std::chars_format::scientific);
  if (r.ec != std::errc()) std::abort();
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  if (sci[e + 1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 6) {
    out += sci;
  } else {
    appendChars(out, v, std::chars_format::fixed);
  }
}

void appendFixed(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  appendChars(out, v, std::chars_format::fixed, 6);
}

void appendNatural(std::string& out, const Operand& o) {
  switch (o.kind) {
    case Operand::Kind::kInteger:
      appendChars(out, o.integer);
      break;
    case Operand::Kind::kUnsigned:
      appendChars(out, o.unsignedInteger);
      break;
    case Operand::Kind::kFloating:
      appendShortest(out, o.floating);
      break;
    case Operand::Kind::kString:
      out += o.string;
      break;
    case Operand::Kind::kBool:
      out += o.boolean ? "true" : "false";
      break;
  }
}

}  // namespace

void AppendFormat(std::string& out, std::string_view format, std::span<const Operand> operands) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A checked text never ends in a lone '%' and has an operand for every
    // placeholder (FormatText); the guards only keep reads in bounds.
    assert(i + 1 < format.size());
    if (++i == format.size()) break;
    const char letter = format[i];
    if (letter == '%') {
      out += '%';
      continue;
    }
    assert(next < operands.size());
    if (next == operands.size()) continue;
    const Operand& o = operands[next++];
    if (letter == 'f' && o.kind == Operand::Kind::kFloating) {
      appendFixed(out, o.floating);
    } else {
      appendNatural(out, o);
    }
  }
  assert(next == operands.size());
}

std::string Format(std::string_view format, std::span<const Operand> operands) {
  std::string out;
  AppendFormat(out, format, operands);
  return out;
}

std::string Plain(std::span<const Operand> operands) {
  std::string out;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) out += ' ';
    appendNatural(out, operands[i]);
  }
  return out;
}

std::string ShortestDouble(double v) {
  std::string out;
  appendShortest(out, v);
  return out;
}

std::string FixedDouble(double v) {
  std::string out;
  appendFixed(out, v);
  return out;
}

namespace internal {

void formatDoesNotMatchOperands() {}

}  // namespace internal
}  // namespace harness
