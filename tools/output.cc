/*
 * Renders the results as one string in tsv, csv or json and writes it to standard output.
 * formatResults picks the layout from o.format and from whether a group field is set, and escapes
 * keys by the rules of that format. Without groups it reads rows.front(), so there must be one
 * row; with groups there may be none. A row's answers are matched to o.quantiles by position, so
 * both must have the same length and order.
 */
#include "tools/output.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/fields.h"

namespace quantile_tool {
namespace {

// Backslash, tab, CR and LF as \\, \t, \r and \n: a tsv key stays one cell.
std::string tsvKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    switch (c) {
      // Escaping the backslash itself keeps a key that holds a backslash and a "t" distinct from
      // one that holds a tab.
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// RFC 4180: quoted (with doubled quotes) when it holds a comma, a quote, a
// line break, or blanks at either end.
std::string csvKey(std::string_view key) {
  const bool quote = key.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!key.empty() && (key.front() == ' ' || key.front() == '\t' ||
                                       key.back() == ' ' || key.back() == '\t'));
  if (!quote) return std::string(key);
  std::string out = "\"";
  for (char c : key) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty.
  const unsigned char c = b(0);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only begin two-byte forms of ASCII, which is why
  // the check at the end needs no case for n == 2.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: c3 a9 gives 3 * 64 + 0x29 = 0xe9.
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Refuses longer forms than the code point needs (e0 80 80 would be 0), surrogates, and values
  // past 0x10ffff.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return 0;
  }
  return n;
}

// A JSON string. Bytes that are not valid UTF-8 are written as the code
// point of the same number (\u00XX), so that the output is always valid JSON.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    const std::size_t n = utf8Length(s);
    if (n == 0 || c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
      s.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out.append(s.data(), n);
    s.remove_prefix(n);
  }
  return out + "\"";
}

std::string value(Format format, double v) {
  // JSON has no literal for nan.
  if (std::isnan(v)) return format == Format::json ? "null" : "nan";
  return shortest(v);
}

std::string jsonQuantiles(const Options& o, const Row& row) {
  std::string out = "[";
  for (std::size_t i = 0; i < o.quantiles.size(); ++i) {
    const quantile::Estimate& a = row.answers[i];
    if (i > 0) out += ", ";
    out += "{\"q\": " + shortest(o.quantiles[i]) + ", \"value\": " + value(Format::json, a.Value);
    if (o.ranks) {
      out += ", \"min_rank\": " + std::to_string(a.MinRank) +
             ", \"max_rank\": " + std::to_string(a.MaxRank);
    }
    out += "}";
  }
  return out + "]";
}

// An answer's cells after its quantile or key: the value, and with --ranks
// its guaranteed ranks.
std::string answerCells(const Options& o, char sep, const quantile::Estimate& a) {
  std::string out = sep + value(o.format, a.Value);
  if (o.ranks) out += sep + std::to_string(a.MinRank) + sep + std::to_string(a.MaxRank);
  return out;
}

}  // namespace

std::string formatResults(const Options& o, std::int64_t total, const std::vector<Row>& rows) {
  const bool grouped = o.rules.group != 0;
  std::string out;
  if (o.format == Format::json) {
    out = "{\"count\": " + std::to_string(total);
    if (!grouped) {
      out += ", \"quantiles\": " + jsonQuantiles(o, rows.front()) + "}\n";
      return out;
    }
    out += ", \"groups\": [";
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // The break comes before each group, so that an empty list closes on the same line as [].
      out += r == 0 ? "\n" : ",\n";
      out += "  {\"key\": " + jsonString(rows[r].key) +
             ", \"count\": " + std::to_string(rows[r].count) +
             ", \"quantiles\": " + jsonQuantiles(o, rows[r]) + "}";
    }
    out += rows.empty() ? "]}\n" : "\n]}\n";
    return out;
  }
  const char sep = o.format == Format::csv ? ',' : '\t';
  if (!grouped) {
    // The separator is made a string first, because adding a char to a literal would move the
    // pointer and not append.
    out = "count" + std::string(1, sep) + std::to_string(total) + "\n";
    for (std::size_t i = 0; i < o.quantiles.size(); ++i) {
      out += shortest(o.quantiles[i]) + answerCells(o, sep, rows.front().answers[i]) + "\n";
    }
    return out;
  }
  out = "group" + std::string(1, sep) + "count";
  for (double q : o.quantiles) {
    const std::string name = shortest(q);
    out += sep + name;
    // These cells must follow the order of answerCells: value, MIN_RANK, MAX_RANK.
    if (o.ranks)
      out.append(1, sep)
          .append(name)
          .append(":min_rank")
          .append(1, sep)
          .append(name)
          .append(":max_rank");
  }
  out += "\n";
  for (const Row& row : rows) {
    out += o.format == Format::csv ? csvKey(row.key) : tsvKey(row.key);
    out += sep + std::to_string(row.count);
    for (const quantile::Estimate& a : row.answers) out += answerCells(o, sep, a);
    out += "\n";
  }
  return out;
}

// write may take only part of the text, so the loop goes on with what is left. On failure the
// reason has already been printed when false is returned.
bool writeOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(STDOUT_FILENO, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A return of 0 sets no errno, so it is reported as EIO; retrying it could loop forever.
      std::fprintf(stderr, "quantile: cannot write the output: %s\n",
                   std::strerror(put < 0 ? errno : EIO));
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace quantile_tool
