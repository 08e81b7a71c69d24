// Formatted text for check reports.
//
// A format text is copied to the output except for its placeholders, each of
// which prints the next operand:
//
//   %f   a floating-point operand with six digits after the point ("3.140000").
//   %d   an integer operand in decimal ("-42").
//   %v   any operand in its natural form: a double as the shortest decimal that
//        reads back as the same double, in exponent form (mantissa, "e", sign,
//        at least two exponent digits: "1e+06", "2.5e-05") when the decimal
//        exponent is below -4 or at least 6, and plain otherwise ("100000",
//        "0.0001", "3.14"); an integer in decimal; a string as it is; a bool
//        as "true" or "false".
//   %%   a single "%".
//
// Every double placeholder spells NaN as "NaN" and the infinities as "+Inf"
// and "-Inf"; negative zero prints with its sign ("-0", "-0.000000").
//
// Operands are typed: `Operand` accepts integers, floating-point numbers,
// strings and bools, and nothing else, so a format can never read an operand
// as the wrong type. `FormatText` checks a literal format against the types of
// its operands at compile time, so no report can print a text whose
// placeholders do not fit its operands.
//
// Example:
//
//   std::string s = harness::Format("q=%f: got %v", {0.5, 1e-7});   // "q=0.500000: got 1e-07"

#ifndef HARNESS_FORMAT_H_
#define HARNESS_FORMAT_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace harness {

// The source file and line of a call, captured by default arguments at the
// call site.
struct Location {
  const char* file;
  int line;

  // The location of the expression that evaluates the default argument.
  static constexpr Location Current(const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE()) {
    return {file, line};
  }
};

// One value to print. Cheap to copy; a string operand refers to the caller's
// characters, which must outlive the operand.
struct Operand {
  enum class Kind { kInteger, kUnsigned, kFloating, kString, kBool };

  template <std::signed_integral I>
  requires(!std::same_as<I, char>) constexpr Operand(I v)  // NOLINT(google-explicit-constructor)
      : kind(Kind::kInteger), integer(v) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool> &&
           !std::same_as<U, char>) constexpr Operand(U v)  // NOLINT(google-explicit-constructor)
      : kind(Kind::kUnsigned), unsignedInteger(v) {}
  template <std::floating_point F>
  constexpr Operand(F v)  // NOLINT(google-explicit-constructor)
      : kind(Kind::kFloating), floating(static_cast<double>(v)) {}
  // Exactly bool: a pointer must not turn into one.
  template <std::same_as<bool> B>
  constexpr Operand(B v)  // NOLINT(google-explicit-constructor)
      : kind(Kind::kBool), boolean(v) {}
  constexpr Operand(std::string_view v)  // NOLINT(google-explicit-constructor)
      : kind(Kind::kString), string(v) {}
  // A null pointer prints as "<null>".
  constexpr Operand(const char* v)  // NOLINT(google-explicit-constructor)
      : kind(Kind::kString), string(v != nullptr ? std::string_view(v) : "<null>") {}
  Operand(const std::string& v)  // NOLINT(google-explicit-constructor)
      : kind(Kind::kString), string(v) {}
  Operand(std::nullptr_t) = delete;

  Kind kind;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  double floating = 0;
  bool boolean = false;
  std::string_view string;
};

// Appends the operands of `format` to `out` (see the file comment).
// REQUIRES: `format` fits `operands` as FormatText checks it: one of %f, %d,
// %v or %% per placeholder, each fitting its operand, and as many
// placeholders as operands. (Were it not met, reads would stay in bounds:
// a placeholder would print its operand as %v.)
void AppendFormat(std::string& out, std::string_view format, std::span<const Operand> operands);

// `AppendFormat` into a fresh string.
std::string Format(std::string_view format, std::span<const Operand> operands);
inline std::string Format(std::string_view format, std::initializer_list<Operand> operands) {
  return Format(format, std::span<const Operand>(operands.begin(), operands.size()));
}

// The operands one after another with a single space between them, each as
// "%v" prints it.
std::string Plain(std::span<const Operand> operands);

// A double as "%v" prints it.
std::string ShortestDouble(double v);

// A double as "%f" prints it.
std::string FixedDouble(double v);

namespace internal {

template <typename T>
using Bare = std::remove_cvref_t<std::decay_t<T>>;

// How an operand of type T may be printed: 'd' (an integer: %d or %v), 'f'
// (floating point: %f or %v) or 'v' (%v only).
template <typename T>
consteval char kindOf() {
  using U = Bare<T>;
  if constexpr (std::integral<U> && !std::same_as<U, bool> && !std::same_as<U, char>) return 'd';
  if constexpr (std::floating_point<U>) return 'f';
  return 'v';
}

// Not constexpr: reaching it during constant evaluation makes the format text
// ill-formed, which the compiler reports at the offending call.
void formatDoesNotMatchOperands();

template <typename... Args>
consteval void checkFormat(std::string_view text) {
  const char kinds[] = {kindOf<Args>()..., '\0'};
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (++i == text.size()) formatDoesNotMatchOperands();
    const char letter = text[i];
    if (letter == '%') continue;
    if (next == sizeof...(Args)) formatDoesNotMatchOperands();
    if (letter != 'v' && letter != kinds[next]) formatDoesNotMatchOperands();
    if (letter != 'v' && letter != 'd' && letter != 'f') formatDoesNotMatchOperands();
    ++next;
  }
  if (next != sizeof...(Args)) formatDoesNotMatchOperands();
}

}  // namespace internal

// A format text checked at compile time against the operand types Args:
// every placeholder is one of %f, %d, %v, %% and fits its operand, and there
// are exactly as many placeholders as operands. Also records where it was
// written, for reports.
template <typename... Args>
class FormatText {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatText(const S& text,  // NOLINT(google-explicit-constructor)
                       Location where = Location::Current())
      : text(text), where(where) {
    internal::checkFormat<Args...>(this->text);
  }

  std::string_view text;
  Location where;
};

}  // namespace harness

#endif  // HARNESS_FORMAT_H_
