// quantile: prints the count and chosen quantiles of the numbers read from
// files or standard input (every token, or one field of each line, overall
// or per group key), through quantile::Stream (or exactly, by sorting);
// saves a stream's summary to a file (--save) and merges saved summaries
// (--merge). The command line is read in options.cc, the input in parse.cc
// (fields.cc splits lines), each group's numbers kept and answered by
// accumulator.cc (long inputs in segments, segments.cc), and the results are
// written by output.cc.
//
// Error policy: every problem is reported once, at the point it is found, as
// one line "quantile: ..." on standard error, and decides the exit status:
// 0 success, 1 bad input or a file that cannot be read or written, 2 a
// malformed or refused command line (the reason and a hint to --help on
// standard error). Nothing is written to standard output unless the whole input was
// read. Bad input is named by FILE:LINE, the first in input order whatever
// the number of parsing threads.

#include <fcntl.h>
#include <quantile/combine.h>
#include <quantile/serialize.h>
#include <quantile/stream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/accumulator.h"
#include "tools/fields.h"
#include "tools/groups.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/parse.h"

namespace quantile_tool {
namespace {

// Every stream of the tool batches its values as it grows: a group's stream
// starts with a buffer of a few values, and a value costs about the same
// whatever the error asked for.
constexpr quantile::StreamOptions kStreamOptions{quantile::Batch::kGrowing};

quantile::Stream makeStream(const Options& o) {
  switch (o.kind) {
    case Kind::lowBiased:
      return quantile::NewLowBiased(o.epsilon, kStreamOptions);
    case Kind::highBiased:
      return quantile::NewHighBiased(o.epsilon, kStreamOptions);
    case Kind::targeted:
    case Kind::exact:
      break;
  }
  // Quantiles 0 and 1 (and those whose rank is 1 whatever the count) are
  // answered from the exact minimum and maximum, so they need no target.
  return quantile::NewTargeted(targetsFor(o), kStreamOptions);
}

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

// Restored summaries combined at once (the result so far among them), so
// that at most this many are held in memory whatever the number of files.
constexpr std::size_t summariesPerCombine = 16;

// Restores every summary in `files` and combines them, in order, into
// `merged` with quantile::Combine. Returns false after reporting on standard
// error when one cannot be read or restored, or has another bound than the
// first.
bool mergeSummaries(const std::vector<std::string>& files,
                    std::optional<quantile::Stream>& merged) {
  std::string first;  // the file whose bound the others must share
  std::string bytes;
  std::vector<quantile::Stream> held;  // the result so far first, then those restored since
  const auto combineHeld = [&] {
    std::vector<quantile::Stream*> streams;
    streams.reserve(held.size());
    for (quantile::Stream& s : held) streams.push_back(&s);
    // Every stream held has the first one's bound, so Combine gives one,
    // within the rollup size limit however many files are merged.
    quantile::Stream combined =
        *quantile::Combine(streams, quantile::CombineOptions{quantile::kRollupSizeLimit});
    held.clear();
    held.push_back(std::move(combined));
  };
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
    if (held.empty()) {
      first = name;
    } else if (s->Bound() != held.front().Bound()) {
      std::fprintf(stderr,
                   "quantile: %s: its error bound (%s) differs from that of %s (%s); only "
                   "summaries of the same bound merge\n",
                   name.c_str(), quantile::ToString(s->Bound()).c_str(), first.c_str(),
                   quantile::ToString(held.front().Bound()).c_str());
      return false;
    }
    held.push_back(std::move(*s));
    if (held.size() == summariesPerCombine) combineHeld();
  }
  if (held.size() > 1) combineHeld();
  if (!held.empty()) merged = std::move(held.front());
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

// Takes the parsed chunks of the input in input order into `all` (or, with
// -g, `groups`), keeping the file and line each chunk starts at for the
// messages, the progress of a large file, and the count of skipped records.
// Every problem is reported on standard error as it is found.
class InputConsumer {
 public:
  InputConsumer(const Options& o, Accumulator& all, GroupTable* groups)
      : o_(o),
        all_(all),
        groups_(groups),
        grouped_(o.rules.group != 0),
        exact_(o.kind == Kind::exact),
        regular_(exact_ && !grouped_ ? ChunkReader::RegularSize(o.files) : 0) {}

  // Takes one chunk and its parse; false, after reporting, when the run
  // must stop.
  bool consume(const Chunk& c, const ParsedChunk& out) {
    if (c.file != currentFile_ || c.fileStart) startFile(c);
    if (c.kind == Chunk::Kind::error) {
      report(c.error);
      return false;
    }
    progress_->Update(c.fileDone);
    if (grouped_) {
      if (!addGroups(out)) return false;
    } else {
      addValues(c, out);
    }
    noteSkipped(out);
    if (out.failure) {
      report(name_ + ":" + std::to_string(line_ + out.failure->line) + ": " + out.failure->what);
      return false;
    }
    line_ += out.lines;
    return true;
  }

  // After the whole input: how many records were skipped, and the first.
  void reportSkipped() const {
    if (skipped_ == 0) return;
    const char* noun = o_.rules.tokens() ? "token" : o_.rules.field == 0 ? "field" : "line";
    std::fprintf(stderr, "quantile: skipped %lld invalid %s%s; the first: %s\n",
                 static_cast<long long>(skipped_), noun, skipped_ == 1 ? "" : "s",
                 firstSkipped_.c_str());
  }

 private:
  // A chunk of another file, or the first of a file: lines count from 1
  // again, and a new progress starts unless the file could not be read.
  void startFile(const Chunk& c) {
    currentFile_ = c.file;
    line_ = 1;
    name_ = displayName(o_.files[c.file]);
    progress_.reset();
    if (c.kind != Chunk::Kind::error) progress_.emplace(name_, c.fileSize);
  }

  // Each group of the chunk into its key's group; false, after reporting,
  // past --max-groups keys.
  bool addGroups(const ParsedChunk& out) {
    const std::optional<std::size_t> past = groups_->Add(out, o_.maxGroups);
    if (!past) return true;
    const ParsedGroup& g = out.groups[*past];
    report(name_ + ":" + std::to_string(line_ + g.firstLine) + ": more than " +
           std::to_string(o_.maxGroups) + " groups (a new key '" + printable(out.key(g)) +
           "'); raise --max-groups");
    return false;
  }

  // The chunk's numbers into `all`. With --exact, the first chunk with
  // numbers reserves room for the whole input at its density (plus 2%), so
  // that the list need not grow by doubling.
  void addValues(const Chunk& c, const ParsedChunk& out) {
    if (exact_ && !reserved_ && !out.values.empty()) {
      reserved_ = true;
      if (regular_ > 0) {
        const double perByte =
            static_cast<double>(out.values.size()) / static_cast<double>(c.end - c.begin);
        all_.Reserve(static_cast<std::size_t>(perByte * static_cast<double>(regular_) * 1.02) +
                     out.values.size());
      }
    }
    all_.Add(out.values, out.min, out.max);
  }

  // Counts the chunk's skipped records, keeping the first of the input.
  void noteSkipped(const ParsedChunk& out) {
    if (out.skipped == 0) return;
    if (skipped_ == 0) {
      firstSkipped_ = name_ + ":" + std::to_string(line_ + out.firstSkipped->line) + ": " +
                      out.firstSkipped->what;
    }
    skipped_ += out.skipped;
  }

  void report(const std::string& what) {
    if (progress_) progress_->Clear();
    std::fprintf(stderr, "quantile: %s\n", what.c_str());
  }

  const Options& o_;
  Accumulator& all_;
  GroupTable* groups_;  // with -g
  const bool grouped_;
  const bool exact_;
  // The size of the regular files, for --exact without -g (else 0).
  const off_t regular_;
  bool reserved_ = false;
  std::size_t currentFile_ = SIZE_MAX;
  std::int64_t line_ = 1;  // of the chunk's start, in its file
  std::string name_;
  std::optional<Progress> progress_;
  std::int64_t skipped_ = 0;
  std::string firstSkipped_;
};

// Reads every file into `all` (or, with -g, into groups), reporting the first
// problem in input order. Returns false when the run must stop with status 1.
bool readInput(const Options& o, Accumulator& all, std::optional<GroupTable>& groups,
               const quantile::Stream& prototype) {
  const bool grouped = o.rules.group != 0;
  const bool exact = o.kind == Kind::exact;
  // Ungrouped numbers go through segments of a fixed size (tools/segments.h):
  // with several jobs, about two in five threads parse and the others feed
  // the segments' streams (a number costs about 2/3 as much to parse as to
  // summarise). Grouped numbers go to shards of groups (tools/groups.h), fed
  // on this thread and threads of their own: a third of the jobs (rounded
  // down, at least one) are shards, and the others parse, with this
  // thread's share (a line costs about twice as much to parse as to file in
  // its group). Ungrouped --exact uses every job for parsing.
  unsigned parsers = o.jobs;
  if (grouped) {
    const unsigned shards = std::max(1u, o.jobs / 3);
    if (o.jobs > 1) parsers = o.jobs - shards + 1;
    groups.emplace(exact, prototype, shards);
  } else if (!exact && o.jobs > 1) {
    parsers = (2 * o.jobs + 2) / 5;
    all.Segment(o.jobs - parsers);
  } else if (!exact) {
    all.Segment(0);
  }
  InputConsumer consumer(o, all, groups ? &*groups : nullptr);
  const auto consume = [&consumer](const Chunk& c, const ParsedChunk& out) {
    return consumer.consume(c, out);
  };
  if (!runPipeline(o.files, o.rules, parsers, consume)) return false;
  all.Finish();
  consumer.reportSkipped();
  return true;
}

// What follows a command-line mistake on standard error.
constexpr const char* kHelpHint = "try 'quantile --help' for the options";

int run(int argc, char** argv) {
  Options o;
  if (const std::string p = parseCommandLine(argc, argv, o); !p.empty()) {
    // The one useful line and where to find the rest: the whole usage would
    // scroll it off the screen.
    std::fprintf(stderr, "quantile: %s\n%s\n", p.c_str(), kHelpHint);
    return 2;
  }
  if (o.help) return writeOutput(usage()) ? 0 : 1;
  if (o.version) return writeOutput("quantile " QUANTILE_VERSION "\n") ? 0 : 1;
  for (const std::string& w : o.warnings) std::fprintf(stderr, "quantile: %s\n", w.c_str());

  std::optional<Accumulator> all;
  std::optional<GroupTable> groups;
  if (o.merge) {
    std::optional<quantile::Stream> merged;
    if (!mergeSummaries(o.files, merged)) return 1;
    all.emplace(std::move(*merged));
  } else {
    const quantile::Stream prototype = makeStream(o);
    all.emplace(o.kind == Kind::exact, prototype);
    if (!readInput(o, *all, groups, prototype)) return 1;
  }
  // Saved before any query, which would flush the pending values.
  if (o.save && !writeSummaryFile(*o.save, quantile::Serialize(all->Stream()))) return 1;

  std::vector<Row> rows;
  std::int64_t total = 0;
  if (groups) {
    // By the keys' bytes (as std::string compares them: as unsigned chars).
    rows = groups->Rows(o.quantiles);
    for (const Row& row : rows) total += row.count;
  } else {
    total = all->Count();
    rows.push_back(Row{"", total, all->Answers(o.quantiles)});
  }
  return writeOutput(formatResults(o, total, rows)) ? 0 : 1;
}

}  // namespace
}  // namespace quantile_tool

int main(int argc, char** argv) { return quantile_tool::run(argc, argv); }
