/*
 * Checks that a Result without a value creates an error object only on failure and destroys it
 * again, by counting the live objects of its error type.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

// An error type that counts how many of it exist and has no default value.
struct Counted {
  static inline int alive = 0;
  explicit Counted(std::string t) : text(std::move(t)) { ++alive; }
  Counted(const Counted& other) : text(other.text) { ++alive; }
  // A moved-from object still runs its destructor, so a move has to count as one more.
  Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++alive; }
  ~Counted() { --alive; }
  std::string text;
};

Result<void, Counted> outcome(bool fail) {
  if (fail) return Err(Counted("refused"));
  return {};
}

TEST(Result, VoidResultHoldsAnErrorOnlyOnFailure) {
  {
    const auto ok = outcome(false);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(Counted::alive, 0);
  }
  {
    auto failed = outcome(true);
    ASSERT_FALSE(failed);
    // Temporaries are gone by now; only the error inside `failed` is left.
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(failed.error().text, "refused");
    const Counted taken = std::move(failed).error();
    EXPECT_EQ(taken.text, "refused");
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
}  // namespace korva
