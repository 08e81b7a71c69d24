// quantile tool: numbers and fields. How a token becomes a double, how a line
// splits into fields (runs of white space, one delimiter character, or CSV
// with RFC 4180 quoting), and how values and keys are shown in messages.

#ifndef QUANTILE_TOOLS_FIELDS_H_
#define QUANTILE_TOOLS_FIELDS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quantile_tool {

// What a token is: a number, or why it is not one.
enum class NumberStatus { ok, invalid, notFinite, outOfRange };

// Reads [first, last) into `value` when all of it is a finite decimal number
// that a double can hold (nonzero numbers that would round to 0 are out of
// range too). A leading '+' is accepted, as printf("%+g") writes it.
NumberStatus parseNumber(const char* first, const char* last, double& value);

// " (nan and inf are not accepted)" and the like: why a token is invalid, as
// the messages add it after the token ("" when there is nothing to add).
const char* numberReason(NumberStatus status);

// A token as it may be shown on a terminal: at most 40 bytes, with bytes that
// are not printable ASCII written as \xHH.
std::string printable(std::string_view token);

// The shortest decimal digits that read back as the same double, written
// positionally where their decimal exponent is -4 to 15 (900000, 0.25,
// 0.0001, with no trailing ".0"), in scientific form elsewhere (1e-07,
// 1.5e+16), so that `sort -n` and a person read the same number; "inf",
// "-inf" and "nan" as they are.
std::string shortest(double v);

// How a line splits into fields.
enum class Split {
  whitespace,  // runs of space, tab, CR, VT and FF; leading ones ignored
  delimiter,   // each occurrence of one character
  csv,         // one character, with RFC 4180 double quotes
};

// The white space of numbers and of whitespace-split fields.
inline bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Walks the fields of one line (without its line break) from left to right.
class FieldCursor {
 public:
  enum class Status {
    field,      // `out` holds the next field
    end,        // the line has no more fields
    badQuote,   // CSV: text after a closing quote, before the delimiter
    openQuote,  // CSV: a quoted field that the line ends inside
  };

  FieldCursor(std::string_view line, Split split, char delimiter)
      : line_(line), split_(split), delimiter_(delimiter) {}

  // Moves to the next field. `out` stays valid until the next call (a CSV
  // field with doubled quotes is unquoted into the cursor's own storage).
  Status Next(std::string_view& out);

  // How many fields Next has returned.
  std::size_t Count() const { return count_; }

 private:
  // Next for each kind of field, from pos_ with the line not done.
  // Split::whitespace: the next run of non-space characters, or the end.
  Status nextSpaced(std::string_view& out);
  // Split::csv, at an opening quote: the unquoted field, which the
  // delimiter or the end of the line must follow.
  Status nextQuoted(std::string_view& out);
  // Split::delimiter, or csv not at a quote: up to the next delimiter.
  Status nextDelimited(std::string_view& out);
  // The quoted field opening at pos_, up to the quote that is not doubled,
  // each doubled quote read as one: sets `out` to it and `end` past its
  // closing quote. False when the line ends before the closing quote.
  bool unquote(std::string_view& out, std::size_t& end);

  std::string_view line_;
  std::size_t pos_ = 0;
  bool done_ = false;
  Split split_;
  char delimiter_;
  std::size_t count_ = 0;
  std::string unquoted_;
};

// `field` without the spaces and tabs around it: how a number may stand in a
// delimited field ("1, 2").
std::string_view trimBlanks(std::string_view field);

}  // namespace quantile_tool

#endif  // QUANTILE_TOOLS_FIELDS_H_
