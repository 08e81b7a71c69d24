/*
 * Turns text into doubles and back, and cuts a line into fields. FieldCursor keeps its position,
 * field count and done_ flag between calls; Next picks the splitting routine by mode, and for CSV
 * by whether the field opens with a quote. Fields come out as views, into the line where possible,
 * otherwise into the cursor's unquoted_ buffer, which the next quoted field overwrites.
 */
#include "tools/fields.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace quantile_tool {

NumberStatus parseNumber(const char* first, const char* last, double& value) {
  // from_chars takes a leading '-' but no '+', so the plus is skipped here; the second sign check
  // keeps "+-5" from being read as -5.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '-' || *first == '+')) return NumberStatus::invalid;
  }
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // Range errors count only when the whole token was a number: "1e999" is outOfRange, "1e999x" is
  // invalid.
  if (ec == std::errc::result_out_of_range && ptr == last) return NumberStatus::outOfRange;
  if (ec != std::errc() || ptr != last || first == last) return NumberStatus::invalid;
  // from_chars reads "inf" and "nan" successfully, so they have to be turned away here.
  if (!std::isfinite(value)) return NumberStatus::notFinite;
  return NumberStatus::ok;
}

const char* numberReason(NumberStatus status) {
  switch (status) {
    case NumberStatus::notFinite:
      return " (nan and inf are not accepted)";
    case NumberStatus::outOfRange:
      return " (out of the range of double)";
    case NumberStatus::ok:
    case NumberStatus::invalid:
      break;
  }
  return "";
}

std::string printable(std::string_view token) {
  constexpr std::size_t shown = 40;
  std::string out;
  for (std::size_t i = 0; i < token.size() && i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    // The backslash is escaped as well, so a literal \x41 in the token can't be mistaken for an
    // escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  // The limit counts input bytes, not output: 40 escaped bytes take 160 characters before the
  // dots.
  if (token.size() > shown) out += "...";
  return out;
}

std::string shortest(double v) {
  char text[400];  // the longest fixed form of a double with exponent 15 fits
  const auto [ptr, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
  if (ec != std::errc()) return "?";
  // The decimal exponent of the shortest digits that read back as v; "inf"
  // and "nan" have none and stay as they are.
  const std::string_view sci(text, static_cast<std::size_t>(ptr - text));
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);
  int exponent = 0;
  // The '+' of an exponent is stepped over because from_chars rejects it: 900000 is first written
  // "9e+05", giving exponent 5 and so the fixed form.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  if (exponent < -4 || exponent > 15) return std::string(sci);
  // Overwrites the buffer that sci points into, so sci must not be used from here on.
  const auto fixed = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
  return fixed.ec == std::errc() ? std::string(text, fixed.ptr) : std::string("?");
}

std::string_view trimBlanks(std::string_view field) {
  while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
  return field;
}

FieldCursor::Status FieldCursor::Next(std::string_view& out) {
  if (done_) return Status::end;
  if (split_ == Split::whitespace) return nextSpaced(out);
  // Delimited: a line of k delimiters has k + 1 fields, empty ones included.
  if (split_ == Split::csv && pos_ < line_.size() && line_[pos_] == '"') return nextQuoted(out);
  return nextDelimited(out);
}

FieldCursor::Status FieldCursor::nextSpaced(std::string_view& out) {
  const std::size_t n = line_.size();
  while (pos_ < n && isSpace(static_cast<unsigned char>(line_[pos_]))) ++pos_;
  // Trailing white space ends the line without an empty field: "a b " has two fields.
  if (pos_ == n) {
    done_ = true;
    return Status::end;
  }
  const std::size_t start = pos_;
  while (pos_ < n && !isSpace(static_cast<unsigned char>(line_[pos_]))) ++pos_;
  out = line_.substr(start, pos_ - start);
  ++count_;
  return Status::field;
}

FieldCursor::Status FieldCursor::nextQuoted(std::string_view& out) {
  const std::size_t n = line_.size();
  std::size_t i = 0;
  if (!unquote(out, i)) return Status::openQuote;
  ++count_;
  // Only the line's end finishes the walk. After a trailing delimiter pos_ equals the line's
  // length, and the next call returns one more, empty field.
  if (i == n) {
    done_ = true;
  } else if (line_[i] != delimiter_) {
    return Status::badQuote;
  } else {
    pos_ = i + 1;
  }
  return Status::field;
}

bool FieldCursor::unquote(std::string_view& out, std::size_t& end) {
  const std::size_t n = line_.size();
  std::size_t i = pos_ + 1;
  unquoted_.clear();
  bool copied = false;
  while (true) {
    const void* q = std::memchr(line_.data() + i, '"', n - i);
    if (q == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - line_.data());
    // A doubled quote continues the field. For "a""b" the quote at 2 is followed by another, so a"
    // is copied and the search resumes at 4; the quote at 5 closes the field, giving a"b with end
    // = 6.
    if (at + 1 < n && line_[at + 1] == '"') {
      unquoted_.append(line_.data() + i, at + 1 - i);  // one quote of the two
      copied = true;
      i = at + 2;
      continue;
    }
    if (copied) {
      unquoted_.append(line_.data() + i, at - i);
      out = unquoted_;
    } else {
      // Without doubled quotes the field is a view into the line, and nothing is copied.
      out = line_.substr(pos_ + 1, at - pos_ - 1);
    }
    end = at + 1;
    return true;
  }
}

FieldCursor::Status FieldCursor::nextDelimited(std::string_view& out) {
  const std::size_t n = line_.size();
  // With pos_ at the line's end the search covers no bytes and finds nothing, which yields the
  // empty last field.
  const void* d = std::memchr(line_.data() + pos_, delimiter_, n - pos_);
  const std::size_t stop =
      d == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(d) - line_.data());
  out = line_.substr(pos_, stop - pos_);
  ++count_;
  if (d == nullptr) {
    done_ = true;
  } else {
    pos_ = stop + 1;
  }
  return Status::field;
}

}  // namespace quantile_tool
