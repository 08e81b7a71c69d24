// quantile tool: reading the input in large chunks that end at a line (or
// token) boundary, parsing chunks into numbers (and group keys), in parallel
// when asked, and handing the parsed chunks back in input order.
//
// Every chunk is parsed the same way whichever thread parses it, and the
// parsed chunks come back in the order of the input, so what the caller does
// with them does not depend on the number of threads.

#ifndef QUANTILE_TOOLS_PARSE_H_
#define QUANTILE_TOOLS_PARSE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fields.h"

namespace quantile_tool {

// What makes a record: the input's split and the fields to take.
struct ParseRules {
  Split split = Split::whitespace;
  char delimiter = ',';
  std::size_t field = 0;  // 1-based column of the value; 0: every field is a value
  std::size_t group = 0;  // 1-based column of the group key; 0: no groups
  bool header = false;    // skip the first line of each file
  bool skipInvalid = false;

  // Whether chunks may end at any white space (every token a number, any
  // number per line) rather than only at line breaks.
  bool tokens() const { return split == Split::whitespace && field == 0; }
};

// A chunk is at most this large, and so is a line in field mode (and a token).
constexpr std::size_t chunkBytes = std::size_t{1} << 20;
// A chunk is cut at the last boundary in about this many bytes, and read on
// up to chunkBytes only for a line or token that needs it: each chunk in
// flight holds its bytes and their parse, so smaller chunks hold less.
constexpr std::size_t chunkReadBytes = std::size_t{1} << 18;
// A group key longer than this is invalid.
constexpr std::size_t longestKey = 4096;

// Bytes read from one file.
struct Chunk {
  enum class Kind {
    data,      // bytes [begin, end) of `bytes`, ending at a boundary or at the file's end
    overlong,  // a token or line longer than chunkBytes: `bytes` holds its start
    error,     // the file cannot be opened or read: `error` says why
  };
  Kind kind = Kind::data;
  std::size_t file = 0;     // index into the list of files
  bool fileStart = false;   // the chunk starts the file
  off_t fileDone = 0;       // bytes of the file read so far (for progress)
  off_t fileSize = 0;       // the file's size when it is a regular file, else 0
  std::vector<char> bytes;  // at most chunkBytes, reused
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string error;
};

// Something wrong at a line of a chunk.
struct Failure {
  std::int64_t line = 0;  // line breaks in the chunk before it
  std::string what;       // "invalid number 'x'", without the file and line
};

// The hash of a group key, computed by the parsing threads so that the
// consuming side need not hash the key again.
std::uint64_t keyHash(std::string_view key);

// One key's numbers in a chunk: values[begin, begin + count) of the
// chunk's `values`, in input order. The key is the chunk's
// keys[keyBegin, keyBegin + keySize) (as read: unquoted for CSV).
struct ParsedGroup {
  std::uint64_t hash = 0;      // keyHash of the key
  std::int64_t firstLine = 0;  // line breaks in the chunk before its first record
  std::uint32_t keyBegin = 0;
  std::uint32_t keySize = 0;
  std::uint32_t begin = 0;
  std::uint32_t count = 0;
};

// The numbers of a chunk, in input order, or, with groups, grouped by key in
// the order the keys first appear (each group's in input order): flat, so
// that a chunk of many keys holds a few bytes a key and a value (about 30
// bytes a key with its text), not a list per key.
struct ParsedChunk {
  std::vector<double> values;
  double min = 0;  // without groups, of `values`
  double max = 0;
  std::vector<ParsedGroup> groups;
  std::string keys;                // the text of the groups' keys, one after another
  std::int64_t lines = 0;          // line breaks in the chunk (up to the failure, if any)
  std::optional<Failure> failure;  // without skipInvalid: parsing stopped there
  std::int64_t skipped = 0;        // with skipInvalid
  std::optional<Failure> firstSkipped;

  std::string_view key(const ParsedGroup& g) const {
    return std::string_view(keys).substr(g.keyBegin, g.keySize);
  }
};

// Reads the files in turn ("-" is standard input) into chunks.
class ChunkReader {
 public:
  ChunkReader(std::vector<std::string> files, bool tokens);
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // Fills `c` with the next chunk; false when everything was read or after a
  // chunk of Kind::error.
  bool Next(Chunk& c);

  // The total size of the files that are regular files (0 for pipes).
  static off_t RegularSize(const std::vector<std::string>& files);

 private:
  bool openNext(Chunk& c);
  void closeFile();
  // Steps of Next on the open file. readChunk: fills c.bytes with the bytes
  // carried from the last chunk, then reads chunkReadBytes more (up to
  // chunkBytes in all); `fill` is how many it holds and `eof` whether the
  // file ended. readMore: reads on up to `upTo` bytes in all. On a read
  // error both make `c` a Kind::error chunk, close the file and return false.
  bool readChunk(Chunk& c, std::size_t& fill, bool& eof);
  bool readMore(Chunk& c, std::size_t& fill, std::size_t upTo, bool& eof);
  // Whether bytes [start, fill) of `c` hold a boundary.
  bool hasBoundary(const Chunk& c, std::size_t start, std::size_t fill) const;
  // Where the chunk's data starts: past a byte-order mark at the file's
  // start and past the rest of an overlong token or line being discarded.
  std::size_t dataStart(const Chunk& c, std::size_t fill);
  // Hands out bytes [begin, end) of `c`, marking the file's first chunk.
  void handOut(Chunk& c, std::size_t begin, std::size_t end);
  // Hands out the chunk up to its last boundary after `start`, carrying the
  // bytes after it into the next chunk; with no boundary, the start of an
  // overlong token or line (Kind::overlong), whose rest is then discarded.
  void cutAtBoundary(Chunk& c, std::size_t start, std::size_t fill);
  bool boundary(char c) const {
    return tokens_ ? isSpace(static_cast<unsigned char>(c)) : c == '\n';
  }

  std::vector<std::string> files_;
  bool tokens_;
  std::size_t next_ = 0;  // the next file to open
  int fd_ = -1;
  bool failed_ = false;
  bool started_ = false;  // the open file's first chunk was handed out
  bool bomChecked_ = false;
  bool discarding_ = false;  // inside an overlong token or line
  off_t done_ = 0;
  off_t size_ = 0;
  std::vector<char> carry_;
};

// The name of file `path` in messages: "<stdin>" for "-".
std::string displayName(const std::string& path);

// Parses chunk `c` into `out` (whose storage is reused).
void parseChunk(const ParseRules& rules, const Chunk& c, ParsedChunk& out);

// Reads and parses every file with `jobs` threads parsing (none besides the
// caller's when jobs is 1), calling `consume` on each chunk and its parse in
// input order, on the calling thread. `consume` returns false to stop: then
// Run returns false at once, leaving any reading thread to the process's
// exit (it may be blocked on a pipe).
bool runPipeline(const std::vector<std::string>& files, const ParseRules& rules, unsigned jobs,
                 const std::function<bool(const Chunk&, const ParsedChunk&)>& consume);

}  // namespace quantile_tool

#endif  // QUANTILE_TOOLS_PARSE_H_
