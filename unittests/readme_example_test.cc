// The README's usage example, compiled and run so that it cannot rot. The
// example lives in readme_example.inc, which this file compiles; a second test
// checks that the README's ```cpp block under "## Usage" is that file's text,
// byte for byte, so the README shows exactly the code that is run here.

#include "readme_example.inc"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The body of the first ```cpp block in the section headed `heading` (the
// text between the fence lines), or why there is none.
::testing::AssertionResult codeBlock(const std::string& markdown, const std::string& heading,
                                     std::string& body) {
  const std::string title = "\n" + heading + "\n";
  const std::size_t section = markdown.find(title);
  if (section == std::string::npos) return ::testing::AssertionFailure() << "no " << heading;
  const std::size_t sectionEnd = markdown.find("\n## ", section + title.size());
  const std::string open = "\n```cpp\n";
  const std::size_t fence = markdown.find(open, section);
  if (fence == std::string::npos || fence > sectionEnd) {
    return ::testing::AssertionFailure() << "no ```cpp block under " << heading;
  }
  const std::size_t first = fence + open.size();
  const std::size_t close = markdown.find("\n```\n", first - 1);
  if (close == std::string::npos || close > sectionEnd) {
    return ::testing::AssertionFailure()
           << "the ```cpp block under " << heading << " is not closed";
  }
  body = markdown.substr(first, close + 1 - first);
  return ::testing::AssertionSuccess();
}

TEST(ReadmeExampleTest, Runs) { EXPECT_EQ(example(), 0); }

TEST(ReadmeExampleTest, ReadmeShowsTheCompiledExample) {
  std::string shown;
  ASSERT_TRUE(codeBlock(readFile(QUANTILE_README), "## Usage", shown));
  EXPECT_EQ(shown, readFile(QUANTILE_README_EXAMPLE))
      << "README.md's example under \"## Usage\" differs from unittests/readme_example.inc";
}

}  // namespace
