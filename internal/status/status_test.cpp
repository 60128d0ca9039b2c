/*
 * Pins down how a Status carries its code and message: failures keep both when a prefix is added,
 * success ignores the prefix, and SystemError builds its text from a call, a path and an errno
 * value.
 */
#include "internal/status/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(StatusTest, EachFailureKeepsItsCodeAndMessageThroughAPrefix) {
  const struct {
    Status status;
    StatusCode code;
  } cases[] = {
      {Status::NotFound("no sheet named \"Q3\""), StatusCode::kNotFound},
      {Status::IoError("write ./data/customers.json: no space left on device"),
       StatusCode::kIoError},
      {Status::Corrupt("invalid character 'x' looking for beginning of value"),
       StatusCode::kCorrupt},
      {Status::Invalid("token is expired"), StatusCode::kInvalid},
  };
  for (const auto& c : cases) {
    const std::string message = c.status.message();
    EXPECT_FALSE(c.status.ok()) << message;
    EXPECT_FALSE(static_cast<bool>(c.status)) << message;
    EXPECT_EQ(c.status.code(), c.code) << message;
    // The prefix is joined as given, so it brings its own colon and space: "token is expired"
    // becomes "listen tcp: token is expired".
    const Status prefixed = c.status.WithPrefix("listen tcp: ");
    EXPECT_EQ(prefixed.code(), c.code) << message;
    EXPECT_EQ(prefixed.message(), "listen tcp: " + message);
  }
}

TEST(StatusTest, SuccessHasNoMessageAndStaysSuccessThroughAPrefix) {
  // The third value shows that a prefix on success is dropped: its message must still be empty,
  // not "sheet1.xml: ".
  for (const Status& success : {Status(), Status::OK(), Status::OK().WithPrefix("sheet1.xml: ")}) {
    EXPECT_TRUE(success.ok());
    EXPECT_EQ(success.code(), StatusCode::kOk);
    EXPECT_EQ(success.message(), "");
  }
}

TEST(StatusTest, SystemErrorIsAnIoErrorNamingTheCallThePathAndTheCauseInLowerCase) {
  // The error number is passed in, so the result doesn't hang on the current errno.
  const Status denied = SystemError("open", "./data/customers.json", EACCES);
  EXPECT_EQ(denied.code(), StatusCode::kIoError);
  EXPECT_EQ(denied.message(), "open ./data/customers.json: permission denied");
}

}  // namespace
