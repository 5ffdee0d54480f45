// Result's error mapping and the VS_TRY propagation built on it. The header
// comes first: it must compile on its own.
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace vs {
namespace {

// A lower module's error and the error of the module above it.
struct LowError {
  enum class Kind { Missing, Denied };
  Kind kind = Kind::Missing;
  std::string what;
  std::string text() const { return (kind == Kind::Missing ? "missing: " : "denied: ") + what; }
};

class HighError {
 public:
  HighError(LowError cause, int stage) : cause(std::move(cause)), stage(stage) {}
  static HighError of(LowError e) { return HighError(std::move(e), 1); }

  LowError cause;
  int stage = 0;
};

template <class R, class F>
concept MapsWith = requires(R r, F f) { std::move(r).map_err(f); };

// Whether a mapper fits is decided by the types, before anything runs.
static_assert(std::is_same_v<decltype(std::declval<Result<int, LowError>>().map_err(HighError::of)),
                             Result<int, HighError>>);
static_assert(std::is_same_v<decltype(std::declval<Result<void, LowError>>().map_err(&LowError::text)),
                             Result<void, std::string>>);
static_assert(!MapsWith<Result<int, LowError>, HighError (*)(int)>);
static_assert(!MapsWith<Result<int, int>, decltype(prefixed(""))>);
// VS_TRY returns through the caller's own Result, which takes an error its
// error type can be built from and refuses the rest: LowError needs a mapper
// to become a HighError.
static_assert(std::is_constructible_v<Result<int, HighError>, Err<HighError>>);
static_assert(std::is_constructible_v<Result<int, std::string>, Err<const char*>>);
static_assert(!std::is_constructible_v<Result<int, HighError>, Err<LowError>>);
static_assert(!std::is_constructible_v<Result<int, std::string>, Err<int>>);
// An aggregate whose first member is the lower error is no way in either:
// C++20 would build it in parentheses and leave the other members empty.
struct Wrapper {
  std::string text;
  int code = 0;
};
static_assert(std::is_constructible_v<Wrapper, std::string&&>);
static_assert(!std::is_constructible_v<Result<int, Wrapper>, Err<std::string>>);
static_assert(!std::is_constructible_v<Result<void, Wrapper>, Err<std::string>>);
static_assert(std::is_constructible_v<Result<void, Wrapper>, Err<Wrapper>>);

Result<int, LowError> low(bool fail, int value = 7) {
  if (fail) return err(LowError{LowError::Kind::Denied, "door"});
  return value;
}

TEST(ResultMapErr, MapsAnErrorAndPassesAValueWithoutCallingTheMapper) {
  int calls = 0;
  auto count = [&](LowError e) {
    ++calls;
    return HighError::of(std::move(e));
  };

  Result<int, HighError> failed = low(true).map_err(count);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().cause.kind, LowError::Kind::Denied);
  EXPECT_EQ(failed.error().stage, 1);
  EXPECT_EQ(calls, 1);

  Result<int, HighError> passed = low(false).map_err(count);
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, 7);
  EXPECT_EQ(calls, 1);
}

TEST(ResultMapErr, MemberPointersAndPrefixesAreMappers) {
  EXPECT_EQ(low(true).map_err(&LowError::text).error(), "denied: door");
  EXPECT_EQ(low(true).map_err(&LowError::what).error(), "door");
  Result<std::string, std::string> read = err(std::string("No such file"));
  EXPECT_EQ(std::move(read).map_err(prefixed("reading a.yaml: ")).error(), "reading a.yaml: No such file");
  // Mappers chain: each sees the error the one before made.
  EXPECT_EQ(low(true).map_err(&LowError::text).map_err(prefixed("step 2: ")).error(), "step 2: denied: door");
}

TEST(ResultMapErr, AValueOfTheErrorsTypeStaysAValue) {
  // Result<std::string, std::string> is common; mapping must not swap sides.
  Result<std::string, std::string> value = std::string("body");
  Result<std::string, std::string> mapped = std::move(value).map_err(prefixed("never: "));
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(*mapped, "body");

  const Result<std::string, std::string> error = err(std::string("gone"));
  Result<std::string, std::string> mapped_error = error.map_err(prefixed("x: "));
  ASSERT_FALSE(mapped_error.ok());
  EXPECT_EQ(mapped_error.error(), "x: gone");
  EXPECT_EQ(error.error(), "gone");  // a const result is copied, not consumed
}

TEST(ResultMapErr, MoveOnlyValuesAndVoidResults) {
  Result<std::unique_ptr<int>, LowError> owned = std::make_unique<int>(5);
  auto moved = std::move(owned).map_err(&LowError::text);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(**moved, 5);

  Result<void, LowError> done;
  EXPECT_TRUE(std::move(done).map_err(HighError::of).ok());
  Result<void, LowError> refused = err(LowError{LowError::Kind::Missing, "key"});
  Result<void, std::string> text = std::move(refused).map_err(&LowError::text);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "missing: key");
}

// A caller one module up: maps the lower error, stops at the first failure.
Result<int, HighError> twice(bool fail_first, bool fail_second, int& reached) {
  const int a = VS_TRY(low(fail_first, 2).map_err(HighError::of));
  reached = 1;
  VS_TRY_VOID(low(fail_second).map_err([](LowError e) { return HighError(std::move(e), 2); }));
  reached = 2;
  return a * 10;
}

TEST(VsTry, PropagatesTheMappedErrorAndStopsThere) {
  struct Case {
    bool fail_first;
    bool fail_second;
    int reached;
    int stage;  // 0: no error
  };
  const Case cases[] = {
      {false, false, 2, 0},
      {true, false, 0, 1},
      {false, true, 1, 2},
      {true, true, 0, 1},
  };
  for (const Case& c : cases) {
    int reached = 0;
    Result<int, HighError> r = twice(c.fail_first, c.fail_second, reached);
    EXPECT_EQ(reached, c.reached) << c.fail_first << c.fail_second;
    if (c.stage == 0) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, 20);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().stage, c.stage);
      EXPECT_EQ(r.error().cause.text(), "denied: door");
    }
  }
}

}  // namespace
}  // namespace vs
