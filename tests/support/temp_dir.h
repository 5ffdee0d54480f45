// A fresh temporary folder for one test, removed with everything in it
// when the object goes. Header-only, for every test folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vs::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "vs_test_XXXXXX";
    // A test without its folder cannot run; gtest reports the exception
    // as the test's failure.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder from " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder ("a/b.txt" for a nested one).
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

 private:
  std::string path_;
};

}  // namespace vs::test
