// Drives the `quantile` tool as a subprocess: a table of command lines and
// inputs, each with the exact standard output, a piece of standard error and
// the exit status it must give, plus an accuracy run on a large input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <quantile/bound.h>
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

#include "unittests/scratch_dir.h"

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

using testutil::ScratchDir;

// Runs `program` with `args` in the directory `dir` (so that messages name
// the files as the arguments do), with `input` on standard input. Standard
// error goes to the descriptor `terminal` when one is given (and `err` stays
// empty), standard output to `outPath` (such as /dev/full; `out` is read
// from it).
Result runProgram(std::string program, const std::string& dir, std::vector<std::string> args,
                  const std::string& input, int terminal = -1,
                  const std::string& outPath = ".stdout") {
  writeFile(dir + "/.stdin", input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, ".stdin", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (terminal >= 0) {
    posix_spawn_file_actions_adddup2(&actions, terminal, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, ".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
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
  r.out = outPath == ".stdout" ? readFile(dir + "/.stdout") : "";
  if (terminal < 0) r.err = readFile(dir + "/.stderr");
  return r;
}

// Runs the tool itself (see runProgram).
Result runTool(const std::string& dir, std::vector<std::string> args, const std::string& input,
               int terminal = -1, const std::string& outPath = ".stdout") {
  return runProgram(QUANTILE_TOOL, dir, std::move(args), input, terminal, outPath);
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

// "0.5,0.5,...": n quantiles.
std::string quantileList(int n) {
  std::string out = "0.5";
  for (int i = 1; i < n; ++i) out += ",0.5";
  return out;
}

// The answers for n quantiles 0.5 of no numbers.
std::string nanLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "0.5\tnan\n";
  return out;
}

// The numbers 1 to n, one a line.
std::string seq(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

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
      // Positional from 1e-4 to below 1e16, so that `sort -n` orders what it
      // reads (900000, not 9e+05); scientific beyond.
      {"positional_decimals", {"--exact", "-q", "0,0.2,0.4,0.6,0.8,1"},
       "0.00001 0.0001 900000 1e15 1e16 -2.5e-5", {}, 0,
       "count\t6\n0\t-2.5e-05\n0.2\t1e-05\n0.4\t0.0001\n0.6\t900000\n0.8\t1000000000000000\n1\t1e+16\n",
       ""},
      {"empty_input", {}, "", {}, 0, "count\t0\n0.5\tnan\n0.9\tnan\n0.99\tnan\n0.999\tnan\n", ""},
      {"blank_lines_only", {"-q", "0.5"}, "\n \n\t\n", {}, 0, "count\t0\n0.5\tnan\n", ""},
      {"files_in_turn", {"-q", "0,1", "a.txt", "b.txt"}, "", {{"a.txt", "5 6\n"}, {"b.txt", "-1"}},
       0, "count\t3\n0\t-1\n1\t6\n", ""},
      {"file_and_stdin", {"-q", "1", "a.txt", "-"}, "42", {{"a.txt", "5"}}, 0,
       "count\t2\n1\t42\n", ""},
      {"double_dash_ends_options", {"-q", "1", "--", "-x"}, "", {{"-x", "7"}}, 0,
       "count\t1\n1\t7\n", ""},

      // Nearest rank: ceil(q * N), at least 1, with q * N in double precision
      // (0.07 * 100 is 7.000000000000001, so rank 8, as percentile_disc says),
      // alike for a stream, --exact and a flushed stream where it is exact.
      {"nearest_rank_median", {"-q", "0.5"}, "1\n2\n3\n", {}, 0, "count\t3\n0.5\t2\n", ""},
      {"nearest_rank_even", {"-q", "0.5,0.25,0.75"}, "4 1 3 2", {}, 0,
       "count\t4\n0.5\t2\n0.25\t1\n0.75\t3\n", ""},
      {"nearest_rank_double_product", {"-q", "0.07"}, seq(100), {}, 0, "count\t100\n0.07\t8\n", ""},
      {"exact_nearest_rank", {"--exact", "-q", "0.5,0.07"}, seq(100), {}, 0,
       "count\t100\n0.5\t50\n0.07\t8\n", ""},
      // `seq 1 2000 | quantile -q 0.01,0.99`: a flushed stream whose default
      // bound keeps every value there answers ranks 20 and 1980 themselves.
      {"flushed_stream_nearest_rank", {"-q", "0.01,0.99"}, seq(2000), {}, 0,
       "count\t2000\n0.01\t20\n0.99\t1980\n", ""},
      {"exact_flushed_nearest_rank", {"--exact", "-q", "0.01,0.99"}, seq(2000), {}, 0,
       "count\t2000\n0.01\t20\n0.99\t1980\n", ""},
      {"tiny_quantile_is_the_minimum", {"-q", "1e-323,1e-300"}, seq(2000), {}, 0,
       "count\t2000\n1e-323\t1\n1e-300\t1\n", ""},
      {"rank_n_is_the_maximum", {"-q", "0.9999"}, seq(1000), {}, 0, "count\t1000\n0.9999\t1000\n",
       ""},

      // Accuracy options that would cost more than sorting, or answer the end.
      {"error_below_floor", {"--error=0.00001"}, "", {}, 2, "",
       "--error: 1e-05 is below the floor 0.0001: the summary would grow toward one entry per "
       "number and cost more than sorting; use --exact for exact answers"},
      {"low_biased_below_floor", {"--low-biased=1e-12"}, "", {}, 2, "",
       "--low-biased: 1e-12 is below the floor 0.001"},
      {"high_biased_below_floor", {"--high-biased=0.0001"}, "", {}, 2, "", "use --exact"},
      {"too_many_quantiles", {"-q", quantileList(101)}, "", {}, 2, "", "-q: more than 100 quantiles"},
      {"most_quantiles", {"-q", quantileList(100)}, "", {}, 0, "count\t0\n" + nanLines(100), ""},
      {"wide_window_refused", {"--error=0.01"}, five, {}, 2, "",
       "quantile: --error=0.01 at q = 0.999: the allowed window reaches past the end of the data "
       "(min(q, 1 - q) = 0.001), so the answer may be the maximum whatever the quantile is; use "
       "an --error below 0.001, or give --allow-wide\n"},
      {"wide_window_low_end", {"--error=0.2", "-q", "0.1"}, five, {}, 2, "",
       "at q = 0.1: the allowed window reaches past the start of the data"},
      {"wide_window_allowed", {"--error=0.01", "--allow-wide", "-q", "0.999"}, five, {}, 0,
       "count\t5\n0.999\t5\n", "quantile: warning: --error=0.01 at q = 0.999: the allowed window"},

      // Fields, delimiters, CSV, headers.
      {"field_whitespace", {"-f", "2", "-q", "0,1"}, "a 1\nb  3 x\n  c\t5\n", {}, 0,
       "count\t3\n0\t1\n1\t5\n", ""},
      {"field_attached", {"-f2", "-q", "1"}, "a 1\nb 3\n", {}, 0, "count\t2\n1\t3\n", ""},
      {"field_missing", {"-f", "3"}, "1 2 3\n4 5\n", {}, 1, "",
       "quantile: <stdin>:2: no field 3 (the line has 2 fields)\n"},
      {"field_missing_skipped", {"-f", "3", "--skip-invalid", "-q", "1"}, "1 2 3\n4 5\n7 8 9\n", {},
       0, "count\t2\n1\t9\n",
       "quantile: skipped 1 invalid line; the first: <stdin>:2: no field 3 (the line has 2 "
       "fields)\n"},
      {"field_invalid_named", {"--field=1"}, "1\n2\nabc\n", {}, 1, "",
       "quantile: <stdin>:3: field 1: invalid number 'abc'\n"},
      {"field_blank_lines_hold_no_record", {"-f", "1", "-q", "1"}, "1\n\n  \n\r\n2\n", {}, 0,
       "count\t2\n1\t2\n", ""},
      {"delimiter_comma", {"-d", ",", "-f", "2", "-q", "0,1"}, "x,1.5\ny, 2 \n", {}, 0,
       "count\t2\n0\t1.5\n1\t2\n", ""},
      {"delimiter_empty_field", {"-d,", "-f", "2"}, "x,1\ny,,3\n", {}, 1, "",
       "<stdin>:2: field 2: invalid number ''"},
      {"delimiter_tab_escape", {"-d", "\\t", "-f", "2", "-q", "1"}, "a b\t7\n", {}, 0,
       "count\t1\n1\t7\n", ""},
      {"delimiter_all_fields", {"-d", ";", "-q", "0,1"}, "1;2;3\n4\n", {}, 0,
       "count\t4\n0\t1\n1\t4\n", ""},
      {"delimiter_not_one_character", {"-d", "ab"}, "", {}, 2, "",
       "-d: 'ab' is not one character"},
      {"csv_quoted_delimiter", {"--csv", "-f", "2", "-g", "1", "-q", "0.5"},
       "\"a,b\",1\n\"a,b\",3\nc,2\n", {}, 0, "group\tcount\t0.5\na,b\t2\t1\nc\t1\t2\n", ""},
      {"csv_doubled_quotes_and_csv_output",
       {"--csv", "-f", "2", "-g", "1", "-q", "1", "--format=csv"}, "\"say \"\"hi\"\"\",4\n", {}, 0,
       "group,count,1\n\"say \"\"hi\"\"\",1,4\n", ""},
      {"csv_quoted_value", {"--csv", "-f", "2", "-q", "1"}, "a,\"12.5\"\r\n", {}, 0,
       "count\t1\n1\t12.5\n", ""},
      {"csv_open_quote", {"--csv", "-f", "2"}, "x,1\n\"abc,1\n", {}, 1, "",
       "quantile: <stdin>:2: field 1: a quoted field that does not end on its line"},
      {"csv_text_after_quote", {"--csv", "-f", "2"}, "\"a\"b,1\n", {}, 1, "",
       "quantile: <stdin>:1: field 1: text after the closing quote of a quoted field"},
      {"header_each_file", {"--header", "-f", "2", "-q", "0,1", "a.txt", "b.txt"}, "",
       {{"a.txt", "name value\nx 1\n"}, {"b.txt", "name value\ny 9\n"}}, 0,
       "count\t2\n0\t1\n1\t9\n", ""},
      {"header_in_token_mode", {"--header", "-q", "0,1"}, "p50 p90\n1 2\n", {}, 0,
       "count\t2\n0\t1\n1\t2\n", ""},
      {"byte_order_mark_skipped", {"-q", "0,1", "a.txt"}, "", {{"a.txt", "\xEF\xBB\xBF" "5 6\n"}},
       0, "count\t2\n0\t5\n1\t6\n", ""},
      {"byte_order_mark_before_header", {"--csv", "--header", "-f", "1", "-q", "1"},
       "\xEF\xBB\xBFv\n3\n", {}, 0, "count\t1\n1\t3\n", ""},
      {"error_line_after_header", {"--header", "-f", "1", "a.txt"}, "", {{"a.txt", "v\n1\nx\n"}}, 1,
       "", "quantile: a.txt:3: field 1: invalid number 'x'\n"},

      // Groups.
      {"groups_sorted_by_key", {"-f", "2", "-g", "1", "-q", "0,0.5,1"},
       "b 5\na 1\nb 7\na 3\n10 4\n", {}, 0,
       "group\tcount\t0\t0.5\t1\n10\t1\t4\t4\t4\na\t2\t1\t1\t3\nb\t2\t5\t5\t7\n", ""},
      {"groups_json", {"-f", "2", "-g", "1", "-q", "0.5", "--format=json"}, "b 5\na 1\n", {}, 0,
       "{\"count\": 2, \"groups\": [\n  {\"key\": \"a\", \"count\": 1, \"quantiles\": [{\"q\": 0.5, "
       "\"value\": 1}]},\n  {\"key\": \"b\", \"count\": 1, \"quantiles\": [{\"q\": 0.5, \"value\": "
       "5}]}\n]}\n",
       ""},
      {"groups_none", {"-f", "2", "-g", "1", "--format=json"}, "", {}, 0,
       "{\"count\": 0, \"groups\": []}\n", ""},
      {"groups_key_escapes", {"--csv", "-f", "2", "-g", "1", "-q", "1"}, "\"a\tb\\\",1\n", {}, 0,
       "group\tcount\t1\na\\tb\\\\\t1\t1\n", ""},
      {"groups_json_key_bytes", {"-f", "2", "-g", "1", "-q", "1", "--format=json"},
       "\xff\"\xc3\xa9 1\n", {}, 0,
       "{\"count\": 1, \"groups\": [\n  {\"key\": \"\\u00ff\\\"\xc3\xa9\", \"count\": 1, "
       "\"quantiles\": [{\"q\": 1, \"value\": 1}]}\n]}\n",
       ""},
      {"groups_exact", {"--exact", "-f", "2", "-g", "1", "-q", "0.5"}, "a 1\na 2\na 3\nb 9\n", {},
       0, "group\tcount\t0.5\na\t3\t2\nb\t1\t9\n", ""},
      {"groups_missing_key_field", {"-f", "1", "-g", "3"}, "1 2\n", {}, 1, "",
       "<stdin>:1: no field 3 (the line has 2 fields)"},
      {"groups_limit", {"-f", "2", "-g", "1", "--max-groups=2"}, "a 1\nb 2\na 3\nc 4\n", {}, 1, "",
       "quantile: <stdin>:4: more than 2 groups (a new key 'c'); raise --max-groups\n"},
      {"groups_need_field", {"-g", "1"}, "", {}, 2, "", "-g needs -f: the field that holds the values"},
      {"groups_with_save", {"-f", "2", "-g", "1", "--save=x.qs"}, "", {}, 2, "",
       "--save with -g: a summary file holds one stream, not one per group"},
      {"field_zero", {"-f", "0"}, "", {}, 2, "", "-f: '0' is not a field number from 1"},

      // Formats and jobs.
      {"format_json", {"--format=json"}, five, {}, 0,
       "{\"count\": 5, \"quantiles\": [{\"q\": 0.5, \"value\": 3}, {\"q\": 0.9, \"value\": 5}, "
       "{\"q\": 0.99, \"value\": 5}, {\"q\": 0.999, \"value\": 5}]}\n",
       ""},
      {"format_json_empty", {"--format", "json", "-q", "0.5"}, "", {}, 0,
       "{\"count\": 0, \"quantiles\": [{\"q\": 0.5, \"value\": null}]}\n", ""},
      {"format_csv", {"--format=csv", "-q", "0.5,1e-05"}, five, {}, 0,
       "count,5\n0.5,3\n1e-05,1\n", ""},
      {"format_unknown", {"--format=xml"}, "", {}, 2, "",
       "--format: 'xml' is not one of tsv, csv and json"},
      {"jobs_zero", {"-j", "0"}, "", {}, 2, "", "-j: '0' is not a number from 1 to 256"},
      {"jobs_many", {"--jobs=7", "-q", "1"}, five, {}, 0, "count\t5\n1\t5\n", ""},

      // --ranks: each value's guaranteed ranks (k and k where it is exact; 0 without numbers).
      {"ranks", {"--ranks"}, five, {}, 0,
       "count\t5\n0.5\t3\t3\t3\n0.9\t5\t5\t5\n0.99\t5\t5\t5\n0.999\t5\t5\t5\n", ""},
      {"ranks_exact", {"--ranks", "--exact", "-q", "0,0.07,1"}, seq(100), {}, 0,
       "count\t100\n0\t1\t1\t1\n0.07\t8\t8\t8\n1\t100\t100\t100\n", ""},
      {"ranks_empty", {"--ranks", "-q", "0.5,1"}, "", {}, 0,
       "count\t0\n0.5\tnan\t0\t0\n1\tnan\t0\t0\n", ""},
      {"ranks_csv", {"--ranks", "--format=csv", "-q", "0.5"}, five, {}, 0,
       "count,5\n0.5,3,3,3\n", ""},
      {"ranks_json", {"--ranks", "--format=json", "-q", "0.5,1"}, five, {}, 0,
       "{\"count\": 5, \"quantiles\": [{\"q\": 0.5, \"value\": 3, \"min_rank\": 3, "
       "\"max_rank\": 3}, {\"q\": 1, \"value\": 5, \"min_rank\": 5, \"max_rank\": 5}]}\n", ""},
      {"ranks_json_empty", {"--ranks", "--format=json", "-q", "0.5"}, "", {}, 0,
       "{\"count\": 0, \"quantiles\": [{\"q\": 0.5, \"value\": null, \"min_rank\": 0, "
       "\"max_rank\": 0}]}\n", ""},
      {"ranks_groups", {"--ranks", "-f", "2", "-g", "1", "-q", "0.5,1"}, "a 1\na 2\na 3\nb 9\n", {},
       0, "group\tcount\t0.5\t0.5:min_rank\t0.5:max_rank\t1\t1:min_rank\t1:max_rank\n"
       "a\t3\t2\t2\t2\t3\t3\t3\nb\t1\t9\t1\t1\t9\t1\t1\n", ""},
      {"ranks_groups_exact_csv", {"--ranks", "--exact", "--format=csv", "-f", "2", "-g", "1", "-q",
       "0.5"}, "a 1\na 2\na 3\n", {}, 0, "group,count,0.5,0.5:min_rank,0.5:max_rank\na,3,2,2,2\n",
       ""},
      {"ranks_groups_json", {"--ranks", "--format=json", "-f", "2", "-g", "1", "-q", "0.5"},
       "b 5\n", {}, 0,
       "{\"count\": 1, \"groups\": [\n  {\"key\": \"b\", \"count\": 1, \"quantiles\": [{\"q\": "
       "0.5, \"value\": 5, \"min_rank\": 1, \"max_rank\": 1}]}\n]}\n", ""},
      {"ranks_takes_no_value", {"--ranks=yes"}, "", {}, 2, "", "option --ranks takes no value"},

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
       {{"new.qs", std::string("\x89QSS\x03\x00\x07", 7) + std::string(20, '\0')}}, 1, "",
       "quantile: new.qs: not a summary this program can restore: byte 4: unknown format "
       "version 3 (newer than the versions this library reads: 1, 2)\n"},
      {"merge_empty_stdin", {"--merge"}, "", {}, 1, "", "quantile: <stdin>: not a summary this "
       "program can restore: byte 0: magic: truncated"},
  };
}
// clang-format on

class ToolTest : public testing::TestWithParam<Case> {};

TEST_P(ToolTest, OutputErrorsAndStatus) {
  const Case& c = GetParam();
  const ScratchDir scratch("quantile_tool");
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
    // The reason and a hint, not the whole usage.
    EXPECT_EQ(r.err.find(usageLine), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("try 'quantile --help' for the options\n"), std::string::npos) << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ToolTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Tool, HelpGoesToStandardOutput) {
  const Result r = runTool(ScratchDir("quantile_tool").path(), {"-h"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(usageLine, 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

// Tokens that straddle the tool's reads (a chunk is cut near 256 KiB, and
// read on up to 1 MiB for a token or line that needs it), and tokens longer
// than a chunk.
TEST(Tool, TokensAcrossReads) {
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  const std::size_t mib = 1 << 20;
  Result r;
  // "12345" starts 3 bytes before the end of the first read, and of a whole
  // chunk of blanks.
  for (const std::size_t at : {mib / 4, mib}) {
    writeFile(dir + "/straddle.txt", std::string(at - 3, ' ') + "12345 6\n");
    r = runTool(dir, {"-q", "0,1", "straddle.txt"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "count\t2\n0\t6\n1\t12345\n") << at;
  }
  // A record on a line of 700 KiB, longer than a read but not than a chunk,
  // between two short ones.
  writeFile(dir + "/wide.txt", "a 1\nb" + std::string(700 << 10, ' ') + "5\na 3\n");
  r = runTool(dir, {"-f", "2", "-g", "1", "-q", "1", "wide.txt"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "group\tcount\t1\na\t2\t3\nb\t1\t5\n");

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
  const ScratchDir scratch("quantile_tool");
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

// Output that cannot be written (a full disk) fails with status 1 and one
// line, for the results and for --help alike.
TEST(Tool, FullDiskIsAnError) {
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"--format=json"}}) {
    const Result r = runTool(dir, args, five, -1, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quantile: cannot write the output: No space left on device\n");
  }
}

// Input of many chunks: the output is the same whatever the
// number of parsing threads, for a stream, groups and --exact, and so is the
// first bad line, which is reported in input order even when a later chunk
// holds a bad line too.
TEST(Tool, JobsGiveTheSameOutput) {
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  std::mt19937_64 rng(3);
  std::string text;
  for (int i = 0; i < 400'000; ++i) {
    text += 'k';
    text += std::to_string(rng() % 7);
    text += ' ';
    text += std::to_string(rng() % 1'000'000);
    text += '\n';
  }
  writeFile(dir + "/pairs.txt", text);
  const std::vector<std::vector<std::string>> runs{
      {"-f", "2", "pairs.txt"},
      {"-f", "2", "-g", "1", "pairs.txt"},
      {"--exact", "-f", "2", "-g", "1", "pairs.txt"},
      {"--low-biased=0.01", "-f", "2", "pairs.txt", "pairs.txt"},
  };
  for (const std::vector<std::string>& args : runs) {
    std::vector<std::string> one = args;
    one.insert(one.begin(), "-j1");
    const Result a = runTool(dir, one, "");
    ASSERT_EQ(a.status, 0) << a.err;
    for (const char* jobs : {"-j2", "-j5"}) {
      std::vector<std::string> many = args;
      many.insert(many.begin(), jobs);
      const Result b = runTool(dir, many, "");
      EXPECT_EQ(b.status, 0) << b.err;
      EXPECT_EQ(b.out, a.out) << jobs << " " << args[0];
    }
  }
  // Bad lines near the end of the second chunk and in the last one.
  std::string bad = text;
  const std::size_t second = bad.find('\n', (1 << 20) + 1000) + 1;
  bad.insert(second, "k1 oops\n");
  bad.insert(bad.size() - 10, "\nk2 later\n");
  const auto lineOf = [&](std::size_t at) {
    return std::to_string(std::count(bad.begin(), bad.begin() + at, '\n') + 1);
  };
  writeFile(dir + "/bad.txt", bad);
  for (const char* jobs : {"-j1", "-j4"}) {
    const Result r = runTool(dir, {jobs, "-f", "2", "-g", "1", "pairs.txt", "bad.txt"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quantile: bad.txt:" + lineOf(second) + ": field 2: invalid number 'oops'\n")
        << jobs;
  }
}

// Inputs longer than a segment (1,024,000 numbers) are summarised segment
// by segment on several threads and combined in order; the answers and the
// saved summary are the same bytes whatever the number of jobs (and so of
// feeding threads: 1, 2 and 3 here). The input has many ties, both zeros,
// negative and fractional numbers, several chunks in each of two files read
// five times over (so segments start inside files), and a count that is not
// a multiple of 500; one pass over the two files fits in one segment.
TEST(Tool, JobsAnswerAlikeAcrossSegments) {
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  std::mt19937_64 rng(11);
  const auto numbers = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      switch (rng() % 4) {
        case 0:
          text += rng() % 2 ? "-0" : "0";
          break;
        case 1:
          text += std::to_string(static_cast<int>(rng() % 50) - 25);
          break;
        default:
          text += std::to_string(static_cast<double>(rng() % 2'000'000) / 8 - 125'000.0);
      }
      text += rng() % 9 ? ' ' : '\n';
    }
    return text;
  };
  writeFile(dir + "/a.txt", numbers(300'123));
  writeFile(dir + "/b.txt", numbers(170'371));
  const std::string qs = "0.001,0.01,0.2,0.25,0.3,0.5,0.7,0.75,0.9,0.99,0.999";
  const std::vector<std::string> once{"a.txt", "b.txt"};
  const std::vector<std::string> fiveTimes = [&] {
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) files.insert(files.end(), once.begin(), once.end());
    return files;
  }();
  for (const std::vector<std::string>* files : {&once, &fiveTimes}) {
    for (const char* bound : {"", "--error=0.0005", "--low-biased=0.01"}) {
      const auto run = [&](const char* jobs, const char* save) {
        std::vector<std::string> args{jobs, "-q", qs, save};
        if (*bound != 0) args.push_back(bound);
        args.insert(args.end(), files->begin(), files->end());
        return runTool(dir, args, "");
      };
      const Result a = run("-j1", "--save=one.qs");
      ASSERT_EQ(a.status, 0) << a.err;
      for (const char* jobs : {"-j2", "-j3", "-j5"}) {
        const Result b = run(jobs, "--save=many.qs");
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(b.out, a.out) << jobs << " " << bound << " " << files->size();
        EXPECT_EQ(readFile(dir + "/many.qs"), readFile(dir + "/one.qs"))
            << jobs << " " << bound << " " << files->size();
      }
    }
  }
}

// Each group's answers are those of the tool run on that key's values alone,
// for every kind of stream, with --ranks and whatever -j (and so the number
// of shards the groups are spread over). A group holds its numbers itself
// until it has 500 (tools/groups.h) and is then answered by a stream of its
// own: the keys of 499, 500 and 501 numbers stand on either side of that,
// with ties of -0 and 0 among them, and the large keys pass it in the middle
// of a chunk.
TEST(Tool, GroupsAnswerAsEachKeyAlone) {
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  std::mt19937_64 rng(5);
  std::lognormal_distribution<double> latency(3, 1);
  std::vector<std::pair<std::string, std::string>> lines;  // key, value
  const char* keys[] = {"api", "db", "web"};
  for (int i = 0; i < 60'000; ++i) {
    lines.emplace_back(keys[rng() % (i < 30'000 ? 3 : 2)], std::to_string(latency(rng)));
  }
  for (const int n : {499, 500, 501}) {
    // Appended rather than "k" + to_string(n), which GCC 12 at -O3 warns
    // of (a false -Wrestrict) under -Werror.
    std::string key = "k";
    key += std::to_string(n);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t r = rng() % 4;
      lines.emplace_back(key, r == 0 ? "-0" : std::to_string(r - 1));
    }
  }
  std::shuffle(lines.begin() + 60'000, lines.end(), rng);
  lines.emplace_back("solo", "42");
  std::map<std::string, std::string> alone;
  std::string text;
  for (const auto& [key, v] : lines) {
    text += key + " " + v + "\n";
    alone[key] += v + "\n";
  }
  writeFile(dir + "/log.txt", text);
  const std::vector<std::vector<std::string>> kinds{
      {}, {"--ranks"}, {"--low-biased=0.01", "--ranks"}, {"--exact", "--ranks"}};
  for (const std::vector<std::string>& kind : kinds) {
    const std::string what = kind.empty() ? "default" : kind[0];
    const bool ranks = !kind.empty() && kind.back() == "--ranks";
    std::string want = ranks ? "group\tcount\t0.5\t0.5:min_rank\t0.5:max_rank\t0.999\t"
                               "0.999:min_rank\t0.999:max_rank\n"
                             : "group\tcount\t0.5\t0.999\n";
    for (const auto& [key, values] : alone) {
      std::vector<std::string> args = kind;
      args.insert(args.end(), {"-q", "0.5,0.999"});
      const Result r = runTool(dir, args, values);
      ASSERT_EQ(r.status, 0) << r.err;
      std::istringstream rows(r.out);
      std::string row;
      std::getline(rows, row);  // count<TAB>N
      want += key + row.substr(row.find('\t'));
      while (std::getline(rows, row)) want += row.substr(row.find('\t'));
      want += "\n";
    }
    for (const char* jobs : {"-j1", "-j2", "-j7"}) {
      std::vector<std::string> args = kind;
      args.insert(args.end(), {jobs, "-q", "0.5,0.999", "-f", "2", "-g", "1", "log.txt"});
      const Result grouped = runTool(dir, args, "");
      ASSERT_EQ(grouped.status, 0) << grouped.err;
      EXPECT_EQ(grouped.out, want) << what << " " << jobs;
    }
  }
}

// More keys than --max-groups: the message names the first key too many in
// input order, whatever -j (and so however the keys are spread over
// shards), here in a later chunk than the first.
TEST(Tool, MaxGroupsNamesTheFirstKeyTooMany) {
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  std::string text;
  for (int i = 0; i < 60'000; ++i) {
    text += "key" + std::to_string(i % 3000) + " 1\n";
    if (i == 50'000) text += "new1 2\nnew2 3\n";
  }
  writeFile(dir + "/keys.txt", text);
  for (const char* jobs : {"-j1", "-j3", "-j8"}) {
    const Result r =
        runTool(dir, {jobs, "-f", "2", "-g", "1", "--max-groups=3001", "keys.txt"}, "");
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "quantile: keys.txt:50003: more than 3001 groups (a new key 'new2'); raise "
              "--max-groups\n")
        << jobs;
  }
}

// A line longer than a chunk (1 MiB) is invalid in field mode, and skipped
// with --skip-invalid; the lines after it are read as usual.
TEST(Tool, OverlongLines) {
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  writeFile(dir + "/long.txt", "1\n" + std::string(3 << 19, 'a') + "\n2\n");
  Result r = runTool(dir, {"-f", "1", "long.txt"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quantile: long.txt:2: a line longer than 1 MiB, which no record needs\n");
  r = runTool(dir, {"-f", "1", "--skip-invalid", "-q", "0,1", "long.txt"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "count\t2\n0\t1\n1\t2\n");
  EXPECT_NE(r.err.find("skipped 1 invalid line; the first: long.txt:2: a line longer"),
            std::string::npos)
      << r.err;
}

double parse(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// An answer line's cells after its quantile: the value, and with --ranks the
// guaranteed ranks (0 when absent).
struct Answer {
  double value = 0;
  double minRank = 0;
  double maxRank = 0;
};

// Answers per quantile from the tool's ungrouped tsv output.
std::map<double, Answer> answers(const std::string& out) {
  std::map<double, Answer> a;
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);  // count
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string q, v, lo, hi;
    std::getline(cells, q, '\t');
    std::getline(cells, v, '\t');
    std::getline(cells, lo, '\t');
    std::getline(cells, hi, '\t');
    a[parse(q)] = {parse(v), parse(lo), parse(hi)};
  }
  return a;
}

// The nearest rank of q among n, as the tool defines it.
double nearestRank(double q, double n) { return std::min(std::max(std::ceil(q * n), 1.0), n); }

// The promised rank error at q of each kind of stream, as a fraction of n.
double defaultError(double q) { return quantile::DefaultError(q); }
double lowBiasedError(double q) { return 0.01 * q; }
double highBiasedError(double q) { return 0.01 * (1 - q); }

struct Kind {
  std::vector<std::string> args;
  double (*allowed)(double q);  // rank error allowed at q, as a fraction of n
  double slack;                 // ranks beyond it: the biased bounds are "about"
};

const Kind kinds[] = {
    {{}, defaultError, 0},
    {{"--error=0.0005"}, [](double) { return 0.0005; }, 0},
    {{"--low-biased=0.01"}, lowBiasedError, 1},
    {{"--high-biased=0.01"}, highBiasedError, 1},
};

std::string kindName(const Kind& k) { return k.args.empty() ? "default" : k.args[0]; }

// The values 1 to n in a shuffled order, so that an answer's value is its
// rank. Each kind of stream must answer within the error it promises of the
// nearest rank, and stand at one of the ranks --ranks prints; --exact
// answers the nearest rank itself. Flake budget: none, the seed is fixed and
// the run deterministic; with other seeds a biased answer may now and then
// land just past its bound (the worst of 60 measured streams of 10^6 values
// reached 0.99 of it).
void answersWithinTheBound(int n) {
  std::vector<int> values(n);
  std::iota(values.begin(), values.end(), 1);
  std::mt19937_64 rng(7);
  std::shuffle(values.begin(), values.end(), rng);
  std::string text;
  for (int v : values) text += std::to_string(v) + "\n";
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  writeFile(dir + "/ranks.txt", text);

  const std::vector<double> qs{0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999};
  const std::string qList = "0.001,0.01,0.1,0.5,0.9,0.99,0.999";
  const Result exact = runTool(dir, {"--exact", "--ranks", "-q", qList, "ranks.txt"}, "");
  ASSERT_EQ(exact.status, 0) << exact.err;
  for (const auto& [q, a] : answers(exact.out)) {
    const double k = nearestRank(q, n);
    EXPECT_EQ(a.value, k) << "--exact q=" << q;
    EXPECT_EQ(a.minRank, k) << "--exact q=" << q;
    EXPECT_EQ(a.maxRank, k) << "--exact q=" << q;
  }
  for (const Kind& k : kinds) {
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"--ranks", "-q", qList, "ranks.txt"});
    const Result r = runTool(dir, args, "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<double, Answer> a = answers(r.out);
    ASSERT_EQ(a.size(), qs.size()) << r.out;
    for (double q : qs) {
      const Answer& got = a.at(q);
      EXPECT_LE(std::abs(got.value - nearestRank(q, n)), k.allowed(q) * n + k.slack)
          << "q=" << q << " " << kindName(k);
      EXPECT_LE(got.minRank, got.value) << "q=" << q << " " << kindName(k);
      EXPECT_GE(got.maxRank, got.value) << "q=" << q << " " << kindName(k);
    }
  }
}

TEST(Tool, AnswersWithinTheBound) {
  // One segment, and two and a half (combined across segments).
  for (const int n : {200'000, 2'560'000}) answersWithinTheBound(n);
}

// Many groups of about 10^4 numbers each (the values 1 to its count, so that
// a value is its rank), their lines interleaved: every approximate answer is
// within the promised error of its group's nearest rank (about ten ranks at
// the median; at p99 and p99.9 under one: exact), the value stands at one
// of its printed ranks, and --exact answers the nearest rank with k, k.
TEST(Tool, EveryGroupWithinThePromise) {
  constexpr int groups = 1000;
  std::mt19937_64 rng(17);
  std::vector<int> sizes(groups);
  std::vector<std::pair<int, int>> lines;  // group, value
  for (int g = 0; g < groups; ++g) {
    sizes[g] = 9000 + static_cast<int>(rng() % 2001);
    for (int v = 1; v <= sizes[g]; ++v) lines.emplace_back(g, v);
  }
  std::shuffle(lines.begin(), lines.end(), rng);
  std::string text;
  for (const auto& [g, v] : lines) {
    text += 'g';
    text += std::to_string(g);
    text += ' ';
    text += std::to_string(v);
    text += '\n';
  }
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  writeFile(dir + "/groups.txt", text);
  text.clear();

  const double qs[] = {0.5, 0.9, 0.99, 0.999};
  for (const bool exact : {false, true}) {
    std::vector<std::string> args{"--ranks", "-f", "2", "-g", "1", "groups.txt"};
    if (exact) args.insert(args.begin(), "--exact");
    const Result r = runTool(dir, args, "");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream rows(r.out);
    std::string row;
    std::getline(rows, row);  // the header
    int seen = 0;
    while (std::getline(rows, row)) {
      std::istringstream cells(row);
      std::string key, count;
      std::getline(cells, key, '\t');
      std::getline(cells, count, '\t');
      const int g = std::stoi(key.substr(1));
      const double n = sizes[g];
      ASSERT_EQ(parse(count), n) << key;
      ++seen;
      for (double q : qs) {
        std::string v, lo, hi;
        std::getline(cells, v, '\t');
        std::getline(cells, lo, '\t');
        std::getline(cells, hi, '\t');
        const double value = parse(v);
        const double k = nearestRank(q, n);
        if (exact) {
          EXPECT_EQ(value, k) << key << " q=" << q;
          EXPECT_EQ(parse(lo), k) << key << " q=" << q;
          EXPECT_EQ(parse(hi), k) << key << " q=" << q;
          continue;
        }
        EXPECT_LE(std::abs(value - k), defaultError(q) * n) << key << " n=" << n << " q=" << q;
        EXPECT_LE(parse(lo), value) << key << " q=" << q;
        EXPECT_GE(parse(hi), value) << key << " q=" << q;
      }
    }
    EXPECT_EQ(seen, groups);
  }
}

// With many ties (and more than two segments), every answer's value stands
// at one of the ranks --ranks prints for it: its run of equal values in the
// sorted input overlaps them. Alike for each kind of stream, --exact (which
// prints k, k), and summaries saved apart and merged; --ranks changes no
// value.
TEST(Tool, RanksHoldTheValueAmongTies) {
  constexpr int n = 2'100'000;
  std::mt19937_64 rng(23);
  std::vector<double> values(n);  // 6000 distinct values, about 350 of each
  std::string first, second;
  for (int i = 0; i < n; ++i) {
    const int v = static_cast<int>(rng() % 6000) - 1000;
    values[i] = v;
    (i < n / 3 ? first : second) += std::to_string(v) + "\n";
  }
  std::sort(values.begin(), values.end());
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  writeFile(dir + "/first.txt", first);
  writeFile(dir + "/second.txt", second);
  const std::string qList = "0,0.001,0.01,0.1,0.5,0.9,0.99,0.999,1";

  const auto check = [&](const std::string& what, const std::string& out) {
    const std::map<double, Answer> a = answers(out);
    ASSERT_EQ(a.size(), 9u) << what << "\n" << out;
    for (const auto& [q, got] : a) {
      const auto lowest = std::lower_bound(values.begin(), values.end(), got.value);
      const auto highest = std::upper_bound(values.begin(), values.end(), got.value);
      ASSERT_NE(lowest, highest) << what << " q=" << q << ": not an input value";
      // The value's ranks, from 1, are [lowest + 1, highest].
      EXPECT_LE(got.minRank, static_cast<double>(highest - values.begin())) << what << " q=" << q;
      EXPECT_GE(got.maxRank, static_cast<double>(lowest - values.begin() + 1))
          << what << " q=" << q;
      EXPECT_LE(got.minRank, got.maxRank) << what << " q=" << q;
    }
  };
  std::vector<Kind> all(std::begin(kinds), std::end(kinds));
  all.push_back({{"--exact"}, nullptr, 0});
  for (const Kind& k : all) {
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"-q", qList, "first.txt", "second.txt"});
    const Result plain = runTool(dir, args, "");
    args.push_back("--ranks");
    const Result ranked = runTool(dir, args, "");
    ASSERT_EQ(ranked.status, 0) << ranked.err;
    check(kindName(k), ranked.out);
    for (const auto& [q, a] : answers(plain.out)) {
      EXPECT_EQ(answers(ranked.out).at(q).value, a.value) << kindName(k) << " q=" << q;
    }
    if (k.args == std::vector<std::string>{"--exact"}) {
      for (const auto& [q, a] : answers(ranked.out)) {
        const double rank = nearestRank(q, n);
        EXPECT_EQ(a.value, values[static_cast<std::size_t>(rank) - 1]) << "q=" << q;
        EXPECT_EQ(a.minRank, rank) << "q=" << q;
        EXPECT_EQ(a.maxRank, rank) << "q=" << q;
      }
      continue;
    }
    for (const char* part : {"first", "second"}) {
      std::vector<std::string> save = k.args;
      save.insert(save.end(),
                  {"-q", qList, "--save=" + std::string(part) + ".qs", std::string(part) + ".txt"});
      ASSERT_EQ(runTool(dir, save, "").status, 0);
    }
    const Result merged =
        runTool(dir, {"--merge", "--ranks", "-q", qList, "first.qs", "second.qs"}, "");
    ASSERT_EQ(merged.status, 0) << merged.err;
    check(kindName(k) + " merged", merged.out);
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

// Summaries saved apart and merged answer within each stream's own bound in
// rank terms, the values being their ranks: two halves, and twenty parts
// (more than the sixteen restored summaries combined at once); --save writes
// the summary without changing what is printed, and a merged summary saved
// again merges to the same answers.
TEST(Tool, SavedSummariesMergeWithinTheBound) {
  constexpr int n = 100'000;
  constexpr int parts = 20;
  const ScratchDir scratch("quantile_tool");
  const std::string& dir = scratch.path();
  const std::vector<int> values = writeRanks(dir, n);
  std::vector<std::string> partFiles;
  for (int p = 0; p < parts; ++p) {
    std::string text;
    for (int i = p; i < n; i += parts) text += std::to_string(values[i]) + "\n";
    partFiles.push_back("part" + std::to_string(p));
    writeFile(dir + "/" + partFiles.back() + ".txt", text);
  }
  const std::string qList = "0.01,0.1,0.5,0.9,0.99";
  const std::vector<double> qs{0.01, 0.1, 0.5, 0.9, 0.99};
  for (const Kind& k : kinds) {
    const std::string kind = kindName(k);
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
    std::vector<std::string> merges[2] = {{"first.qs", "second.qs"}, {}};
    for (const std::string& part : partFiles) {
      save(part + ".txt", part + ".qs");
      merges[1].push_back(part + ".qs");
    }
    for (const std::vector<std::string>& files : merges) {
      std::vector<std::string> args{"--merge", "--ranks", "-q", qList, "--save=merged.qs"};
      args.insert(args.end(), files.begin(), files.end());
      const Result merged = runTool(dir, args, "");
      ASSERT_EQ(merged.status, 0) << merged.err;
      EXPECT_EQ(merged.out.rfind("count\t100000\n", 0), 0u) << merged.out;
      const std::map<double, Answer> a = answers(merged.out);
      ASSERT_EQ(a.size(), qs.size()) << merged.out;
      for (double q : qs) {
        const Answer& got = a.at(q);
        EXPECT_LE(std::abs(got.value - nearestRank(q, n)), k.allowed(q) * n + k.slack)
            << kind << " q=" << q << " files=" << files.size();
        EXPECT_LE(got.minRank, got.value) << kind << " q=" << q << " files=" << files.size();
        EXPECT_GE(got.maxRank, got.value) << kind << " q=" << q << " files=" << files.size();
      }
      const Result again =
          runTool(dir, {"--merge", "--ranks", "-q", qList, "-"}, readFile(dir + "/merged.qs"));
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.out, merged.out) << kind;
    }
  }
}

// A shell example of a Markdown file: "$ COMMAND" and the lines shown after it.
struct Example {
  std::string command;
  std::string output;
};

// The examples of `markdown` that run build/tools/quantile and show what it
// prints (the lines after the command, up to the next "$ " line or the end of
// the block), and the "$ awk ..." line that makes their input.
std::vector<Example> shownExamples(const std::string& markdown, std::string& generator) {
  std::vector<Example> out;
  std::istringstream lines(markdown);
  std::string line;
  Example* open = nullptr;
  while (std::getline(lines, line)) {
    if (line.starts_with("```") || line.starts_with("$ ")) open = nullptr;
    if (line.starts_with("$ awk") && generator.empty()) generator = line.substr(2);
    if (line.starts_with("$ ") && line.find("build/tools/quantile") != std::string::npos) {
      out.push_back({line.substr(2), ""});
      open = &out.back();
    } else if (open != nullptr) {
      open->output += line + "\n";
    }
  }
  std::erase_if(out, [](const Example& e) { return e.output.empty(); });
  return out;
}

// The examples of the tool's output in the README and docs/tool.md print
// what the tool prints, run as they are written (through /bin/sh, with
// build/tools/quantile the tool under test) on the input their own awk
// command makes. Their numbers come from Debian's awk (mawk), as CI's.
TEST(Tool, DocumentedExamplesPrintWhatTheyShow) {
  struct Document {
    const char* path;
    std::size_t fewest;  // examples it must have, so that none goes unnoticed
  };
  for (const Document& doc : {Document{QUANTILE_README, 1}, Document{QUANTILE_TOOL_DOC, 4}}) {
    const ScratchDir scratch("quantile_tool");
    const std::string& dir = scratch.path();
    std::filesystem::create_directories(dir + "/build/tools");
    std::filesystem::create_symlink(QUANTILE_TOOL, dir + "/build/tools/quantile");
    std::string generator;
    const std::vector<Example> examples = shownExamples(readFile(doc.path), generator);
    EXPECT_GE(examples.size(), doc.fewest) << doc.path;
    ASSERT_FALSE(generator.empty()) << doc.path << ": no $ awk line";
    const Result made = runProgram("/bin/sh", dir, {"-c", generator}, "");
    ASSERT_EQ(made.status, 0) << generator << "\n" << made.err;
    for (const Example& e : examples) {
      const Result r = runProgram("/bin/sh", dir, {"-c", e.command}, "");
      EXPECT_EQ(r.status, 0) << e.command << "\n" << r.err;
      EXPECT_EQ(r.out, e.output) << doc.path << ": $ " << e.command;
    }
  }
}

TEST(Tool, MergeRefusesSummariesItCannotUse) {
  const ScratchDir scratch("quantile_tool");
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
       "quantile: high.qs: its error bound (high_biased(0.01)) differs from that of low.qs "
       "(low_biased(0.01)); only summaries of the same bound merge\n"},
      {{"t.qs", "low.qs", "t.qs"},
       "quantile: low.qs: its error bound (low_biased(0.01)) differs from that of t.qs "
       "(targeted({0.5: 0.00098}))"},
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
