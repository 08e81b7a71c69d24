#include "tools/options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace quantile_tool {

const std::string_view usage = R"(usage: quantile [OPTIONS] [FILE...]
       quantile --merge [-q LIST] [--format=F] [--save=FILE] [SUMMARY...]

Reads numbers from each FILE in turn, or from standard input when no FILE is
given or FILE is "-", and prints the count and the requested quantiles. By
default every white-space separated token is a number (any number per line);
with -f, field N of each line is. With --merge, each SUMMARY (or standard
input) is a summary written by --save instead.

Quantiles and accuracy:
  -q, --quantiles=LIST  the quantiles to print, comma-separated, each in [0, 1]
                        (default 0.5,0.9,0.99,0.999; at most 100)
  --targeted            a targeted stream (the default): one target per
                        quantile q with allowed rank error min(q, 1 - q) / 100
                        of the count (1% of the distance to the nearer end)
  --error=E             with --targeted: allowed rank error E of the count at
                        every target instead (0.0001 <= E < 1); a target whose
                        window reaches past an end (E >= min(q, 1 - q)) is
                        refused unless --allow-wide is given
  --allow-wide          accept such targets, with a warning
  --low-biased=EPS      a low-biased stream: rank error about EPS * q * count
                        (0.001 <= EPS < 1)
  --high-biased=EPS     a high-biased stream: rank error about
                        EPS * (1 - q) * count (0.001 <= EPS < 1)
  --exact               keep and sort every number: exact answers; about 8
                        bytes per number (up to 16 from a pipe)
                        Errors and epsilons below the floors above are refused:
                        the summary would cost more than --exact.

Fields and groups:
  -f, --field=N         the value is field N of each line (from 1); a line
                        without it is an error (or skipped with --skip-invalid)
  -d, --delimiter=C     fields are separated by the one character C (\t for a
                        tab) instead of runs of white space
  --csv                 fields are CSV (RFC 4180): separated by commas (or C),
                        "double quotes" protect delimiters, "" is a quote
  --header              skip the first line of each file
  -g, --group=N         quantiles per distinct key in field N (needs -f), one
                        stream per key, in the order of the keys' bytes; each
                        group holds about 5 KiB, up to 25 KiB past 500 numbers
  --max-groups=N        refuse more than N groups (default 100000)
  --skip-invalid        skip tokens, fields or lines that are not numbers or
                        lack the field, and report how many on standard error

Input and output:
  -j, --jobs=N          parse and summarise with N threads (default: the
                        number of cores); the output does not depend on N:
                        inputs over 1,024,000 numbers are summarised in
                        segments of that many, combined in order
  --format=F            tsv (default), csv or json
  --ranks               after each value, the ranks it is guaranteed to stand
                        at: MIN_RANK and MAX_RANK (see Answers below)
  --save=FILE           also write the stream's summary to FILE (replacing
                        it), for a later --merge; not with --exact or -g
  --merge               the arguments are summaries written by --save: merge
                        them (they carry their error bound, so the options
                        that choose a stream, read fields or skip cannot be
                        given) and print the result
  -h, --help            print this help and exit
  --version             print "quantile VERSION" and exit

Output (tsv): the line "count<TAB>N", then one line "Q<TAB>VALUE" per
requested quantile, in the order given. With -g: a header line
"group<TAB>count<TAB>Q...", then one line "KEY<TAB>N<TAB>VALUE..." per group.
csv is the same with commas (keys quoted when needed); json is one object
{"count": N, "quantiles": [{"q": Q, "value": V}, ...]}, with -g
{"count": N, "groups": [{"key": K, "count": N, "quantiles": [...]}, ...]}.
Q and VALUE are the shortest decimals that read back as the same doubles;
VALUE is nan (json: null) when no number was read. With --ranks each VALUE is
followed by MIN_RANK and MAX_RANK: "Q<TAB>VALUE<TAB>MIN_RANK<TAB>MAX_RANK",
with -g the header cells "Q:min_rank" and "Q:max_rank" after each "Q", in json
"min_rank" and "max_rank" after "value"; both are 0 when no number was read.

Answers: every answer for q is for the nearest rank k = ceil(q * N), at least
1, ranks counted from 1 in the sorted input (as PostgreSQL's percentile_disc
and numpy's "inverted_cdf" count). --exact answers the value of rank k, and so
does a stream that holds fewer than 500 numbers (or a group of them); q = 0
and q = 1 are the exact minimum and maximum, and so is every q whose rank is 1
or N (not after --merge). Otherwise the answer is within the stream's rank
error of rank k; segments or summaries that saw different ranges of values
may combine past a targeted one. MIN_RANK..MAX_RANK always holds a rank at
which the value stands in the sorted input; for an exact answer both are k.

Numbers: decimal floating point such as 1, -2.5, +3e-4, .5 or 6.; "nan",
"inf" and numbers beyond the range of double (such as 1e400) are invalid.
Spaces and tabs around a delimited field are ignored; empty and blank lines
hold no record. A UTF-8 byte-order mark at the start of a file is skipped.

Exit status: 0 on success; 1 on invalid input (FILE:LINE and the reason on
standard error), a file that cannot be read or written, or a summary that
cannot be restored or merged; 2 on a malformed or refused command line.
)";

namespace {

std::optional<double> parseOptionNumber(std::string_view text) {
  double v;
  if (parseNumber(text.data(), text.data() + text.size(), v) != NumberStatus::ok) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::size_t> parseCount(std::string_view text, std::size_t most) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n < 1 || n > most) return std::nullopt;
  return n;
}

std::string parseQuantiles(std::string_view list, std::vector<double>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::optional<double> q = parseOptionNumber(item);
    if (!q || *q < 0 || *q > 1) {
      return "-q: '" + std::string(item) + "' is not a quantile in [0, 1]";
    }
    if (out.size() == mostQuantiles) {
      return "-q: more than " + std::to_string(mostQuantiles) + " quantiles";
    }
    out.push_back(*q);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

std::string parseFraction(std::string_view name, std::string_view text, double floor, double& out) {
  const std::optional<double> v = parseOptionNumber(text);
  if (!v || !(*v > 0 && *v < 1)) {
    return std::string(name) + ": '" + std::string(text) +
           "' is not a number greater than 0 and less than 1";
  }
  if (*v < floor) {
    char floorText[32];
    std::snprintf(floorText, sizeof floorText, "%g", floor);
    return std::string(name) + ": " + shortest(*v) + " is below the floor " + floorText +
           ": the summary would grow toward one entry per number and cost more than sorting; "
           "use --exact for exact answers";
  }
  out = *v;
  return {};
}

unsigned defaultJobs() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 64u);
}

}  // namespace

std::map<double, double> targetsFor(const Options& o) {
  std::map<double, double> targets;
  for (double q : o.quantiles) {
    if (q >= tinyQuantile && q < 1) {
      const double promised = o.error ? *o.error : std::min(q, 1 - q) / defaultDivisor;
      targets[q] = promised * targetMargin;
    }
  }
  return targets;
}

std::string parseCommandLine(int argc, char** argv, Options& o) {
  std::vector<std::string_view> kinds;    // the kind options given, for the conflict check
  std::vector<std::string_view> reading;  // options about reading numbers, refused with --merge
  bool onlyFiles = false;
  bool csv = false;
  std::optional<char> delimiter;
  o.jobs = defaultJobs();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (onlyFiles || arg == "-" || arg.empty() || arg[0] != '-') {
      o.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    // Split "--name=value" and "-qvalue"; note whether a value came attached.
    std::string_view name = arg;
    std::optional<std::string_view> attached;
    if (arg.starts_with("--")) {
      if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        attached = arg.substr(eq + 1);
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      attached = arg.substr(2);
    }
    const auto flag = [&]() -> std::string {
      if (attached) return "option " + std::string(name) + " takes no value";
      return {};
    };
    std::string_view value;
    const auto needValue = [&]() -> std::string {
      if (attached) {
        value = *attached;
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return "option " + std::string(name) + " needs a value";
      }
      return {};
    };
    const auto column = [&](std::size_t& out) -> std::string {
      std::string p = needValue();
      if (!p.empty()) return p;
      const std::optional<std::size_t> n = parseCount(value, 1'000'000);
      if (!n)
        return std::string(name) + ": '" + std::string(value) + "' is not a field number from 1";
      out = *n;
      reading.push_back(name);
      return {};
    };
    std::string p;
    if (name == "-h" || name == "--help") {
      p = flag();
      o.help = true;
    } else if (name == "--version") {
      p = flag();
      o.version = true;
    } else if (name == "-q" || name == "--quantiles") {
      if ((p = needValue()).empty()) p = parseQuantiles(value, o.quantiles);
    } else if (name == "--targeted") {
      p = flag();
      o.kind = Kind::targeted;
      kinds.push_back(name);
    } else if (name == "--error") {
      if ((p = needValue()).empty()) {
        double e;
        if ((p = parseFraction("--error", value, smallestError, e)).empty()) o.error = e;
      }
    } else if (name == "--allow-wide") {
      p = flag();
      o.allowWide = true;
    } else if (name == "--low-biased" || name == "--high-biased") {
      if ((p = needValue()).empty()) p = parseFraction(name, value, smallestEpsilon, o.epsilon);
      o.kind = name == "--low-biased" ? Kind::lowBiased : Kind::highBiased;
      kinds.push_back(name);
    } else if (name == "--exact") {
      p = flag();
      o.kind = Kind::exact;
      kinds.push_back(name);
    } else if (name == "--skip-invalid") {
      p = flag();
      o.rules.skipInvalid = true;
      reading.push_back(name);
    } else if (name == "-f" || name == "--field") {
      p = column(o.rules.field);
    } else if (name == "-g" || name == "--group") {
      p = column(o.rules.group);
    } else if (name == "-d" || name == "--delimiter") {
      if ((p = needValue()).empty()) {
        if (value == "\\t") value = "\t";
        if (value.size() != 1 || value[0] == '\n' || value[0] == '\r') {
          p = std::string(name) + ": '" + std::string(value) +
              "' is not one character (other than a line break)";
        } else {
          delimiter = value[0];
          reading.push_back(name);
        }
      }
    } else if (name == "--csv") {
      p = flag();
      csv = true;
      reading.push_back(name);
    } else if (name == "--header") {
      p = flag();
      o.rules.header = true;
      reading.push_back(name);
    } else if (name == "--max-groups") {
      if ((p = needValue()).empty()) {
        const std::optional<std::size_t> n = parseCount(value, 10'000'000);
        if (!n) {
          p = "--max-groups: '" + std::string(value) + "' is not a number from 1 to 10000000";
        } else {
          o.maxGroups = *n;
        }
      }
    } else if (name == "-j" || name == "--jobs") {
      if ((p = needValue()).empty()) {
        const std::optional<std::size_t> n = parseCount(value, 256);
        if (!n) {
          p = std::string(name) + ": '" + std::string(value) + "' is not a number from 1 to 256";
        } else {
          o.jobs = static_cast<unsigned>(*n);
        }
      }
    } else if (name == "--format") {
      if ((p = needValue()).empty()) {
        if (value == "tsv") {
          o.format = Format::tsv;
        } else if (value == "csv") {
          o.format = Format::csv;
        } else if (value == "json") {
          o.format = Format::json;
        } else {
          p = "--format: '" + std::string(value) + "' is not one of tsv, csv and json";
        }
      }
    } else if (name == "--ranks") {
      p = flag();
      o.ranks = true;
    } else if (name == "--merge") {
      p = flag();
      o.merge = true;
    } else if (name == "--save") {
      if ((p = needValue()).empty()) {
        if (value.empty()) p = "--save needs a file name";
        o.save = std::string(value);
      }
    } else {
      p = "unknown option " + std::string(arg);
    }
    if (!p.empty()) return p;
  }
  for (std::string_view k : kinds) {
    if (k != kinds.front()) {
      return "choose one of --targeted, --low-biased, --high-biased and --exact";
    }
  }
  if (csv) {
    o.rules.split = Split::csv;
    o.rules.delimiter = delimiter.value_or(',');
    if (o.rules.delimiter == '"') return "--csv: the delimiter cannot be the quote";
  } else if (delimiter) {
    o.rules.split = Split::delimiter;
    o.rules.delimiter = *delimiter;
  }
  if (o.error && o.kind != Kind::targeted) return "--error applies only to --targeted";
  if (o.merge && (!kinds.empty() || o.error || o.allowWide)) {
    return "--merge takes the error bound from the summaries: --targeted, --error, "
           "--allow-wide, --low-biased, --high-biased and --exact cannot be given";
  }
  if (o.merge && !reading.empty()) {
    return "--merge reads summaries, not numbers: " + std::string(reading.front()) +
           " cannot be given";
  }
  if (o.rules.group != 0 && o.rules.field == 0) {
    return "-g needs -f: the field that holds the values";
  }
  if (o.save && o.kind == Kind::exact) return "--save needs a stream: --exact keeps no summary";
  if (o.save && o.rules.group != 0) {
    return "--save with -g: a summary file holds one stream, not one per group";
  }
  if (o.kind == Kind::targeted && o.error) {
    for (double q : o.quantiles) {
      if (q < tinyQuantile || q >= 1) continue;
      const double room = std::min(q, 1 - q);
      char roomText[32];
      std::snprintf(roomText, sizeof roomText, "%.6g", room);
      if (*o.error < room) continue;
      const std::string what =
          "--error=" + shortest(*o.error) + " at q = " + shortest(q) +
          ": the allowed window reaches past the " + (q < 0.5 ? "start" : "end") +
          " of the data (min(q, 1 - q) = " + roomText + "), so the answer may be the " +
          (q < 0.5 ? "minimum" : "maximum") + " whatever the quantile is";
      if (!o.allowWide) {
        return what + "; use an --error below " + roomText + ", or give --allow-wide";
      }
      o.warnings.push_back("warning: " + what);
    }
  }
  if (o.files.empty()) o.files.emplace_back("-");
  return {};
}

}  // namespace quantile_tool
