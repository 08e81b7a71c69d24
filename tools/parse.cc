/*
 * Turns a list of files into parsed chunks delivered in input order, either on the calling thread
 * or through a pool of parsers. A ChunkReader cuts the bytes so that no record spans two data
 * chunks, which lets parseChunk treat each chunk alone. Lines are counted from the start of the
 * chunk, and the consumer adds up `lines` to place a failure in its file. With several jobs, one
 * thread reads, others parse and the caller consumes; they pass Job pointers through Shared under
 * its mutex. Buffers are recycled throughout, so parseChunk must reset the per-chunk state before
 * it fills an output again.
 */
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
#include <unordered_map>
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

// Each turn opens a file if none is open, fills the buffer behind the carried bytes, then hands
// out the part up to the last boundary and carries the rest. An error is itself returned as a
// chunk with true; the call after it returns false.
bool ChunkReader::Next(Chunk& c) {
  while (true) {
    if (failed_) return false;
    if (fd_ < 0) {
      if (next_ == files_.size()) return false;
      if (!openNext(c)) return true;
    }
    c.kind = Chunk::Kind::data;
    c.file = next_ - 1;
    c.fileSize = size_;
    c.bytes.resize(chunkBytes);
    // The carry is the unfinished record of the previous chunk. It is always shorter than
    // chunkBytes, because a chunk without any boundary is handed out as overlong instead, so there
    // is room to read more.
    std::size_t fill = carry_.size();
    std::copy(carry_.begin(), carry_.end(), c.bytes.begin());
    carry_.clear();
    bool eof = false;
    // A pipe may return few bytes at a time, so reading goes on until the buffer is full or the
    // file ends. Below this loop, no eof therefore means a full buffer.
    while (fill < chunkBytes) {
      const ssize_t got = read(fd_, c.bytes.data() + fill, chunkBytes - fill);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        c.kind = Chunk::Kind::error;
        c.error = "cannot read " + displayName(files_[c.file]) + ": " + std::strerror(errno);
        failed_ = true;
        closeFile();
        return true;
      }
      if (got == 0) {
        eof = true;
        break;
      }
      fill += static_cast<std::size_t>(got);
      done_ += got;
    }
    c.fileDone = done_;
    std::size_t start = 0;
    if (!bomChecked_) {
      // A UTF-8 byte-order mark that some editors write at the start.
      bomChecked_ = true;
      if (fill >= 3 && std::memcmp(c.bytes.data(), "\xEF\xBB\xBF", 3) == 0) start = 3;
    }
    if (discarding_) {
      // The rest of an overlong token or line, already handed out.
      while (start < fill && !boundary(c.bytes[start])) ++start;
      // The boundary itself is kept in the chunk. If it is a line break, it is counted when this
      // chunk is parsed, which keeps later line numbers right.
      if (start < fill) discarding_ = false;
    }
    if (eof) {
      closeFile();
      // An empty file still yields one empty chunk with fileStart set, since started_ is false
      // then. Otherwise an empty remainder is dropped and the loop moves on to the next file.
      if (start == fill && started_) continue;  // nothing more in this file
      c.fileStart = !started_;
      started_ = true;
      c.begin = start;
      c.end = fill;
      return true;
    }
    if (discarding_) continue;
    // Step back to just after the last boundary. With the bytes "12\n34\n5" in line mode, last
    // becomes 6: "12\n34\n" is handed out and "5" is carried.
    std::size_t last = fill;
    while (last > start && !boundary(c.bytes[last - 1])) --last;
    c.fileStart = !started_;
    started_ = true;
    if (last == start) {
      // No boundary in a whole chunk: a token or line that no record needs.
      c.kind = Chunk::Kind::overlong;
      c.begin = start;
      // 64 bytes are enough to quote in a message; the rest is passed over by later reads while
      // discarding_ is set.
      c.end = std::min(fill, start + 64);
      discarding_ = true;
      return true;
    }
    carry_.assign(c.bytes.begin() + static_cast<std::ptrdiff_t>(last),
                  c.bytes.begin() + static_cast<std::ptrdiff_t>(fill));
    c.begin = start;
    c.end = last;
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
  // The table is indexed through unsigned char, since a plain char may be negative for bytes above
  // 127.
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
  if (!out.failure) out.lines = line;
}

// Keys of one chunk, each to its index in out.groups.
struct KeyHash {
  using is_transparent = void;
  // With is_transparent and equal_to<>, find() takes a string_view, so looking up a known key
  // allocates no string.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeyIndex = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;

// Entries past groupsUsed are left from earlier chunks and are reused with their storage, so key,
// firstLine and values must be reset. The returned reference holds only until the next call, which
// may grow out.groups.
ParsedGroup& groupFor(ParsedChunk& out, KeyIndex& index, std::string_view key, std::int64_t line) {
  auto it = index.find(key);
  if (it == index.end()) {
    it = index.emplace(std::string(key), out.groupsUsed).first;
    if (out.groupsUsed == out.groups.size()) out.groups.emplace_back();
    ParsedGroup& g = out.groups[out.groupsUsed++];
    g.key.assign(key);
    g.firstLine = line;
    g.values.clear();
    return g;
  }
  return out.groups[it->second];
}

bool blankLine(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

void parseLines(const ParseRules& rules, const char* p, const char* end, bool skipFirstLine,
                ParsedChunk& out) {
  std::int64_t line = 0;
  KeyIndex index;
  std::string key;
  // The highest column needed. With field 2 and group 5 the cursor stops after column 5, so
  // problems further right on the line go unnoticed.
  const std::size_t last = std::max(rules.field, rules.group);
  bool go = true;
  for (; go && p < end; ++line) {
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* nl = found == nullptr ? end : static_cast<const char*>(found);
    std::string_view text(p, static_cast<std::size_t>(nl - p));
    p = nl == end ? end : nl + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (line == 0 && skipFirstLine) continue;
    // Empty and blank lines hold no record, in every split.
    if (text.empty() || ((text[0] == ' ' || text[0] == '\t') && blankLine(text))) continue;
    FieldCursor cursor(text, rules.split, rules.delimiter);
    std::string_view field;
    double v = 0;
    bool haveValue = false;
    bool haveKey = false;
    while (go) {
      const FieldCursor::Status s = cursor.Next(field);
      if (s == FieldCursor::Status::end) break;
      if (s == FieldCursor::Status::openQuote) {
        go = fail(rules, out, line,
                  "field " + std::to_string(cursor.Count() + 1) +
                      ": a quoted field that does not end on its line (quoted line breaks are "
                      "not supported)");
        haveValue = haveKey = false;
        goto nextLine;
      }
      if (s == FieldCursor::Status::badQuote) {
        go = fail(rules, out, line,
                  "field " + std::to_string(cursor.Count()) +
                      ": text after the closing quote of a quoted field");
        haveValue = haveKey = false;
        goto nextLine;
      }
      const std::size_t at = cursor.Count();
      if (rules.field == 0 || at == rules.field) {
        const std::string_view t = trimBlanks(field);
        const NumberStatus status = parseNumber(t.data(), t.data() + t.size(), v);
        if (status != NumberStatus::ok) {
          go = fail(rules, out, line,
                    "field " + std::to_string(at) + ": " + invalidNumber(t, status));
          // With a chosen column, one bad value drops the whole line. When every field is a value,
          // only this field is dropped and the scan goes on, so a line can add several to
          // `skipped`.
          if (rules.field != 0) goto nextLine;
          continue;
        }
        if (rules.field == 0) {
          addValue(out.values, out.min, out.max, v);
          continue;
        }
        // The value waits in v until the line is done, because the key column may come later or
        // turn out to be missing or too long.
        haveValue = true;
      }
      if (at == rules.group) {
        if (field.size() > longestKey) {
          go = fail(rules, out, line,
                    "field " + std::to_string(at) + ": a group key longer than " +
                        std::to_string(longestKey) + " bytes");
          goto nextLine;
        }
        key.assign(field);
        haveKey = true;
      }
      if (at == last) break;
    }
    if (rules.field == 0) continue;
    if (!haveValue || (rules.group != 0 && !haveKey)) {
      // The value column is named first when both are missing. Field 3 of a line "a,b" split at
      // commas gives "no field 3 (the line has 2 fields)".
      const std::size_t missing = !haveValue ? rules.field : rules.group;
      const std::size_t count = cursor.Count();
      go = fail(rules, out, line,
                "no field " + std::to_string(missing) + " (the line has " + std::to_string(count) +
                    (count == 1 ? " field)" : " fields)"));
      continue;
    }
    if (rules.group == 0) {
      addValue(out.values, out.min, out.max, v);
    } else {
      ParsedGroup& g = groupFor(out, index, key, line);
      addValue(g.values, g.min, g.max, v);
    }
  nextLine:;
  }
  // After a failure the loop's ++line has already run once more, so the count that fail() stored
  // must be kept.
  if (!out.failure) out.lines = line;
}

}  // namespace

void parseChunk(const ParseRules& rules, const Chunk& c, ParsedChunk& out) {
  out.values.clear();
  // The groups are not cleared, so that their vectors keep their capacity for the next chunk; only
  // the entries below groupsUsed count.
  out.groupsUsed = 0;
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
      // The overlong line's break has not been passed yet; it opens a later chunk and is counted
      // there.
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
    parseLines(rules, p, end, skipFirstLine, out);
  }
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
  const std::size_t inFlight = 2 * static_cast<std::size_t>(jobs) + 2;
  for (std::size_t i = 0; i < inFlight; ++i) {
    s->jobs.push_back(std::make_unique<Job>());
    s->idle.push_back(s->jobs.back().get());
  }
  s->slots.assign(inFlight, nullptr);
  // The lambda copies both shared pointers, which keeps the state alive if this function returns
  // before the thread ends.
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
        // Either the next chunk in order is parsed, or the reader has finished and every produced
        // chunk was consumed. A later chunk that is parsed early just waits in its slot.
        return (j != nullptr && j->seq == next && j->parsed) ||
               (s->readerDone && next == s->produced);
      });
      job = s->slots[next % s->slots.size()];
      if (job == nullptr || job->seq != next || !job->parsed) break;  // all consumed
      // Cleared before the job is recycled, since the reader will give the same Job a new seq.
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
    // Set under the mutex, so that no thread can test the flag, miss the notification and then
    // sleep for good.
    s->stop = true;
    s->freed.notify_all();
    s->queued.notify_all();
  }
  // The parsers refer to the caller's `rules` and must end before this returns. Each finishes at
  // most the chunk it is working on.
  for (std::thread& t : parsers) t.join();
  if (!ok) {
    readerThread.detach();
    return false;
  }
  readerThread.join();
  return true;
}

}  // namespace quantile_tool
