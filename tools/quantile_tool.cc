// quantile: prints the count and chosen quantiles of the numbers read from
// files or standard input, through a quantile::Stream (or exactly, by sorting);
// saves the stream's summary to a file (--save) and merges saved summaries
// (--merge).
//
// Error policy: every problem is reported once, at the point it is found, as
// one line "quantile: ..." on standard error, and decides the exit status:
// 0 success, 1 bad input or a file that cannot be read, 2 a malformed command
// line (the reason and the usage on standard error). Nothing is written to
// standard output unless the whole input was read.

#include <fcntl.h>
#include <quantile/serialize.h>
#include <quantile/stream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view usage = R"(usage: quantile [OPTIONS] [FILE...]
       quantile --merge [-q LIST] [--save=FILE] [SUMMARY...]

Reads numbers (one or more per line, separated by white space) from each FILE in
turn, or from standard input when no FILE is given or FILE is "-", and prints the
count and the requested quantiles. With --merge, each SUMMARY (or standard input)
is a summary written by --save instead, and the quantiles printed are those of
everything the summaries stand for.

Options:
  -q, --quantiles=LIST  the quantiles to print, comma-separated, each in [0, 1]
                        (default 0.5,0.9,0.99,0.999)
  --targeted            a targeted stream (the default): one target per quantile q
                        with allowed rank error min(q, 1 - q) / 10 of the count
  --error=E             with --targeted: allowed rank error E of the count at every
                        target instead (0 < E < 1)
  --low-biased=EPS      a low-biased stream: rank error about EPS * q * count
                        (0 < EPS < 1)
  --high-biased=EPS     a high-biased stream: rank error about EPS * (1 - q) * count
                        (0 < EPS < 1)
  --exact               keep and sort every number and print exact answers (memory
                        grows with the input: 8 bytes per number)
  --skip-invalid        skip tokens that are not numbers and report how many were
                        skipped on standard error, instead of stopping at the first
  --save=FILE           also write the stream's summary to FILE (replacing it), for
                        a later --merge; not with --exact
  --merge               the arguments are summaries written by --save: merge them
                        (they must share one error bound, which they carry, so
                        --targeted, --error, --low-biased, --high-biased, --exact
                        and --skip-invalid cannot be given) and print the result
  -h, --help            print this help and exit
  --version             print "quantile VERSION" and exit

Output: the line "count<TAB>N", then one line "Q<TAB>VALUE" per requested quantile,
in the order given. Q and VALUE are the shortest decimals that read back as the same
doubles; VALUE is "nan" when no number was read. Quantile 0 and 1 print the exact
minimum and maximum (with --merge: the summary's smallest and largest values; the
largest is exact). The answer for q is the value of rank max(floor(q * N), 1)
(ranks counted from 1), exactly with --exact, within the stream's rank error
otherwise (fewer than 500 numbers are always answered exactly), and after --merge
within twice that error.

Numbers: decimal floating point such as 1, -2.5, +3e-4, .5 or 6.; "nan", "inf" and
numbers beyond the range of double (such as 1e400) are invalid.

Exit status: 0 on success; 1 on an invalid number, a file that cannot be read or
written, or a summary that cannot be restored or merged (the file and the reason
on standard error); 2 on a malformed command line.
)";

// Reasons for a command-line error; empty means none.
using Problem = std::string;

// What a token is: a number, or why it is not one.
enum class NumberStatus { ok, invalid, notFinite, outOfRange };

// Reads [first, last) into `value` when all of it is a finite decimal number
// that a double can hold (nonzero numbers that would round to 0 are out of
// range too). A leading '+' is accepted, as printf("%+g") writes it.
NumberStatus parseNumber(const char* first, const char* last, double& value) {
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '-' || *first == '+')) return NumberStatus::invalid;
  }
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && ptr == last) return NumberStatus::outOfRange;
  if (ec != std::errc() || ptr != last || first == last) return NumberStatus::invalid;
  if (!std::isfinite(value)) return NumberStatus::notFinite;
  return NumberStatus::ok;
}

std::optional<double> parseOptionNumber(std::string_view text) {
  double v;
  if (parseNumber(text.data(), text.data() + text.size(), v) != NumberStatus::ok) {
    return std::nullopt;
  }
  return v;
}

// A token as it may be shown on a terminal: at most 40 bytes, with bytes that
// are not printable ASCII written as \xHH.
std::string printable(std::string_view token) {
  constexpr std::size_t shown = 40;
  std::string out;
  for (std::size_t i = 0; i < token.size() && i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (token.size() > shown) out += "...";
  return out;
}

std::string shortest(double v) {
  char text[32];
  const auto [ptr, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, ptr) : std::string("?");
}

enum class Kind { targeted, lowBiased, highBiased, exact };

struct Options {
  std::vector<double> quantiles{0.5, 0.9, 0.99, 0.999};
  Kind kind = Kind::targeted;
  std::optional<double> error;  // --error=E
  double epsilon = 0;           // --low-biased / --high-biased
  bool skipInvalid = false;
  bool help = false;
  bool version = false;
  bool merge = false;                // --merge
  std::optional<std::string> save;  // --save=FILE
  std::vector<std::string> files;
};

Problem parseQuantiles(std::string_view list, std::vector<double>& out) {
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
    out.push_back(*q);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

Problem parseEpsilon(std::string_view name, std::string_view text, double& out) {
  const std::optional<double> v = parseOptionNumber(text);
  if (!v || !(*v > 0 && *v < 1)) {
    return std::string(name) + ": '" + std::string(text) +
           "' is not a number greater than 0 and less than 1";
  }
  out = *v;
  return {};
}

// Fills `o` from the command line; returns the reason when it is malformed.
Problem parseCommandLine(int argc, char** argv, Options& o) {
  std::vector<std::string_view> kinds;  // the kind options given, for the conflict check
  bool onlyFiles = false;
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
    const auto flag = [&]() -> Problem {
      if (attached) return "option " + std::string(name) + " takes no value";
      return {};
    };
    std::string_view value;
    const auto needValue = [&]() -> Problem {
      if (attached) {
        value = *attached;
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return "option " + std::string(name) + " needs a value";
      }
      return {};
    };
    Problem p;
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
        if ((p = parseEpsilon("--error", value, e)).empty()) o.error = e;
      }
    } else if (name == "--low-biased" || name == "--high-biased") {
      if ((p = needValue()).empty()) p = parseEpsilon(name, value, o.epsilon);
      o.kind = name == "--low-biased" ? Kind::lowBiased : Kind::highBiased;
      kinds.push_back(name);
    } else if (name == "--exact") {
      p = flag();
      o.kind = Kind::exact;
      kinds.push_back(name);
    } else if (name == "--skip-invalid") {
      p = flag();
      o.skipInvalid = true;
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
  if (o.error && o.kind != Kind::targeted) return "--error applies only to --targeted";
  if (o.merge && (!kinds.empty() || o.error || o.skipInvalid)) {
    return "--merge takes the error bound from the summaries: --targeted, --error, "
           "--low-biased, --high-biased, --exact and --skip-invalid cannot be given";
  }
  if (o.save && o.kind == Kind::exact) return "--save needs a stream: --exact keeps no summary";
  if (o.files.empty()) o.files.emplace_back("-");
  return {};
}

quantile::Stream makeStream(const Options& o) {
  switch (o.kind) {
    case Kind::lowBiased:
      return quantile::NewLowBiased(o.epsilon);
    case Kind::highBiased:
      return quantile::NewHighBiased(o.epsilon);
    case Kind::targeted:
    case Kind::exact:
      break;
  }
  // Quantiles 0 and 1 are answered from the exact minimum and maximum, so they
  // need no target.
  std::map<double, double> targets;
  for (double q : o.quantiles) {
    if (q > 0 && q < 1) targets[q] = o.error ? *o.error : std::min(q, 1 - q) / 10;
  }
  return quantile::NewTargeted(targets);
}

// Where the numbers go: a stream, or (for --exact) a plain list; the count,
// minimum and maximum are kept exactly either way.
class Sink {
 public:
  explicit Sink(const Options& o) : exact(o.kind == Kind::exact), stream(makeStream(o)) {}
  // The stream of merged summaries: counted and answered by the stream itself.
  explicit Sink(quantile::Stream merged)
      : exact(false), fromSummaries(true), stream(std::move(merged)) {}

  void Add(double v) {
    if (exact) {
      values.push_back(v);
    } else {
      stream.Insert(v);
    }
    if (count == 0 || v < min) min = v;
    if (count == 0 || v > max) max = v;
    ++count;
  }

  double Answer(double q) {
    if (fromSummaries) return stream.Count() == 0 ? std::nan("") : stream.Query(q);
    if (count == 0) return std::nan("");
    if (q == 0) return min;
    if (q == 1) return max;
    if (!exact) return stream.Query(q);
    if (!sorted) {
      std::sort(values.begin(), values.end());
      sorted = true;
    }
    // The value of rank max(floor(q * n), 1), as a stream answers before it
    // compresses anything.
    std::size_t i = static_cast<std::size_t>(static_cast<double>(values.size()) * q);
    if (i > 0) --i;
    return values[std::min(i, values.size() - 1)];
  }

  std::int64_t Count() const { return fromSummaries ? stream.Count() : count; }

  // The stream (empty with --exact).
  const quantile::Stream& Stream() const { return stream; }

 private:
  bool exact;
  bool fromSummaries = false;
  quantile::Stream stream;
  std::vector<double> values;
  bool sorted = false;
  std::int64_t count = 0;
  double min = 0;
  double max = 0;
};

// Progress on standard error for a large file read while standard error is a
// terminal: "quantile: NAME: 42%", rewritten in place at most four times a
// second and erased when the file is done.
class Progress {
 public:
  static constexpr off_t largeFile = 64 << 20;

  Progress(std::string name, off_t size)
      : name(std::move(name)), size(size), active(size >= largeFile && isatty(STDERR_FILENO)) {}
  ~Progress() { Clear(); }

  void Update(off_t done) {
    if (!active) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown && now - last < std::chrono::milliseconds(250)) return;
    last = now;
    shown = true;
    std::fprintf(stderr, "\rquantile: %s: %d%%", name.c_str(),
                 static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(size)));
  }

  void Clear() {
    if (shown) std::fputs("\r\033[K", stderr);
    shown = false;
  }

 private:
  std::string name;
  off_t size;
  bool active;
  bool shown = false;
  std::chrono::steady_clock::time_point last;
};

// The first invalid token met, and how many there were.
struct Skipped {
  std::int64_t count = 0;
  std::string where;  // "FILE:LINE: 'TOKEN'" of the first
};

class Reader {
 public:
  Reader(Sink& sink, bool skipInvalid) : sink(sink), skipInvalid(skipInvalid), buf(capacity) {
    for (unsigned char c : std::string_view(" \t\n\r\v\f")) space[c] = true;
  }

  // Feeds every number of the file `name` ("-" for standard input) to the
  // sink. Returns false after reporting on standard error when the file cannot
  // be read or (without skipInvalid) holds an invalid token.
  bool ReadFile(const std::string& path) {
    const bool standardInput = path == "-";
    name = standardInput ? "<stdin>" : path;
    const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "quantile: cannot open %s: %s\n", name.c_str(), std::strerror(errno));
      return false;
    }
    struct stat st;
    const off_t size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    Progress progress(name, size);
    const bool ok = readAll(fd, progress);
    if (!standardInput) close(fd);
    return ok;
  }

  const Skipped& SkippedTokens() const { return skipped; }

 private:
  static constexpr std::size_t capacity = 1 << 20;

  bool readAll(int fd, Progress& progress) {
    line = 1;
    std::size_t carry = 0;  // bytes of an unfinished token at the start of buf
    bool overlong = false;  // inside a token longer than the buffer, already reported
    off_t done = 0;
    while (true) {
      const ssize_t got = read(fd, buf.data() + carry, capacity - carry);
      if (got < 0) {
        if (errno == EINTR) continue;
        progress.Clear();
        std::fprintf(stderr, "quantile: cannot read %s: %s\n", name.c_str(), std::strerror(errno));
        return false;
      }
      done += got;
      progress.Update(done);
      const bool eof = got == 0;
      const char* p = buf.data();
      const char* end = p + carry + got;
      carry = 0;
      if (overlong) {
        // The rest of a token already reported or counted.
        while (p < end && !space[static_cast<unsigned char>(*p)]) ++p;
        if (p == end && !eof) continue;
        overlong = false;
      }
      while (true) {
        while (p < end && space[static_cast<unsigned char>(*p)]) {
          if (*p == '\n') ++line;
          ++p;
        }
        if (p == end) break;
        const char* start = p;
        while (p < end && !space[static_cast<unsigned char>(*p)]) ++p;
        if (p == end && !eof) {
          // The token may go on in the next read: keep it, unless it fills
          // the whole buffer, which no number needs.
          if (start == buf.data() && end - start == static_cast<std::ptrdiff_t>(capacity)) {
            if (!invalid(std::string_view(start, 64), NumberStatus::invalid, progress)) {
              return false;
            }
            overlong = true;
            break;
          }
          carry = static_cast<std::size_t>(end - start);
          std::memmove(buf.data(), start, carry);
          break;
        }
        double v;
        const NumberStatus status = parseNumber(start, p, v);
        if (status == NumberStatus::ok) {
          sink.Add(v);
        } else if (!invalid(std::string_view(start, p - start), status, progress)) {
          return false;
        }
      }
      if (eof) return true;
    }
  }

  // Records or reports an invalid token; false when the run must stop.
  bool invalid(std::string_view token, NumberStatus status, Progress& progress) {
    if (skipInvalid) {
      if (skipped.count++ == 0) {
        skipped.where = name + ":" + std::to_string(line) + ": '" + printable(token) + "'";
      }
      return true;
    }
    const char* why = status == NumberStatus::notFinite    ? " (nan and inf are not accepted)"
                      : status == NumberStatus::outOfRange ? " (out of the range of double)"
                                                           : "";
    progress.Clear();
    std::fprintf(stderr, "quantile: %s:%lld: invalid number '%s'%s\n", name.c_str(),
                 static_cast<long long>(line), printable(token).c_str(), why);
    return false;
  }

  Sink& sink;
  bool skipInvalid;
  std::vector<char> buf;
  bool space[256] = {};
  std::string name;
  std::int64_t line = 1;
  Skipped skipped;
};

// A saved summary larger than this is refused rather than read into memory
// (it would stand for some 20 million entries).
constexpr std::size_t largestSummary = std::size_t{256} << 20;

// Reads the whole of `path` ("-" for standard input) into `out`. Returns false
// after reporting on standard error when it cannot be read or is too large.
bool readSummaryFile(const std::string& path, const std::string& name, std::string& out) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "quantile: cannot open %s: %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  out.clear();
  char chunk[1 << 16];
  bool ok = true;
  while (true) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "quantile: cannot read %s: %s\n", name.c_str(), std::strerror(errno));
      ok = false;
      break;
    }
    if (got == 0) break;
    if (out.size() + static_cast<std::size_t>(got) > largestSummary) {
      std::fprintf(stderr, "quantile: %s: larger than 256 MiB, too large for a saved summary\n",
                   name.c_str());
      ok = false;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(got));
  }
  if (!standardInput) close(fd);
  return ok;
}

// The error bound as the messages show it: "low-biased 0.01",
// "targeted {0.5: 0.05, 0.99: 0.001}".
std::string describe(const quantile::BoundParameters& b) {
  switch (b.Kind) {
    case quantile::BoundKind::kLowBiased:
      return "low-biased " + shortest(b.Epsilon);
    case quantile::BoundKind::kHighBiased:
      return "high-biased " + shortest(b.Epsilon);
    case quantile::BoundKind::kTargeted:
      break;
  }
  std::string out = "targeted {";
  for (const auto& [q, e] : b.Targets) {
    if (out.back() != '{') out += ", ";
    out += shortest(q) + ": " + shortest(e);
  }
  return out + "}";
}

// Restores every summary in `files` and merges them into `merged`. Returns
// false after reporting on standard error when one cannot be read, restored
// or merged.
bool mergeSummaries(const std::vector<std::string>& files, std::optional<quantile::Stream>& merged) {
  std::string first;  // the file whose bound the others must share
  std::string bytes;
  for (const std::string& path : files) {
    const std::string name = path == "-" ? "<stdin>" : path;
    if (!readSummaryFile(path, name, bytes)) return false;
    std::string why;
    std::optional<quantile::Stream> s = quantile::Deserialize(bytes, &why);
    if (!s) {
      std::fprintf(stderr, "quantile: %s: not a summary this program can restore: %s\n",
                   name.c_str(), why.c_str());
      return false;
    }
    if (!merged) {
      merged = std::move(s);
      first = name;
    } else if (!merged->Merge(*s)) {
      std::fprintf(stderr,
                   "quantile: %s: its error bound (%s) differs from that of %s (%s); only "
                   "summaries of the same bound merge\n",
                   name.c_str(), describe(s->Bound()).c_str(), first.c_str(),
                   describe(merged->Bound()).c_str());
      return false;
    }
  }
  return true;
}

// Writes `bytes` to `path`, replacing it. Returns false after reporting on
// standard error when it cannot.
bool writeSummaryFile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "quantile: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) break;
    done += static_cast<std::size_t>(put);
  }
  const int writeErrno = errno;
  const bool closed = close(fd) == 0;
  if (done < bytes.size() || !closed) {
    std::fprintf(stderr, "quantile: cannot write %s: %s\n", path.c_str(),
                 std::strerror(done < bytes.size() ? writeErrno : errno));
    return false;
  }
  return true;
}

int run(int argc, char** argv) {
  Options o;
  if (const Problem p = parseCommandLine(argc, argv, o); !p.empty()) {
    std::fprintf(stderr, "quantile: %s\n\n%.*s", p.c_str(), static_cast<int>(usage.size()),
                 usage.data());
    return 2;
  }
  if (o.help) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (o.version) {
    std::fputs("quantile " QUANTILE_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  std::optional<Sink> sinkHolder;
  if (o.merge) {
    std::optional<quantile::Stream> merged;
    if (!mergeSummaries(o.files, merged)) return 1;
    sinkHolder.emplace(std::move(*merged));
  } else {
    sinkHolder.emplace(o);
    Reader reader(*sinkHolder, o.skipInvalid);
    for (const std::string& file : o.files) {
      if (!reader.ReadFile(file)) return 1;
    }
    if (const Skipped& s = reader.SkippedTokens(); s.count > 0) {
      std::fprintf(stderr, "quantile: skipped %lld invalid token%s; the first: %s\n",
                   static_cast<long long>(s.count), s.count == 1 ? "" : "s", s.where.c_str());
    }
  }
  Sink& sink = *sinkHolder;
  // Saved before any query, which would flush the pending values.
  if (o.save && !writeSummaryFile(*o.save, quantile::Serialize(sink.Stream()))) return 1;

  std::string out = "count\t" + std::to_string(sink.Count()) + "\n";
  for (double q : o.quantiles) out += shortest(q) + "\t" + shortest(sink.Answer(q)) + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "quantile: cannot write the output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
