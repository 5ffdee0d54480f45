/*
 * Checks reading, changing and restoring variables of the process environment. Changes go through
 * env_set, env_unset or an EnvSaver, and results are read back through env_get, env_present, a
 * snapshot or plain getenv. The environment is shared by the whole process, so the tests unset the
 * names they set before they end. Two tests use VS_TEST_BYTES, so a leftover value could reach the
 * other.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <thread>

namespace vs {
namespace {

// Goes past env_get, which reports a value that is not UTF-8 as unset, so a test can tell such a
// value from a missing one. The bytes are copied because a later change may invalidate getenv's
// pointer.
std::optional<std::string> raw(const char* name) {
  const char* v = getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> in_snapshot(std::string_view name) {
  for (auto& [k, v] : env_snapshot()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(Env, SetGetUnset) {
  ASSERT_TRUE(env_set("VS_TEST_PLAIN", "a=b=c").ok());
  EXPECT_EQ(env_get("VS_TEST_PLAIN"), "a=b=c");
  EXPECT_EQ(in_snapshot("VS_TEST_PLAIN"), "a=b=c");
  ASSERT_TRUE(env_set("VS_TEST_PLAIN", "").ok());
  EXPECT_EQ(env_get("VS_TEST_PLAIN"), "");
  ASSERT_TRUE(env_unset("VS_TEST_PLAIN").ok());
  EXPECT_EQ(env_get("VS_TEST_PLAIN"), std::nullopt);
  EXPECT_EQ(in_snapshot("VS_TEST_PLAIN"), std::nullopt);
  // Unsetting a variable that is already gone succeeds.
  EXPECT_TRUE(env_unset("VS_TEST_PLAIN").ok());
}

TEST(Env, NonUtf8ValueCountsAsUnsetButIsPassedOn) {
  ASSERT_TRUE(env_set("VS_TEST_BYTES", "caf\xE9").ok());
  EXPECT_EQ(env_get("VS_TEST_BYTES"), std::nullopt);
  EXPECT_EQ(in_snapshot("VS_TEST_BYTES"), "caf\xE9");
  ASSERT_TRUE(env_unset("VS_TEST_BYTES").ok());
}

// Presence counts a variable whatever its value; the entries handed to a
// child process carry every byte.
TEST(Env, PresenceAndChildEntriesSeeEveryValue) {
  ASSERT_TRUE(env_set("VS_TEST_BYTES", "caf\xE9").ok());
  ASSERT_TRUE(env_set("VS_TEST_EMPTY", "").ok());
  EXPECT_TRUE(env_present("VS_TEST_BYTES"));
  EXPECT_TRUE(env_present("VS_TEST_EMPTY"));
  const auto entries = env_entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "VS_TEST_BYTES=caf\xE9"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "VS_TEST_EMPTY="), entries.end());
  ASSERT_TRUE(env_unset("VS_TEST_BYTES").ok());
  ASSERT_TRUE(env_unset("VS_TEST_EMPTY").ok());
  EXPECT_FALSE(env_present("VS_TEST_BYTES"));
  EXPECT_FALSE(env_present("VS_TEST_EMPTY"));
  // Names that env_set refuses are simply absent here, with no error.
  EXPECT_FALSE(env_present("A=B"));
  EXPECT_FALSE(env_present(""));
}

TEST(Env, BadNamesAndValuesAreRefusedNotFatal) {
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"", "x", "environment variable name is empty"},
      {"A=B", "x", "environment variable name \"A=B\" contains '='"},
      {std::string("VS_TEST_N\0UL", 12), "x", "environment variable name \"VS_TEST_N\\0UL\" contains a NUL byte"},
      {"VS_TEST_VALUE", std::string("a\0b", 3), "value of environment variable \"VS_TEST_VALUE\" contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = env_set(c.name, c.value);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(env_get(c.name), std::nullopt);
  }
  // Traces of a half-done set: "A" would exist if "A=B" were split at '=', VS_TEST_N if the name
  // were cut at its NUL, and VS_TEST_VALUE would hold "a" if the value were cut.
  EXPECT_EQ(raw("A"), std::nullopt);
  EXPECT_EQ(raw("VS_TEST_N"), std::nullopt);
  EXPECT_EQ(raw("VS_TEST_VALUE"), std::nullopt);
  EXPECT_FALSE(env_unset("A=B").ok());
  EXPECT_FALSE(env_unset("").ok());
}

TEST(Env, SaverRestoresEveryTouchedVariable) {
  ASSERT_TRUE(env_set("VS_TEST_KEEP", "one").ok());
  ASSERT_TRUE(env_set("VS_TEST_RAW", "\xFF\xFE").ok());
  // Starts absent, so restoring must remove it, not set it to empty.
  ASSERT_TRUE(env_unset("VS_TEST_NEW").ok());
  {
    EnvSaver saver;
    saver.set("VS_TEST_KEEP", "two");
    saver.set("VS_TEST_NEW", "fresh");
    // KEEP goes one, two, unset, three; the end must bring back "one", the value before the first
    // touch, not one from between.
    saver.unset("VS_TEST_KEEP");
    saver.set("VS_TEST_KEEP", "three");
    saver.unset("VS_TEST_RAW");
    // Refused names must not disturb the restoring of the others.
    EXPECT_FALSE(saver.try_set("A=B", "x").ok());
    EXPECT_FALSE(saver.try_unset("").ok());
    saver.set("", "ignored");
    EXPECT_EQ(env_get("VS_TEST_KEEP"), "three");
    EXPECT_EQ(env_get("VS_TEST_NEW"), "fresh");
    EXPECT_EQ(raw("VS_TEST_RAW"), std::nullopt);
  }
  EXPECT_EQ(env_get("VS_TEST_KEEP"), "one");
  EXPECT_EQ(raw("VS_TEST_NEW"), std::nullopt);
  EXPECT_EQ(raw("VS_TEST_RAW"), "\xFF\xFE");
  ASSERT_TRUE(env_unset("VS_TEST_KEEP").ok());
  ASSERT_TRUE(env_unset("VS_TEST_RAW").ok());
}

TEST(Env, ConcurrentReadersAndWriters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string name = "VS_TEST_THREAD_" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        // A failed ASSERT leaves only this thread's lambda; the other threads run on.
        ASSERT_TRUE(env_set(name, std::to_string(i)).ok());
        ASSERT_EQ(env_get(name), std::to_string(i));
        ASSERT_FALSE(env_snapshot().empty());
      }
      ASSERT_TRUE(env_unset(name).ok());
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vs
