#include "tools/parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace quantile_tool {

std::string displayName(const std::string& path) { return path == "-" ? "<stdin>" : path; }

ChunkReader::ChunkReader(std::vector<std::string> files, bool tokens)
    : files_(std::move(files)), tokens_(tokens) {}

ChunkReader::~ChunkReader() { closeFile(); }

// A file that cannot be examined adds nothing here and raises no error; the failure surfaces when
// openNext reaches it. Standard input counts when it is redirected from a regular file.
off_t ChunkReader::RegularSize(const std::vector<std::string>& files) {
  off_t total = 0;
  for (const std::string& f : files) {
    struct stat st;
    const int r = f == "-" ? fstat(STDIN_FILENO, &st) : stat(f.c_str(), &st);
    if (r == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

void ChunkReader::closeFile() {
  // Standard input stays open: closing descriptor 0 would let a later open() receive that number,
  // and a second "-" would then read the wrong file.
  if (fd_ >= 0 && fd_ != STDIN_FILENO) close(fd_);
  fd_ = -1;
}

bool ChunkReader::openNext(Chunk& c) {
  const std::string& path = files_[next_];
  // Advanced before the open is tried, so that an error chunk still carries the index of the file
  // it is about.
  c.file = next_++;
  fd_ = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    c.kind = Chunk::Kind::error;
    c.error = "cannot open " + displayName(path) + ": " + std::strerror(errno);
    failed_ = true;
    return false;
  }
  struct stat st;
  size_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  // Everything below is per-file state. A leftover carry or discard flag would join the end of one
  // file to the start of the next.
  done_ = 0;
  started_ = false;
  bomChecked_ = false;
  discarding_ = false;
  carry_.clear();
  return true;
}

bool ChunkReader::readChunk(Chunk& c, std::size_t& fill, bool& eof) {
  c.kind = Chunk::Kind::data;
  c.file = next_ - 1;
  c.fileSize = size_;
  fill = carry_.size();
  const std::size_t upTo = std::min(chunkBytes, fill + chunkReadBytes);
  if (c.bytes.size() < upTo) c.bytes.resize(upTo);
  std::copy(carry_.begin(), carry_.end(), c.bytes.begin());
  carry_.clear();
  eof = false;
  return readMore(c, fill, upTo, eof);
}

bool ChunkReader::readMore(Chunk& c, std::size_t& fill, std::size_t upTo, bool& eof) {
  if (c.bytes.size() < upTo) c.bytes.resize(upTo);
  while (fill < upTo) {
    const ssize_t got = read(fd_, c.bytes.data() + fill, upTo - fill);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      c.kind = Chunk::Kind::error;
      c.error = "cannot read " + displayName(files_[c.file]) + ": " + std::strerror(errno);
      failed_ = true;
      closeFile();
      return false;
    }
    if (got == 0) {
      eof = true;
      break;
    }
    fill += static_cast<std::size_t>(got);
    done_ += got;
  }
  c.fileDone = done_;
  return true;
}

bool ChunkReader::hasBoundary(const Chunk& c, std::size_t start, std::size_t fill) const {
  for (std::size_t i = fill; i > start; --i) {
    if (boundary(c.bytes[i - 1])) return true;
  }
  return false;
}

std::size_t ChunkReader::dataStart(const Chunk& c, std::size_t fill) {
  std::size_t start = 0;
  if (!bomChecked_) {
    // A UTF-8 byte-order mark that some editors write at the start.
    bomChecked_ = true;
    if (fill >= 3 && std::memcmp(c.bytes.data(), "\xEF\xBB\xBF", 3) == 0) start = 3;
  }
  if (discarding_) {
    // The rest of an overlong token or line, already handed out.
    while (start < fill && !boundary(c.bytes[start])) ++start;
    if (start < fill) discarding_ = false;
  }
  return start;
}

void ChunkReader::handOut(Chunk& c, std::size_t begin, std::size_t end) {
  c.fileStart = !started_;
  started_ = true;
  c.begin = begin;
  c.end = end;
}

void ChunkReader::cutAtBoundary(Chunk& c, std::size_t start, std::size_t fill) {
  std::size_t last = fill;
  while (last > start && !boundary(c.bytes[last - 1])) --last;
  if (last == start) {
    // No boundary in a whole chunk: a token or line that no record needs.
    c.kind = Chunk::Kind::overlong;
    handOut(c, start, std::min(fill, start + 64));
    discarding_ = true;
    return;
  }
  carry_.assign(c.bytes.begin() + static_cast<std::ptrdiff_t>(last),
                c.bytes.begin() + static_cast<std::ptrdiff_t>(fill));
  handOut(c, start, last);
}

bool ChunkReader::Next(Chunk& c) {
  while (true) {
    if (failed_) return false;
    if (fd_ < 0) {
      if (next_ == files_.size()) return false;
      if (!openNext(c)) return true;
    }
    std::size_t fill = 0;
    bool eof = false;
    if (!readChunk(c, fill, eof)) return true;
    const std::size_t start = dataStart(c, fill);
    // A line or token longer than what was read: read on, up to chunkBytes.
    if (!eof && !discarding_ && fill < chunkBytes && !hasBoundary(c, start, fill) &&
        !readMore(c, fill, chunkBytes, eof)) {
      return true;
    }
    if (eof) {
      closeFile();
      if (start == fill && started_) continue;  // nothing more in this file
      handOut(c, start, fill);
      return true;
    }
    if (discarding_) continue;
    cutAtBoundary(c, start, fill);
    return true;
  }
}

namespace {

// Records `what` at `line`: skipped with skipInvalid, else the chunk's failure.
// Returns false when parsing must stop.
bool fail(const ParseRules& rules, ParsedChunk& out, std::int64_t line, std::string what) {
  if (rules.skipInvalid) {
    // Only the first skipped problem keeps its text, while the others are just counted.
    if (out.skipped++ == 0) out.firstSkipped = Failure{line, std::move(what)};
    return true;
  }
  out.failure = Failure{line, std::move(what)};
  // Parsing ends here, so the line count stops at the failing line.
  out.lines = line;
  return false;
}

std::string invalidNumber(std::string_view token, NumberStatus status) {
  return "invalid number '" + printable(token) + "'" + numberReason(status);
}

void addValue(std::vector<double>& values, double& min, double& max, double v) {
  // An empty list makes the first value overwrite both bounds, so min and max left over from an
  // earlier chunk do no harm. They mean something only while values is not empty.
  if (values.empty() || v < min) min = v;
  if (values.empty() || v > max) max = v;
  values.push_back(v);
}

// Parses every white-space separated token of [p, end) as a number into
// out.values (with their least and greatest in out.min and out.max), counting
// in `line` the line breaks passed; an invalid token is recorded by fail,
// and parsing stops when fail says so.
void scanTokens(const ParseRules& rules, const char* p, const char* end, std::int64_t& line,
                ParsedChunk& out) {
  bool space[256] = {};
  for (unsigned char c : std::string_view(" \t\n\r\v\f")) space[c] = true;
  std::vector<double>& values = out.values;
  double min = 0;
  double max = 0;
  while (true) {
    while (p < end && space[static_cast<unsigned char>(*p)]) {
      if (*p == '\n') ++line;
      ++p;
    }
    if (p == end) break;
    const char* start = p;
    while (p < end && !space[static_cast<unsigned char>(*p)]) ++p;
    double v;
    const NumberStatus status = parseNumber(start, p, v);
    if (status == NumberStatus::ok) {
      if (values.empty() || v < min) min = v;
      if (values.empty() || v > max) max = v;
      values.push_back(v);
    } else if (!fail(rules, out, line,
                     invalidNumber(std::string_view(start, static_cast<std::size_t>(p - start)),
                                   status))) {
      break;
    }
  }
  out.min = min;
  out.max = max;
}

void parseTokens(const ParseRules& rules, const char* p, const char* end, bool skipFirstLine,
                 ParsedChunk& out) {
  std::int64_t line = 0;
  if (skipFirstLine) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) {
      out.lines = 0;
      return;
    }
    p = static_cast<const char*>(nl) + 1;
    line = 1;
  }
  scanTokens(rules, p, end, line, out);
  if (!out.failure) out.lines = line;
}

// A parsing thread's scratch for grouping a chunk: an open-addressing index
// from key to the chunk's group (slots hold group + 1, 0 when empty, at
// least twice as many as the groups), and the values in input order with
// each one's group, which the end of the parse groups into out.values. Kept
// per thread, not per chunk in flight: it is only needed while parsing.
struct GroupScratch {
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> groupOf;
  std::vector<double> ungrouped;
};

GroupScratch& groupScratchForChunk() {
  thread_local GroupScratch scratch;
  if (scratch.slots.empty()) scratch.slots.assign(1 << 12, 0);
  std::fill(scratch.slots.begin(), scratch.slots.end(), 0);
  scratch.groupOf.clear();
  scratch.ungrouped.clear();
  return scratch;
}

// Doubles the index of `scratch` and enters the groups again.
void growIndex(GroupScratch& scratch, const std::vector<ParsedGroup>& groups) {
  scratch.slots.assign(scratch.slots.size() * 2, 0);
  const std::size_t mask = scratch.slots.size() - 1;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::size_t i = groups[g].hash & mask;
    while (scratch.slots[i] != 0) i = (i + 1) & mask;
    scratch.slots[i] = static_cast<std::uint32_t>(g + 1);
  }
}

// The index in out.groups of the group of `key`, which starts at `line` when
// the chunk has not seen the key yet.
std::uint32_t groupFor(ParsedChunk& out, GroupScratch& scratch, std::string_view key,
                       std::int64_t line) {
  const std::uint64_t hash = keyHash(key);
  const std::size_t mask = scratch.slots.size() - 1;
  std::size_t i = hash & mask;
  for (; scratch.slots[i] != 0; i = (i + 1) & mask) {
    const std::uint32_t g = scratch.slots[i] - 1;
    if (out.groups[g].hash == hash && out.key(out.groups[g]) == key) return g;
  }
  const auto g = static_cast<std::uint32_t>(out.groups.size());
  ParsedGroup& group = out.groups.emplace_back();
  group.hash = hash;
  group.firstLine = line;
  group.keyBegin = static_cast<std::uint32_t>(out.keys.size());
  group.keySize = static_cast<std::uint32_t>(key.size());
  out.keys.append(key);
  scratch.slots[i] = g + 1;
  if (out.groups.size() * 2 > scratch.slots.size()) growIndex(scratch, out.groups);
  return g;
}

// Moves the values parsed in input order into `values`, grouped (each
// group's in input order, the groups in the order their keys came): a
// counting sort by group.
void groupValues(ParsedChunk& out, const GroupScratch& scratch) {
  std::uint32_t at = 0;
  for (ParsedGroup& g : out.groups) {
    g.begin = at;
    at += g.count;
  }
  out.values.resize(at);
  // Each group's next free slot, kept in `count` and restored after.
  for (ParsedGroup& g : out.groups) g.count = g.begin;
  for (std::size_t v = 0; v < scratch.ungrouped.size(); ++v) {
    out.values[out.groups[scratch.groupOf[v]].count++] = scratch.ungrouped[v];
  }
  for (ParsedGroup& g : out.groups) g.count -= g.begin;
}

bool blankLine(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

// Parses the records of lines in field mode, one line at a time, into a
// chunk's parse; the group keys seen so far are kept across lines.
class LineParser {
 public:
  LineParser(const ParseRules& rules, ParsedChunk& out, GroupScratch* scratch)
      : rules_(rules), out_(out), last_(std::max(rules.field, rules.group)), scratch_(scratch) {}

  // Parses one line that is neither empty nor blank (without its line
  // break), the chunk's line `line`: every field a value when rules.field
  // is 0, else one record. Returns false when parsing must stop.
  bool parse(std::string_view text, std::int64_t line) {
    FieldCursor cursor(text, rules_.split, rules_.delimiter);
    return rules_.field == 0 ? everyField(cursor, line) : oneRecord(cursor, line);
  }

 private:
  // Every field of the line is a number, added to out.values; an invalid
  // one is recorded and the rest of the line read on while fail allows.
  bool everyField(FieldCursor& cursor, std::int64_t line) {
    std::string_view field;
    double v = 0;
    bool go = true;
    while (go) {
      const FieldCursor::Status s = cursor.Next(field);
      if (s == FieldCursor::Status::end) break;
      if (isQuoteError(s)) return failQuote(s, cursor, line);
      const std::size_t at = cursor.Count();
      const std::string_view t = trimBlanks(field);
      const NumberStatus status = parseNumber(t.data(), t.data() + t.size(), v);
      if (status != NumberStatus::ok) {
        go = fail(rules_, out_, line,
                  "field " + std::to_string(at) + ": " + invalidNumber(t, status));
        continue;
      }
      addValue(out_.values, out_.min, out_.max, v);
    }
    return go;
  }

  // The line's record: the number in field rules.field and, with groups,
  // the key in field rules.group, read up to the later of the two. The value
  // goes to out.values or to its key's group; an invalid, missing or
  // too-long field is recorded instead, skipping the line.
  bool oneRecord(FieldCursor& cursor, std::int64_t line) {
    std::string_view field;
    double v = 0;
    bool haveValue = false;
    bool haveKey = false;
    while (true) {
      const FieldCursor::Status s = cursor.Next(field);
      if (s == FieldCursor::Status::end) break;
      if (isQuoteError(s)) return failQuote(s, cursor, line);
      const std::size_t at = cursor.Count();
      if (at == rules_.field) {
        const std::string_view t = trimBlanks(field);
        const NumberStatus status = parseNumber(t.data(), t.data() + t.size(), v);
        if (status != NumberStatus::ok) {
          return fail(rules_, out_, line,
                      "field " + std::to_string(at) + ": " + invalidNumber(t, status));
        }
        haveValue = true;
      }
      if (at == rules_.group) {
        if (field.size() > longestKey) {
          return fail(rules_, out_, line,
                      "field " + std::to_string(at) + ": a group key longer than " +
                          std::to_string(longestKey) + " bytes");
        }
        key_.assign(field);
        haveKey = true;
      }
      if (at == last_) break;
    }
    if (!haveValue || (rules_.group != 0 && !haveKey)) {
      return failMissing(haveValue ? rules_.group : rules_.field, cursor.Count(), line);
    }
    if (rules_.group == 0) {
      addValue(out_.values, out_.min, out_.max, v);
    } else {
      const std::uint32_t g = groupFor(out_, *scratch_, key_, line);
      ++out_.groups[g].count;
      scratch_->groupOf.push_back(g);
      scratch_->ungrouped.push_back(v);
    }
    return true;
  }

  static bool isQuoteError(FieldCursor::Status s) {
    return s == FieldCursor::Status::openQuote || s == FieldCursor::Status::badQuote;
  }

  // Records the quote error `s` of the cursor's field; false when parsing
  // must stop.
  bool failQuote(FieldCursor::Status s, const FieldCursor& cursor, std::int64_t line) {
    if (s == FieldCursor::Status::openQuote) {
      return fail(rules_, out_, line,
                  "field " + std::to_string(cursor.Count() + 1) +
                      ": a quoted field that does not end on its line (quoted line breaks are "
                      "not supported)");
    }
    return fail(rules_, out_, line,
                "field " + std::to_string(cursor.Count()) +
                    ": text after the closing quote of a quoted field");
  }

  // Records that field `missing` is not on the line of `count` fields; false
  // when parsing must stop.
  bool failMissing(std::size_t missing, std::size_t count, std::int64_t line) {
    return fail(rules_, out_, line,
                "no field " + std::to_string(missing) + " (the line has " + std::to_string(count) +
                    (count == 1 ? " field)" : " fields)"));
  }

  const ParseRules& rules_;
  ParsedChunk& out_;
  // The last field a record needs.
  const std::size_t last_;
  GroupScratch* scratch_ = nullptr;  // with groups
  std::string key_;
};

// The line starting at p (without its line break or a CR before it);
// advances p past its line break, or to end.
std::string_view takeLine(const char*& p, const char* end) {
  const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  const char* nl = found == nullptr ? end : static_cast<const char*>(found);
  std::string_view text(p, static_cast<std::size_t>(nl - p));
  p = nl == end ? end : nl + 1;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

void parseLines(const ParseRules& rules, const char* p, const char* end, bool skipFirstLine,
                ParsedChunk& out, GroupScratch* scratch) {
  std::int64_t line = 0;
  LineParser parser(rules, out, scratch);
  bool go = true;
  for (; go && p < end; ++line) {
    const std::string_view text = takeLine(p, end);
    if (line == 0 && skipFirstLine) continue;
    // Empty and blank lines hold no record, in every split.
    if (text.empty() || ((text[0] == ' ' || text[0] == '\t') && blankLine(text))) continue;
    go = parser.parse(text, line);
  }
  if (!out.failure) out.lines = line;
}

void parseRecords(const ParseRules& rules, const Chunk& c, ParsedChunk& out,
                  GroupScratch* scratch) {
  out.values.clear();
  out.groups.clear();
  out.keys.clear();
  out.lines = 0;
  out.failure.reset();
  out.skipped = 0;
  out.firstSkipped.reset();
  const bool skipFirstLine = rules.header && c.fileStart;
  switch (c.kind) {
    case Chunk::Kind::error:
      return;
    case Chunk::Kind::overlong: {
      if (skipFirstLine) return;  // the header line itself
      const std::string_view start(c.bytes.data() + c.begin, c.end - c.begin);
      if (rules.tokens()) {
        fail(rules, out, 0, invalidNumber(start, NumberStatus::invalid));
      } else {
        fail(rules, out, 0,
             "a line longer than " + std::to_string(chunkBytes >> 20) +
                 " MiB, which no record needs");
      }
      out.lines = 0;
      return;
    }
    case Chunk::Kind::data:
      break;
  }
  const char* p = c.bytes.data() + c.begin;
  const char* end = c.bytes.data() + c.end;
  if (rules.tokens()) {
    parseTokens(rules, p, end, skipFirstLine, out);
  } else {
    parseLines(rules, p, end, skipFirstLine, out, scratch);
  }
}

}  // namespace

std::uint64_t keyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

void parseChunk(const ParseRules& rules, const Chunk& c, ParsedChunk& out) {
  if (rules.group == 0) {
    parseRecords(rules, c, out, nullptr);
    return;
  }
  GroupScratch& scratch = groupScratchForChunk();
  parseRecords(rules, c, out, &scratch);
  groupValues(out, scratch);
}

namespace {

// A chunk and its parse, handed from the reading thread to a parsing thread
// to the consuming one, then reused.
struct Job {
  // Whoever took the Job pointer from a shared container owns it, and uses its chunk and output
  // without the lock.
  std::uint64_t seq = 0;
  bool parsed = false;
  Chunk chunk;
  ParsedChunk out;
};

// The state the threads share. At most `jobs.size()` chunks are in flight,
// which bounds the memory: about 2 MiB a chunk with its numbers.
struct Shared {
  std::mutex mutex;
  std::condition_variable freed;   // a job returned to `idle`
  std::condition_variable queued;  // a job added to `work`, or stop
  std::condition_variable ready;   // a job parsed, or the reader finished
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<Job*> idle;
  std::deque<Job*> work;
  // Jobs are freed in seq order, so the seqs in flight span fewer than jobs.size() steps and never
  // share a slot. With 6 jobs, seq 7 takes slot 1 only after seq 1 has been given back.
  std::vector<Job*> slots;  // by seq modulo the number of jobs
  std::uint64_t produced = 0;
  bool readerDone = false;
  bool stop = false;
};

void readAll(Shared& s, ChunkReader& reader) {
  while (true) {
    Job* job;
    {
      std::unique_lock lock(s.mutex);
      s.freed.wait(lock, [&] { return s.stop || !s.idle.empty(); });
      if (s.stop) return;
      job = s.idle.back();
      s.idle.pop_back();
    }
    // Reading happens outside the lock, as it may block for long on a pipe while the others go on.
    const bool more = reader.Next(job->chunk);
    std::lock_guard lock(s.mutex);
    if (!more) {
      s.idle.push_back(job);
      s.readerDone = true;
      s.ready.notify_all();
      return;
    }
    // There is a single reader, so this numbering is the input order that the consumer later
    // restores.
    job->seq = s.produced++;
    job->parsed = false;
    s.work.push_back(job);
    s.queued.notify_one();
  }
}

void parseAll(Shared& s, const ParseRules& rules) {
  while (true) {
    Job* job;
    {
      std::unique_lock lock(s.mutex);
      s.queued.wait(lock, [&] { return s.stop || !s.work.empty(); });
      if (s.stop) return;
      job = s.work.front();
      s.work.pop_front();
    }
    parseChunk(rules, job->chunk, job->out);
    std::lock_guard lock(s.mutex);
    job->parsed = true;
    s.slots[job->seq % s.slots.size()] = job;
    s.ready.notify_all();
  }
}

}  // namespace

bool runPipeline(const std::vector<std::string>& files, const ParseRules& rules, unsigned jobs,
                 const std::function<bool(const Chunk&, const ParsedChunk&)>& consume) {
  if (jobs <= 1) {
    ChunkReader reader(files, rules.tokens());
    Chunk chunk;
    ParsedChunk out;
    while (reader.Next(chunk)) {
      parseChunk(rules, chunk, out);
      if (!consume(chunk, out)) return false;
    }
    return true;
  }
  // Shared by the threads. The reading thread holds its own references: on
  // an early stop it is detached (it may be blocked reading a pipe) and frees
  // them when it ends, or the process's exit ends it.
  const auto s = std::make_shared<Shared>();
  const auto reader = std::make_shared<ChunkReader>(files, rules.tokens());
  // A chunk for each parsing thread, one being read and one being consumed:
  // each chunk in flight holds its bytes and its parse (with groups, an
  // entry per key it saw), so no more than that.
  const std::size_t inFlight = static_cast<std::size_t>(jobs) + 2;
  for (std::size_t i = 0; i < inFlight; ++i) {
    s->jobs.push_back(std::make_unique<Job>());
    s->idle.push_back(s->jobs.back().get());
  }
  s->slots.assign(inFlight, nullptr);
  std::thread readerThread([s, reader] { readAll(*s, *reader); });
  std::vector<std::thread> parsers;
  for (unsigned i = 0; i < jobs; ++i)
    parsers.emplace_back(parseAll, std::ref(*s), std::cref(rules));
  bool ok = true;
  for (std::uint64_t next = 0;; ++next) {
    Job* job = nullptr;
    {
      std::unique_lock lock(s->mutex);
      s->ready.wait(lock, [&] {
        Job* j = s->slots[next % s->slots.size()];
        return (j != nullptr && j->seq == next && j->parsed) ||
               (s->readerDone && next == s->produced);
      });
      job = s->slots[next % s->slots.size()];
      if (job == nullptr || job->seq != next || !job->parsed) break;  // all consumed
      s->slots[next % s->slots.size()] = nullptr;
    }
    if (!consume(job->chunk, job->out)) {
      ok = false;
      break;
    }
    std::lock_guard lock(s->mutex);
    s->idle.push_back(job);
    s->freed.notify_one();
  }
  {
    std::lock_guard lock(s->mutex);
    s->stop = true;
    s->freed.notify_all();
    s->queued.notify_all();
  }
  for (std::thread& t : parsers) t.join();
  if (!ok) {
    readerThread.detach();
    return false;
  }
  readerThread.join();
  return true;
}

}  // namespace quantile_tool
