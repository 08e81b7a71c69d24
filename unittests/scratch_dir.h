// A fresh directory for one test's files, removed with everything in it when
// the test ends, so that suites running at the same time never share one.
// Test-only.

#ifndef QUANTILE_UNITTESTS_SCRATCH_DIR_H_
#define QUANTILE_UNITTESTS_SCRATCH_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testutil {

class ScratchDir {
 public:
  // `prefix` names the directory under the test's temporary folder.
  explicit ScratchDir(const std::string& prefix)
      : path_(::testing::TempDir() + prefix + "_XXXXXX") {
    EXPECT_NE(mkdtemp(path_.data()), nullptr) << path_;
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

}  // namespace testutil

#endif  // QUANTILE_UNITTESTS_SCRATCH_DIR_H_
