/*
 * Turns the command line into an Options value, builds the --help text, and derives the rank-error
 * targets of a targeted stream. One table, kOptions, drives both parsing and help: each row pairs
 * its description with a function that stores the option's value. parseCommandLine reads the
 * arguments left to right through that table, then runs the checks that need several options
 * together, and stops at the first refusal. Settings whose meaning depends on other options wait
 * in a Given until the loop ends, so the order of options does not matter to them. Nearly every
 * step reports through a returned string, where empty means accepted and anything else is the
 * reason to print.
 */
#include "tools/options.h"

#include <quantile/bound.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace quantile_tool {

namespace {

// The text --help prints before the options, and after them.
constexpr std::string_view usageHead = R"(usage: quantile [OPTIONS] [FILE...]
       quantile --merge [-q LIST] [--format=F] [--save=FILE] [SUMMARY...]

Reads numbers from each FILE in turn, or from standard input when no FILE is
given or FILE is "-", and prints the count and the requested quantiles. By
default every white-space separated token is a number (any number per line);
with -f, field N of each line is. With --merge, each SUMMARY (or standard
input) is a summary written by --save instead.

)";
// A raw string, printed as it stands: line breaks here are line breaks in the help. The figures in
// it are plain text and not built from constants, so a change such as a new heldValues in
// tools/groups.h has to be repeated here by hand.
constexpr std::string_view usageTail =
    R"(Output (tsv): the line "count<TAB>N", then one line "Q<TAB>VALUE" per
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

}  // namespace

namespace {

// Uses the same parser as the input data, so an option accepts exactly the number syntax the data
// does. `v` is read only after the status says ok; on any other status it may be unset.
std::optional<double> parseOptionNumber(std::string_view text) {
  double v;
  if (parseNumber(text.data(), text.data() + text.size(), v) != NumberStatus::ok) {
    return std::nullopt;
  }
  return v;
}

// Accepts plain digits only: no sign, space or decimal point, and a result from 1 to `most`. The
// limit of 12 characters keeps the sum at or below 999,999,999,999, so the multiplication cannot
// overflow a 64-bit size_t; it counts leading zeros too.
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

// Replaces the whole list, so the defaults disappear at the first -q and a later -q overrides an
// earlier one. Order and duplicates are kept, because the output follows this list. On a refusal
// `out` keeps the items read so far, which is harmless only because the caller then gives up on
// the command line.
std::string parseQuantiles(std::string_view list, std::vector<double>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    // For "0.5,0.9" the first comma is at 3, so the item is "0.5" and start becomes 4; the next
    // search finds none, the item is "0.9" and the loop returns. After a trailing comma start
    // equals the list's size, which substr still accepts, giving an empty item.
    const std::size_t comma = list.find(',', start);
    const std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::optional<double> q = parseOptionNumber(item);
    if (!q || *q < 0 || *q > 1) {
      return "-q: '" + std::string(item) + "' is not a quantile in [0, 1]";
    }
    // Tested before the push, so exactly mostQuantiles items are accepted and the next valid one
    // is refused.
    if (out.size() == mostQuantiles) {
      return "-q: more than " + std::to_string(mostQuantiles) + " quantiles";
    }
    out.push_back(*q);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

// Checks the open range (0, 1) first and the floor second, so 0 or 2 gets the range message while
// 0.00005 for --error gets the longer one about cost. A value equal to the floor passes. `out` is
// written only on success.
std::string parseFraction(std::string_view name, std::string_view text, double floor, double& out) {
  const std::optional<double> v = parseOptionNumber(text);
  // Written as a negated conjunction so that a value which compares false with everything would be
  // refused too.
  if (!v || !(*v > 0 && *v < 1)) {
    return std::string(name) + ": '" + std::string(text) +
           "' is not a number greater than 0 and less than 1";
  }
  if (*v < floor) {
    char floorText[32];
    // %g prints the floors in their short form, such as 0.0001 and 0.001, matching the help text.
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
  // hardware_concurrency may return 0 when the number of cores is unknown; the clamp turns that
  // into 1. The upper bound of 64 holds only for this default: -j accepts up to 256.
  return std::clamp(n, 1u, 64u);
}

}  // namespace

// The result is keyed by quantile, so a quantile requested twice has one target. It may be built
// from an empty list, as with -q 0,1, where both answers come from the ends.
std::map<double, double> targetsFor(const Options& o) {
  // Quantiles 0 and 1, and those whose rank is 1 whatever the count, are
  // answered from the exact minimum and maximum: they need no target.
  std::vector<double> qs;
  for (double q : o.quantiles) {
    if (q >= tinyQuantile && q < 1) qs.push_back(q);
  }
  std::map<double, double> targets = quantile::DefaultTargets(qs);
  // The binding is a reference, so this rewrites the map's errors in place. With --error=0.01
  // every target becomes 0.01 * 0.98 = 0.0098; without it, the median's default of 0.001 becomes
  // 0.00098.
  for (auto& [q, error] : targets) error = (o.error ? *o.error : error) * targetMargin;
  return targets;
}

namespace {

// What the options given so far leave for the checks after the loop.
struct Given {
  // Names as typed, without their values. Both lists hold views into argv, so they are valid only
  // as long as the arguments are.
  std::vector<std::string_view> kinds;    // the kind options given, for the conflict check
  std::vector<std::string_view> reading;  // options about reading numbers, refused with --merge
  bool csv = false;
  std::optional<char> delimiter;
};

// Reads an option's value (empty for a flag) into the options; returns the
// reason when it is refused.
using Apply = std::string (*)(Options& o, Given& g, std::string_view name, std::string_view value);

// One option: where --help lists it and how it reads, the parser and --help
// both read this table.
struct OptionRow {
  // Rows of one section must stand next to each other: buildUsage prints a heading each time the
  // section changes, so a stray row would repeat it.
  std::string_view section;  // the heading --help lists it under
  char shortName;            // 0: none
  std::string_view longName;
  // Also steers parsing: optionValue demands a value exactly when this is not empty.
  std::string_view metavar;  // empty: a flag, which takes no value
  std::string_view help;     // lines, each after the first indented under it
  // Called once per occurrence, in command-line order, so for options that store a single value
  // the last one wins.
  Apply apply;
};

// Records the name as well as the kind, because targeted is also the default: o.kind alone cannot
// tell whether --targeted was given.
std::string setKind(Options& o, Given& g, std::string_view name, Kind kind) {
  o.kind = kind;
  g.kinds.push_back(name);
  return {};
}

// --low-biased=EPS or --high-biased=EPS.
std::string setBiased(Options& o, Given& g, std::string_view name, std::string_view value,
                      Kind kind) {
  std::string p = parseFraction(name, value, smallestEpsilon, o.epsilon);
  setKind(o, g, name, kind);
  return p;
}

// Zero is refused because ParseRules uses field 0 and group 0 to mean that none was chosen. The
// name is recorded only on success, for the check against --merge.
std::string column(Given& g, std::string_view name, std::string_view value, std::size_t& out) {
  const std::optional<std::size_t> n = parseCount(value, 1'000'000);
  if (!n) return std::string(name) + ": '" + std::string(value) + "' is not a field number from 1";
  out = *n;
  g.reading.push_back(name);
  return {};
}

// Lambdas without captures convert to the Apply function pointer. The limits written in the help
// strings are copies of values kept elsewhere (smallestError, smallestEpsilon, mostQuantiles, the
// default of maxGroups and the bounds passed to parseCount), so change both together.
const OptionRow kOptions[] = {
    {"Quantiles and accuracy", 'q', "quantiles", "LIST",
     "the quantiles to print, comma-separated, each in [0, 1]\n"
     "(default 0.5,0.9,0.99,0.999; at most 100)",
     [](Options& o, Given&, std::string_view, std::string_view v) {
       return parseQuantiles(v, o.quantiles);
     }},
    {"Quantiles and accuracy", 0, "targeted", "",
     "a targeted stream (the default): one target per\n"
     "quantile q with allowed rank error\n"
     "max(min(q, 1 - q), 0.0002) / 500 of the count (0.001\n"
     "at the median, 0.00002 at 0.99, 0.000002 at 0.999)",
     [](Options& o, Given& g, std::string_view n, std::string_view) {
       return setKind(o, g, n, Kind::targeted);
     }},
    {"Quantiles and accuracy", 0, "error", "E",
     "with --targeted: allowed rank error E of the count at\n"
     "every target instead (0.0001 <= E < 1); a target whose\n"
     "window reaches past an end (E >= min(q, 1 - q)) is\n"
     "refused unless --allow-wide is given",
     [](Options& o, Given&, std::string_view, std::string_view v) {
       double e;
       std::string p = parseFraction("--error", v, smallestError, e);
       // o.error being set means that --error was given, which later checks rely on, so it is
       // assigned only once the value is accepted. `e` has no value after a refusal.
       if (p.empty()) o.error = e;
       return p;
     }},
    {"Quantiles and accuracy", 0, "allow-wide", "", "accept such targets, with a warning",
     [](Options& o, Given&, std::string_view, std::string_view) {
       o.allowWide = true;
       // Spelled out instead of {} because a lambda without a declared return type cannot deduce
       // one from empty braces.
       return std::string();
     }},
    {"Quantiles and accuracy", 0, "low-biased", "EPS",
     "a low-biased stream: rank error about EPS * q * count\n"
     "(0.001 <= EPS < 1)",
     [](Options& o, Given& g, std::string_view n, std::string_view v) {
       return setBiased(o, g, n, v, Kind::lowBiased);
     }},
    {"Quantiles and accuracy", 0, "high-biased", "EPS",
     "a high-biased stream: rank error about\n"
     "EPS * (1 - q) * count (0.001 <= EPS < 1)",
     [](Options& o, Given& g, std::string_view n, std::string_view v) {
       return setBiased(o, g, n, v, Kind::highBiased);
     }},
    {"Quantiles and accuracy", 0, "exact", "",
     "keep and sort every number: exact answers; about 8\n"
     "bytes per number (up to 16 from a pipe)\n"
     "Errors and epsilons below the floors above are refused:\n"
     "the summary would cost more than --exact.",
     [](Options& o, Given& g, std::string_view n, std::string_view) {
       return setKind(o, g, n, Kind::exact);
     }},
    {"Fields and groups", 'f', "field", "N",
     "the value is field N of each line (from 1); a line\n"
     "without it is an error (or skipped with --skip-invalid)",
     [](Options& o, Given& g, std::string_view n, std::string_view v) {
       return column(g, n, v, o.rules.field);
     }},
    {"Fields and groups", 'd', "delimiter", "C",
     "fields are separated by the one character C (\\t for a\n"
     "tab) instead of runs of white space",
     [](Options&, Given& g, std::string_view n, std::string_view v) {
       // The two characters backslash and t stand for a tab, so that no real tab has to be typed
       // in a shell. The view then points at a string literal, which outlives the call.
       if (v == "\\t") v = "\t";
       // Size counts bytes, so a character that takes several bytes in UTF-8 is refused. Line
       // breaks are refused because lines are cut, and a CR before the break dropped, before the
       // fields are split.
       if (v.size() != 1 || v[0] == '\n' || v[0] == '\r') {
         return std::string(n) + ": '" + std::string(v) +
                "' is not one character (other than a line break)";
       }
       // Kept aside, since its effect depends on --csv, which may still follow; applyKindAndSplit
       // decides.
       g.delimiter = v[0];
       g.reading.push_back(n);
       return std::string();
     }},
    {"Fields and groups", 0, "csv", "",
     "fields are CSV (RFC 4180): separated by commas (or C),\n"
     "\"double quotes\" protect delimiters, \"\" is a quote",
     [](Options&, Given& g, std::string_view n, std::string_view) {
       g.csv = true;
       g.reading.push_back(n);
       return std::string();
     }},
    {"Fields and groups", 0, "header", "", "skip the first line of each file",
     [](Options& o, Given& g, std::string_view n, std::string_view) {
       o.rules.header = true;
       g.reading.push_back(n);
       return std::string();
     }},
    {"Fields and groups", 'g', "group", "N",
     "quantiles per distinct key in field N (needs -f), one\n"
     "stream per key, in the order of the keys' bytes; a\n"
     "group holds its numbers (8 bytes each) until it has 500",
     [](Options& o, Given& g, std::string_view n, std::string_view v) {
       return column(g, n, v, o.rules.group);
     }},
    {"Fields and groups", 0, "max-groups", "N", "refuse more than N groups (default 100000)",
     [](Options& o, Given&, std::string_view, std::string_view v) {
       const std::optional<std::size_t> n = parseCount(v, 10'000'000);
       if (!n) return "--max-groups: '" + std::string(v) + "' is not a number from 1 to 10000000";
       o.maxGroups = *n;
       return std::string();
     }},
    {"Fields and groups", 0, "skip-invalid", "",
     "skip tokens, fields or lines that are not numbers or\n"
     "lack the field, and report how many on standard error",
     [](Options& o, Given& g, std::string_view n, std::string_view) {
       o.rules.skipInvalid = true;
       g.reading.push_back(n);
       return std::string();
     }},
    {"Input and output", 'j', "jobs", "N",
     "parse and summarise with N threads (default: the\n"
     "number of cores); the output does not depend on N:\n"
     "inputs over 1,024,000 numbers are summarised in\n"
     "segments of that many, combined in order",
     [](Options& o, Given&, std::string_view name, std::string_view v) {
       const std::optional<std::size_t> n = parseCount(v, 256);
       if (!n)
         return std::string(name) + ": '" + std::string(v) + "' is not a number from 1 to 256";
       // The cast cannot lose anything, as parseCount has bounded the number by 256. With 1,
       // runPipeline reads and parses on the calling thread and starts no others.
       o.jobs = static_cast<unsigned>(*n);
       return std::string();
     }},
    {"Input and output", 0, "format", "F", "tsv (default), csv or json",
     [](Options& o, Given&, std::string_view, std::string_view v) {
       if (v == "tsv") {
         o.format = Format::tsv;
       } else if (v == "csv") {
         o.format = Format::csv;
       } else if (v == "json") {
         o.format = Format::json;
       } else {
         return "--format: '" + std::string(v) + "' is not one of tsv, csv and json";
       }
       return std::string();
     }},
    {"Input and output", 0, "ranks", "",
     "after each value, the ranks it is guaranteed to stand\n"
     "at: MIN_RANK and MAX_RANK (see Answers below)",
     [](Options& o, Given&, std::string_view, std::string_view) {
       o.ranks = true;
       return std::string();
     }},
    {"Input and output", 0, "save", "FILE",
     "also write the stream's summary to FILE (replacing\n"
     "it), for a later --merge; not with --exact or -g",
     [](Options& o, Given&, std::string_view, std::string_view v) {
       o.save = std::string(v);
       // Catches "--save=" and an empty next argument: both count as a value for optionValue, so
       // the missing name has to be noticed here.
       return v.empty() ? std::string("--save needs a file name") : std::string();
     }},
    {"Input and output", 0, "merge", "",
     "the arguments are summaries written by --save: merge\n"
     "them (they carry their error bound, so the options\n"
     "that choose a stream, read fields or skip cannot be\n"
     "given) and print the result",
     [](Options& o, Given&, std::string_view, std::string_view) {
       o.merge = true;
       return std::string();
     }},
    {"Input and output", 'h', "help", "", "print this help and exit",
     [](Options& o, Given&, std::string_view, std::string_view) {
       // Only sets a flag and reading goes on, so a malformed argument or refused combination
       // elsewhere on the line is still reported by parseCommandLine. Acting on the flag is left
       // to the caller.
       o.help = true;
       return std::string();
     }},
    {"Input and output", 0, "version", "", "print \"quantile VERSION\" and exit",
     [](Options& o, Given&, std::string_view, std::string_view) {
       o.version = true;
       return std::string();
     }},
};

// The option named `name` ("-q" or "--quantiles"), if there is one.
const OptionRow* findOption(std::string_view name) {
  for (const OptionRow& row : kOptions) {
    // A short name matches only a name of exactly two characters, so splitArgument must have cut
    // off any attached value first. Long names must match in full; abbreviations are not
    // recognised.
    if ((name.size() == 2 && name[0] == '-' && row.shortName != 0 && name[1] == row.shortName) ||
        (name.starts_with("--") && name.substr(2) == row.longName)) {
      return &row;
    }
  }
  return nullptr;
}

// --help: the head, each section's options as the table lists them (the
// name column 24 wide, help lines after the first indented to it), the tail.
std::string buildUsage() {
  constexpr std::size_t column = 24;
  std::string out(usageHead);
  std::string_view section;
  for (const OptionRow& row : kOptions) {
    if (row.section != section) {
      if (!section.empty()) out += "\n";
      section = row.section;
      out.append(section).append(":\n");
    }
    std::string name = "  ";
    if (row.shortName != 0) {
      name.push_back('-');
      name.push_back(row.shortName);
      name.append(", ");
    }
    name.append("--").append(row.longName);
    if (!row.metavar.empty()) name.append("=").append(row.metavar);
    // Pads to the column but leaves at least two spaces before the help. "  -q, --quantiles=LIST"
    // is 22 characters, so 22 + 2 just fits the 24; a longer name would push its own first help
    // line to the right.
    name.resize(std::max(name.size() + 2, column), ' ');
    std::string_view help = row.help;
    bool first = true;
    // Each pass prints one help line, the first after the name and the others after 24 spaces. The
    // name is printed only inside this loop, so a row with an empty help would not be listed at
    // all.
    while (!help.empty()) {
      const std::size_t end = help.find('\n');
      out.append(first ? name : std::string(column, ' ')).append(help.substr(0, end)).append("\n");
      first = false;
      help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
    }
  }
  return out.append("\n").append(usageTail);
}

}  // namespace

std::string_view usage() {
  // Built on the first call and kept for the rest of the program, which is what keeps the returned
  // view valid.
  static const std::string text = buildUsage();
  return text;
}

namespace {

// An option argument split into its name and the value attached to it:
// "--name=value" or "-qvalue" (nothing attached to "--name" or "-q").
struct SplitArgument {
  std::string_view name;
  std::optional<std::string_view> attached;
};

SplitArgument splitArgument(std::string_view arg) {
  SplitArgument out{arg, std::nullopt};
  if (arg.starts_with("--")) {
    // Cuts at the first '=', so the value may contain more of them: "--save=a=b" gives "--save"
    // and "a=b". "--save=" attaches an empty value, which differs from attaching none.
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      out.name = arg.substr(0, eq);
      out.attached = arg.substr(eq + 1);
    }
  } else if (arg.size() > 2) {
    // "-q0.5,0.9" becomes "-q" and "0.5,0.9". Short flags therefore cannot be bundled: the letters
    // after the first count as an attached value, which a flag refuses.
    out.name = arg.substr(0, 2);
    out.attached = arg.substr(2);
  }
  return out;
}

// Sets `value` to the value of option `row` given as `split`: none for a
// flag, else the attached one or the next argument (argv[i + 1], taking it:
// i moves past it). Returns the reason when the value is missing or given
// to a flag.
std::string optionValue(const OptionRow& row, const SplitArgument& split, int argc, char** argv,
                        int& i, std::string_view& value) {
  if (row.metavar.empty()) {
    if (split.attached) return "option " + std::string(split.name) + " takes no value";
  } else if (split.attached) {
    value = *split.attached;
  } else if (i + 1 < argc) {
    // The next argument is taken whatever it looks like, even with a leading dash. For "-q 0.5
    // data.txt", i moves from 1 to 2 here and the loop in readArguments steps to 3, the file.
    value = argv[++i];
  } else {
    return "option " + std::string(split.name) + " needs a value";
  }
  return {};
}

// Reads the arguments after the program's name in order: files into
// o.files, each option through its row of kOptions into `o` and `g`.
// Returns the first refusal (empty when every argument reads).
std::string readArguments(int argc, char** argv, Options& o, Given& g) {
  bool onlyFiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" is standard input and not an option. The test for an empty argument must come
    // before arg[0], which an empty view does not have. A file whose name starts with a dash has
    // to follow "--".
    if (onlyFiles || arg == "-" || arg.empty() || arg[0] != '-') {
      o.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    const SplitArgument split = splitArgument(arg);
    const OptionRow* row = findOption(split.name);
    if (row == nullptr) return "unknown option " + std::string(arg);
    // Stays empty for a flag, since optionValue sets it only for options that take one.
    std::string_view value;
    if (std::string p = optionValue(*row, split, argc, argv, i, value); !p.empty()) return p;
    if (std::string p = row->apply(o, g, split.name, value); !p.empty()) return p;
  }
  return {};
}

// Refuses two different kind options; then sets how lines split from --csv
// and -d, refusing the quote as the CSV delimiter.
std::string applyKindAndSplit(const Given& g, Options& o) {
  // Compares names, not values, so repeating one option is accepted: with --low-biased=0.01
  // --low-biased=0.02 the later epsilon stands. With no kind given the loop does not run, so
  // front() is not called on an empty list.
  for (std::string_view k : g.kinds) {
    if (k != g.kinds.front()) {
      return "choose one of --targeted, --low-biased, --high-biased and --exact";
    }
  }
  if (g.csv) {
    o.rules.split = Split::csv;
    // In CSV mode -d only replaces the comma: --csv -d ';' keeps the quoting rules and splits at
    // semicolons. Given neither option, the split keeps its default.
    o.rules.delimiter = g.delimiter.value_or(',');
    if (o.rules.delimiter == '"') return "--csv: the delimiter cannot be the quote";
  } else if (g.delimiter) {
    o.rules.split = Split::delimiter;
    o.rules.delimiter = *g.delimiter;
  }
  return {};
}

// The combinations of options that are refused, checked in this order.
std::string checkCombinations(const Given& g, const Options& o) {
  if (o.error && o.kind != Kind::targeted) return "--error applies only to --targeted";
  // Looks at g.kinds and not o.kind, so that an explicit --targeted is refused as well although it
  // names the default.
  if (o.merge && (!g.kinds.empty() || o.error || o.allowWide)) {
    return "--merge takes the error bound from the summaries: --targeted, --error, "
           "--allow-wide, --low-biased, --high-biased and --exact cannot be given";
  }
  if (o.merge && !g.reading.empty()) {
    return "--merge reads summaries, not numbers: " + std::string(g.reading.front()) +
           " cannot be given";
  }
  if (o.rules.group != 0 && o.rules.field == 0) {
    return "-g needs -f: the field that holds the values";
  }
  // Runs after the kinds were found to agree, so o.kind is the one kind asked for, or the default.
  if (o.save && o.kind == Kind::exact) return "--save needs a stream: --exact keeps no summary";
  if (o.save && o.rules.group != 0) {
    return "--save with -g: a summary file holds one stream, not one per group";
  }
  return {};
}

// With --targeted and --error: each target whose allowed window reaches past
// an end of the data (--error >= min(q, 1 - q)) is refused, or with
// --allow-wide added to o.warnings. Returns the first refusal.
std::string checkWideTargets(Options& o) {
  if (o.kind != Kind::targeted || !o.error) return {};
  for (double q : o.quantiles) {
    // The same limits as in targetsFor: these quantiles get no target, so there is no window to
    // check. Keep the two conditions in step.
    if (q < tinyQuantile || q >= 1) continue;
    // The distance from q to the nearer end, as a fraction of the count. With --error=0.02, q =
    // 0.5 has room 0.5 and passes, while q = 0.99 has about 0.01, so its window runs past the end
    // and the answer may be the maximum.
    const double room = std::min(q, 1 - q);
    char roomText[32];
    // Six digits hide the rounding of the subtraction: 1 - 0.99 is 0.010000000000000009 as a
    // double but prints as 0.01.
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
    // The loop goes on, so each quantile concerned adds its own warning; without --allow-wide only
    // the first is reported.
    o.warnings.push_back("warning: " + what);
  }
  return {};
}

}  // namespace

std::string parseCommandLine(int argc, char** argv, Options& o) {
  Given g;
  // Set before the arguments are read, so that -j can override it.
  o.jobs = defaultJobs();
  if (std::string p = readArguments(argc, argv, o, g); !p.empty()) return p;
  // Must precede the two checks below, which read o.kind as settled.
  if (std::string p = applyKindAndSplit(g, o); !p.empty()) return p;
  if (std::string p = checkCombinations(g, o); !p.empty()) return p;
  if (std::string p = checkWideTargets(o); !p.empty()) return p;
  // Added last, so no files on the command line means standard input, with --merge as well; the
  // caller can count on at least one entry after success.
  if (o.files.empty()) o.files.emplace_back("-");
  return {};
}

}  // namespace quantile_tool
