// An environment variable set for the life of the object and removed when
// it goes. Header-only, for every test folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/env.h"

namespace vs::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    EXPECT_TRUE(env_set(name_, value).ok());
  }
  ~ScopedEnv() { (void)env_unset(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

}  // namespace vs::test
