#include "shared/core/error.h"

#include <gtest/gtest.h>

#include "shared/auth/errors.h"
#include "shared/core/context.h"

namespace vexa {
namespace {

inline constexpr Sentinel errA{"a failed"};
inline constexpr Sentinel errB{"b failed"};

struct statusPayload : ErrorPayload {
  int Status = 0;
};

TEST(Error, SentinelSeenThroughAnyChainOfWrapping) {
  Error inner = errA;
  Error once = Wrapf(inner, "reading: {}", inner);
  Error twice = Wrapf(once, "loading config: {}", once);
  EXPECT_EQ(twice.Message(), "loading config: reading: a failed");
  EXPECT_TRUE(twice.Is(errA));
  EXPECT_FALSE(twice.Is(errB));
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Message(), "reading: a failed");
}

TEST(Error, TextOnlyEmbeddingDoesNotWrap) {
  Error cause = errA;
  Error embedded = Errorf("step: {}", cause);
  EXPECT_EQ(embedded.Message(), "step: a failed");
  EXPECT_FALSE(embedded.Is(errA));
  EXPECT_EQ(embedded.Cause(), nullptr);
}

TEST(Error, ListenerErrorReadsAsSentinelColonCause) {
  Error cause = Error::New("bind: address already in use");
  Error err = Wrapf(Error(auth::ErrListener), "{}: {}", auth::ErrListener.Text(), cause);
  EXPECT_EQ(err.Message(), "could not start the local login listener: bind: address already in use");
  EXPECT_TRUE(err.Is(auth::ErrListener));
}

TEST(Error, PlainErrorsAreDistinctValues) {
  Error a = Error::New("same text");
  Error b = Error::New("same text");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));
  EXPECT_TRUE(Wrapf(a, "x: {}", a).Is(a));
}

TEST(Error, PayloadFoundInChain) {
  auto payload = std::make_shared<statusPayload>();
  payload->Status = 502;
  Error cause = errB;
  Error err = Error::WithPayload(payload, "backend failed", &cause);
  Error outer = Wrapf(err, "call: {}", err);
  ASSERT_NE(outer.As<statusPayload>(), nullptr);
  EXPECT_EQ(outer.As<statusPayload>()->Status, 502);
  EXPECT_TRUE(outer.Is(errB));
  EXPECT_EQ(Error::New("x").As<statusPayload>(), nullptr);
}

TEST(Error, WrongBackendIsNotNotAuthenticated) {
  Error err = Wrapf(Error(auth::ErrWrongBackend), "{}\n\nThe stored credentials are for {}.",
                    auth::ErrWrongBackend.Text(), "https://x");
  EXPECT_TRUE(err.Is(auth::ErrWrongBackend));
  EXPECT_FALSE(err.Is(auth::ErrNotAuthenticated));
}

TEST(Error, OsCodeReachableThroughWrapping) {
  Error os = Error::FromCode(std::make_error_code(std::errc::permission_denied), "open x: denied");
  Error outer = Wrapf(os, "saving: {}", os);
  EXPECT_EQ(outer.Code(), std::make_error_code(std::errc::permission_denied));
}

}  // namespace
}  // namespace vexa
