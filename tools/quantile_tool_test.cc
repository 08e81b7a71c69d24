// Drives the `quantile` tool as a subprocess: a table of command lines and
// inputs, each with the exact standard output, a piece of standard error and
// the exit status it must give, plus an accuracy run on a large input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A fresh directory for one test's files, removed with everything in it when
// the test ends.
class ScratchDir {
 public:
  ScratchDir() : path_(testing::TempDir() + "quantile_tool_XXXXXX") {
    EXPECT_NE(mkdtemp(path_.data()), nullptr);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the tool with `args` in the directory `dir` (so that messages name the
// files as the arguments do), with `input` on standard input. Standard error
// goes to the descriptor `terminal` when one is given (and `err` stays empty).
Result runTool(const std::string& dir, std::vector<std::string> args, const std::string& input,
               int terminal = -1) {
  writeFile(dir + "/.stdin", input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, ".stdin", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, ".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (terminal >= 0) {
    posix_spawn_file_actions_adddup2(&actions, terminal, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, ".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::string program = QUANTILE_TOOL;
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result r;
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return r;
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(dir + "/.stdout");
  if (terminal < 0) r.err = readFile(dir + "/.stderr");
  return r;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string input;                         // standard input
  std::map<std::string, std::string> files;  // written into the run's directory
  int status;
  std::string out;  // the whole standard output
  std::string err;  // must occur in standard error; empty: standard error must be empty
};

// Five values: nearest ranks ceil(q * 5) are 3 at q = 0.5 and 5 at 0.9 and above.
const std::string five = "1 2 3\n4 5\n";
const std::string fiveOut = "count\t5\n0.5\t3\n0.9\t5\n0.99\t5\n0.999\t5\n";

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string usageLine = "usage: quantile [OPTIONS] [FILE...]";

// One case a line or two: the table reads better than one field a line.
// clang-format off
std::vector<Case> cases() {
  return {
      // Output and the kinds of stream. Fewer than 500 values answer exactly.
      {"default_stdin", {}, five, {}, 0, fiveOut, ""},
      {"dash_is_stdin", {"-"}, five, {}, 0, fiveOut, ""},
      {"exact", {"--exact"}, five, {}, 0, fiveOut, ""},
      {"targeted_error", {"--targeted", "--error=0.0005"}, five, {}, 0, fiveOut, ""},
      {"low_biased", {"--low-biased=0.01"}, five, {}, 0, fiveOut, ""},
      {"high_biased", {"--high-biased", "0.01"}, five, {}, 0, fiveOut, ""},
      {"quantile_list_order_kept", {"-q", "0.9,0.1,0.5"}, "10 20 30 40 50 60 70 80 90 100", {},
       0, "count\t10\n0.9\t90\n0.1\t10\n0.5\t50\n", ""},
      {"attached_q", {"-q0.5"}, five, {}, 0, "count\t5\n0.5\t3\n", ""},
      {"long_quantiles", {"--quantiles=0.50"}, five, {}, 0, "count\t5\n0.5\t3\n", ""},
      {"zero_and_one_are_min_and_max", {"-q", "0,1"}, "3 -7.5 9e3 4", {}, 0,
       "count\t4\n0\t-7.5\n1\t9000\n", ""},
      {"number_forms", {"-q", "0,0.5,1", "--exact"}, "+1.5\t-2\r\n.5 6. 1e3 -0.25E+1\n", {}, 0,
       "count\t6\n0\t-2.5\n0.5\t0.5\n1\t1000\n", ""},
      {"shortest_decimals", {"-q", "0,1"}, "0.1 1e300 ", {}, 0, "count\t2\n0\t0.1\n1\t1e+300\n",
       ""},
      {"empty_input", {}, "", {}, 0, "count\t0\n0.5\tnan\n0.9\tnan\n0.99\tnan\n0.999\tnan\n", ""},
      {"blank_lines_only", {"-q", "0.5"}, "\n \n\t\n", {}, 0, "count\t0\n0.5\tnan\n", ""},
      {"files_in_turn", {"-q", "0,1", "a.txt", "b.txt"}, "", {{"a.txt", "5 6\n"}, {"b.txt", "-1"}},
       0, "count\t3\n0\t-1\n1\t6\n", ""},
      {"file_and_stdin", {"-q", "1", "a.txt", "-"}, "42", {{"a.txt", "5"}}, 0,
       "count\t2\n1\t42\n", ""},
      {"double_dash_ends_options", {"-q", "1", "--", "-x"}, "", {{"-x", "7"}}, 0,
       "count\t1\n1\t7\n", ""},

      // Bad input: file, line and token; nothing on standard output.
      {"invalid_token", {"data.txt"}, "", {{"data.txt", "1 2\n3 abc 4\n"}}, 1, "",
       "quantile: data.txt:2: invalid number 'abc'\n"},
      {"invalid_on_stdin", {}, "1\n\n\n2x\n", {}, 1, "", "quantile: <stdin>:4: invalid number '2x'"},
      {"crlf_lines_counted", {}, "1\r\n2\r\nz\r\n", {}, 1, "", "<stdin>:3: invalid number 'z'"},
      {"nan_refused", {}, "1 nan 2", {}, 1, "",
       "<stdin>:1: invalid number 'nan' (nan and inf are not accepted)"},
      {"inf_refused", {}, "-inf", {}, 1, "", "invalid number '-inf' (nan and inf are not accepted)"},
      {"out_of_range_refused", {}, "1e400", {}, 1, "",
       "invalid number '1e400' (out of the range of double)"},
      {"underflow_refused", {}, "1e-400", {}, 1, "", "invalid number '1e-400' (out of the range"},
      {"hex_refused", {}, "0x10", {}, 1, "", "invalid number '0x10'"},
      {"double_sign_refused", {}, "+-1", {}, 1, "", "invalid number '+-1'"},
      {"comma_is_not_a_separator", {}, "1,5", {}, 1, "", "invalid number '1,5'"},
      {"unprintable_bytes_escaped", {}, "1 \x01\xff", {}, 1, "", "invalid number '\\x01\\xff'"},
      {"long_token_shortened", {}, std::string(100, 'y'), {}, 1, "",
       "invalid number '" + std::string(40, 'y') + "...'"},
      {"error_in_second_file", {"a.txt", "b.txt"}, "", {{"a.txt", "1\n"}, {"b.txt", "2\n#3\n"}},
       1, "", "quantile: b.txt:2: invalid number '#3'"},
      {"skip_invalid", {"--skip-invalid", "-q", "0,1"}, "1 x 2\nnan 3\n", {}, 0,
       "count\t3\n0\t1\n1\t3\n", "quantile: skipped 2 invalid tokens; the first: <stdin>:1: invalid number 'x'\n"},
      {"skip_invalid_one", {"--skip-invalid", "-q", "1"}, "inf 2", {}, 0, "count\t1\n1\t2\n",
       "quantile: skipped 1 invalid token; the first: <stdin>:1: invalid number 'inf' (nan"},
      {"missing_file", {"nosuch.txt"}, "", {}, 1, "",
       "quantile: cannot open nosuch.txt: No such file or directory\n"},
      {"directory", {"."}, "", {}, 1, "", "quantile: cannot read .: Is a directory\n"},

      // Command line.
      {"help", {"--help"}, "", {}, 0, "", ""},  // standard output checked below
      {"version", {"--version"}, "", {}, 0, "quantile " QUANTILE_VERSION "\n", ""},
      {"unknown_option", {"--median"}, "", {}, 2, "", "quantile: unknown option --median\n"},
      {"q_above_one", {"-q", "0.5,1.5"}, "", {}, 2, "", "-q: '1.5' is not a quantile in [0, 1]"},
      {"q_negative", {"-q", "-0.1"}, "", {}, 2, "", "-q: '-0.1' is not a quantile in [0, 1]"},
      {"q_empty_item", {"-q", "0.5,,0.9"}, "", {}, 2, "", "-q: '' is not a quantile in [0, 1]"},
      {"q_nan", {"-q", "nan"}, "", {}, 2, "", "-q: 'nan' is not a quantile in [0, 1]"},
      {"q_missing_value", {"-q"}, "", {}, 2, "", "option -q needs a value"},
      {"epsilon_zero", {"--low-biased=0"}, "", {}, 2, "",
       "--low-biased: '0' is not a number greater than 0 and less than 1"},
      {"epsilon_one", {"--high-biased=1"}, "", {}, 2, "",
       "--high-biased: '1' is not a number greater than 0 and less than 1"},
      {"epsilon_text", {"--low-biased=small"}, "", {}, 2, "",
       "--low-biased: 'small' is not a number"},
      {"error_negative", {"--error=-1"}, "", {}, 2, "", "--error: '-1' is not a number"},
      {"error_needs_targeted", {"--exact", "--error=0.01"}, "", {}, 2, "",
       "--error applies only to --targeted"},
      {"two_kinds", {"--low-biased=0.01", "--exact"}, "", {}, 2, "",
       "choose one of --targeted, --low-biased, --high-biased and --exact"},
      {"flag_with_value", {"--exact=yes"}, "", {}, 2, "", "option --exact takes no value"},

      // Saved summaries: --save and --merge (more in the tests below the table).
      {"merge_with_a_bound", {"--merge", "--low-biased=0.01", "a.qs"}, "", {}, 2, "",
       "--merge takes the error bound from the summaries"},
      {"merge_with_error", {"--merge", "--error=0.01", "a.qs"}, "", {}, 2, "",
       "--merge takes the error bound from the summaries"},
      {"merge_with_skip_invalid", {"--merge", "--skip-invalid"}, "", {}, 2, "",
       "--merge reads summaries, not numbers: --skip-invalid cannot be given"},
      {"merge_with_field", {"--merge", "-f", "2"}, "", {}, 2, "",
       "--merge reads summaries, not numbers: -f cannot be given"},
      {"merge_takes_no_value", {"--merge=a.qs"}, "", {}, 2, "", "option --merge takes no value"},
      {"save_with_exact", {"--exact", "--save=a.qs"}, "", {}, 2, "",
       "--save needs a stream: --exact keeps no summary"},
      {"save_needs_a_name", {"--save="}, "", {}, 2, "", "--save needs a file name"},
      {"save_missing_value", {"--save"}, "", {}, 2, "", "option --save needs a value"},
      {"save_unwritable", {"--save=no/such/dir.qs"}, five, {}, 1, "",
       "quantile: cannot write no/such/dir.qs: No such file or directory\n"},
      {"merge_missing_file", {"--merge", "nosuch.qs"}, "", {}, 1, "",
       "quantile: cannot open nosuch.qs: No such file or directory\n"},
      {"merge_numbers_file", {"--merge", "a.txt"}, "", {{"a.txt", five}}, 1, "",
       "quantile: a.txt: not a summary this program can restore: byte 0: not a serialized "
       "quantile stream (bad magic)\n"},
      {"merge_newer_version", {"--merge", "new.qs"}, "",
       {{"new.qs", std::string("\x89QSS\x02\x00\x07", 7) + std::string(20, '\0')}}, 1, "",
       "quantile: new.qs: not a summary this program can restore: byte 4: unknown format "
       "version 2 (newer than the versions this library reads: 1)\n"},
      {"merge_empty_stdin", {"--merge"}, "", {}, 1, "", "quantile: <stdin>: not a summary this "
       "program can restore: byte 0: magic: truncated"},
  };
}
// clang-format on

class ToolTest : public testing::TestWithParam<Case> {};

TEST_P(ToolTest, OutputErrorsAndStatus) {
  const Case& c = GetParam();
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  for (const auto& [name, content] : c.files) writeFile(dir + "/" + name, content);
  const Result r = runTool(dir, c.args, c.input);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (std::string(c.name) != "help") {
    EXPECT_EQ(r.out, c.out);
  }
  if (c.err.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.err), std::string::npos) << "standard error:\n" << r.err;
  }
  if (c.status == 2) {
    EXPECT_NE(r.err.find(usageLine), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ToolTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Tool, HelpGoesToStandardOutput) {
  const Result r = runTool(ScratchDir().path(), {"-h"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(usageLine, 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

// Tokens that straddle the tool's 1 MiB reads, and tokens longer than a read.
TEST(Tool, TokensAcrossReads) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  const std::size_t mib = 1 << 20;
  // "12345" starts 3 bytes before the end of the first read.
  writeFile(dir + "/straddle.txt", std::string(mib - 3, ' ') + "12345 6\n");
  Result r = runTool(dir, {"-q", "0,1", "straddle.txt"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "count\t2\n0\t6\n1\t12345\n");

  // A token of 2.5 MiB is invalid; skipped, it counts once, and what follows
  // it (even right after a read boundary) is read as usual.
  const std::string huge = "1\n" + std::string(5 * mib / 2, '7') + "x 8\n9";
  writeFile(dir + "/huge.txt", huge);
  r = runTool(dir, {"huge.txt"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("huge.txt:2: invalid number '7777"), std::string::npos) << r.err;
  r = runTool(dir, {"--skip-invalid", "-q", "0,1", "huge.txt"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "count\t3\n0\t1\n1\t9\n");
  EXPECT_NE(r.err.find("skipped 1 invalid token;"), std::string::npos) << r.err;

  // A token that fills a read exactly, followed by white space at the start
  // of the next: the number after it is not taken for the token's tail.
  writeFile(dir + "/exact.txt", std::string(mib, 'z') + " 5\n");
  r = runTool(dir, {"--skip-invalid", "-q", "1", "exact.txt"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "count\t1\n1\t5\n");
}

// A large file read with standard error on a terminal shows its progress and
// erases it at the end; with standard error elsewhere it shows nothing.
TEST(Tool, ProgressOnATerminalForLargeFiles) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  // 64 MiB, mostly blanks, so that it reads quickly.
  std::string big(64 << 20, ' ');
  big[0] = '1';
  big += "\n2\n";
  writeFile(dir + "/big.txt", big);
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const Result r = runTool(dir, {"-q", "1", "big.txt"}, "", slave);
  close(slave);
  std::string screen;
  char chunk[4096];
  for (ssize_t got; (got = read(master, chunk, sizeof chunk)) > 0;) screen.append(chunk, got);
  close(master);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "count\t2\n1\t2\n");
  EXPECT_EQ(screen.rfind("\rquantile: big.txt: ", 0), 0u) << screen;
  EXPECT_TRUE(screen.ends_with("%\r\033[K")) << screen;

  const Result quiet = runTool(dir, {"-q", "1", "big.txt"}, "");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  std::remove((dir + "/big.txt").c_str());
}

double parse(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Answers per quantile from the tool's output.
std::map<double, double> answers(const std::string& out) {
  std::map<double, double> a;
  std::istringstream lines(out);
  std::string q, v;
  std::getline(lines, q);  // count
  while (std::getline(lines, q, '\t') && std::getline(lines, v)) a[parse(q)] = parse(v);
  return a;
}

// The values 1 to n in a shuffled order, so that the answer's value is its
// rank. Each kind of stream must answer within its documented bound, with
// twice the bound for the targeted kinds, whose answers may land just past a
// target's window (see docs/guide.md). Flake budget: none, the seed is fixed
// and the run deterministic; with other seeds a biased answer may now and then
// land just past its bound (the worst of 60 measured streams of 10^6 values
// reached 0.99 of it).
TEST(Tool, AnswersWithinTheBound) {
  constexpr int n = 200'000;
  std::vector<int> values(n);
  std::iota(values.begin(), values.end(), 1);
  std::mt19937_64 rng(7);
  std::shuffle(values.begin(), values.end(), rng);
  std::string text;
  for (int v : values) text += std::to_string(v) + "\n";
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  writeFile(dir + "/ranks.txt", text);

  const std::vector<double> qs{0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999};
  const std::string qList = "0.001,0.01,0.1,0.5,0.9,0.99,0.999";
  struct Kind {
    std::vector<std::string> args;
    double (*allowed)(double q);  // rank error allowed at q, as a fraction of n
  };
  const Kind kinds[] = {
      {{"--exact"}, [](double) { return 0.0; }},
      {{}, [](double q) { return 2 * std::min(q, 1 - q) / 100; }},
      {{"--error=0.0005"}, [](double) { return 2 * 0.0005; }},
      {{"--low-biased=0.01"}, [](double q) { return 0.01 * q; }},
      // Below q = 2 * eps the lowest entry, which may stand for 2 * eps * n
      // values, is the answer (see docs/guide.md).
      {{"--high-biased=0.01"}, [](double q) { return q < 0.02 ? 0.02 : 0.01 * (1 - q); }},
  };
  for (const Kind& k : kinds) {
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"-q", qList, "ranks.txt"});
    const Result r = runTool(dir, args, "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<double, double> a = answers(r.out);
    ASSERT_EQ(a.size(), qs.size()) << r.out;
    for (double q : qs) {
      const double want = std::max(std::ceil(q * n), 1.0);
      EXPECT_LE(std::abs(a.at(q) - want), k.allowed(q) * n + 1)
          << "q=" << q << " args=" << (k.args.empty() ? "" : k.args[0]);
    }
  }
}

// Writes the numbers 1 to n, shuffled, to `path`: two halves and the whole.
std::vector<int> writeRanks(const std::string& dir, int n) {
  std::vector<int> values(n);
  std::iota(values.begin(), values.end(), 1);
  std::mt19937_64 rng(11);
  std::shuffle(values.begin(), values.end(), rng);
  std::string first, second;
  for (int i = 0; i < n; ++i) (i < n / 2 ? first : second) += std::to_string(values[i]) + "\n";
  writeFile(dir + "/first.txt", first);
  writeFile(dir + "/second.txt", second);
  writeFile(dir + "/all.txt", first + second);
  return values;
}

// Two halves saved apart and merged answer within twice each stream's bound
// (the documented merge bound) in rank terms, the values being their ranks;
// --save writes the summary without changing what is printed, and a merged
// summary saved again merges to the same answers.
TEST(Tool, SavedHalvesMergeWithinTheMergeBound) {
  constexpr int n = 100'000;
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  writeRanks(dir, n);
  const std::string qList = "0.01,0.1,0.5,0.9,0.99";
  const std::vector<double> qs{0.01, 0.1, 0.5, 0.9, 0.99};
  struct Kind {
    std::vector<std::string> args;
    double (*allowed)(double q);  // the single stream's rank error at q, as a fraction of n
  };
  const Kind kinds[] = {
      {{}, [](double q) { return 2 * std::min(q, 1 - q) / 100; }},
      {{"--low-biased=0.01"}, [](double q) { return 0.01 * q; }},
      {{"--high-biased=0.01"}, [](double q) { return q < 0.02 ? 0.02 : 0.01 * (1 - q); }},
  };
  for (const Kind& k : kinds) {
    const std::string kind = k.args.empty() ? "targeted" : k.args[0];
    const auto save = [&](const std::string& input, const std::string& summary) {
      std::vector<std::string> args = k.args;
      args.insert(args.end(), {"-q", qList, "--save=" + summary, input});
      const Result saved = runTool(dir, args, "");
      EXPECT_EQ(saved.status, 0) << saved.err;
      args.erase(args.end() - 2);
      const Result plain = runTool(dir, args, "");
      EXPECT_EQ(saved.out, plain.out) << kind << ": --save changed the output";
    };
    save("first.txt", "first.qs");
    save("second.txt", "second.qs");
    const Result merged =
        runTool(dir, {"--merge", "-q", qList, "--save=merged.qs", "first.qs", "second.qs"}, "");
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.out.rfind("count\t100000\n", 0), 0u) << merged.out;
    const std::map<double, double> a = answers(merged.out);
    ASSERT_EQ(a.size(), qs.size()) << merged.out;
    for (double q : qs) {
      const double want = std::max(std::ceil(q * n), 1.0);
      EXPECT_LE(std::abs(a.at(q) - want), 2 * k.allowed(q) * n + 1) << kind << " q=" << q;
    }
    const Result again = runTool(dir, {"--merge", "-q", qList, "-"}, readFile(dir + "/merged.qs"));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, merged.out) << kind;
  }
}

TEST(Tool, MergeRefusesSummariesItCannotUse) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  writeFile(dir + "/five.txt", five);
  ASSERT_EQ(runTool(dir, {"--low-biased=0.01", "--save=low.qs", "five.txt"}, "").status, 0);
  ASSERT_EQ(runTool(dir, {"--high-biased=0.01", "--save=high.qs", "five.txt"}, "").status, 0);
  ASSERT_EQ(runTool(dir, {"-q", "0.5", "--save=t.qs", "five.txt"}, "").status, 0);
  const std::string low = readFile(dir + "/low.qs");
  writeFile(dir + "/cut.qs", low.substr(0, low.size() - 3));
  writeFile(dir + "/long.qs", low + "x");

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"low.qs", "high.qs"},
       "quantile: high.qs: its error bound (high-biased 0.01) differs from that of low.qs "
       "(low-biased 0.01); only summaries of the same bound merge\n"},
      {{"t.qs", "low.qs", "t.qs"},
       "quantile: low.qs: its error bound (low-biased 0.01) differs from that of t.qs "
       "(targeted {0.5: 0.005})"},
      {{"low.qs", "cut.qs"}, "quantile: cut.qs: not a summary this program can restore: byte "},
      {{"long.qs"},
       "quantile: long.qs: not a summary this program can restore: byte " +
           std::to_string(low.size()) + ": 1 trailing bytes after the stream\n"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args{"--merge"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const Result result = runTool(dir, args, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(r.err), std::string::npos) << result.err;
  }
  // A summary merges with itself, and one of a few values answers exactly.
  const Result twice = runTool(dir, {"--merge", "low.qs", "low.qs"}, "");
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(twice.out, "count\t10\n0.5\t3\n0.9\t5\n0.99\t5\n0.999\t5\n");
}

}  // namespace
