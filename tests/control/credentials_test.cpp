// The credential check shared by the settings and server.
#include "control/credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace brenlow {
namespace {

// Checks the credential rules: at most 31 bytes, no zero byte, empty allowed, and an error text
// exactly when a value is refused. The pair check must also name the field at fault.
TEST(CredentialTest, LengthAndContentLimits) {
  struct Row {
    // A std::string keeps the zero byte of the last row, built with length 6; a C string would end
    // after "ad".
    std::string value;
    bool valid;
  } rows[] = {
      {"", true},
      {"admin", true},
      {std::string(31, 'x'), true},
      {std::string(32, 'x'), false},
      {std::string(200, 'x'), false},
      {"\xb9\xdc\xc0\xed\xd4\xb1", true},  // GBK text, 6 bytes
      {std::string("ad\0min", 6), false},
  };
  for (const Row& row : rows) {
    // Fresh for each row, so an earlier refusal's text cannot fail a valid row.
    std::string error;
    EXPECT_EQ(ValidateCredential(row.value, &error), row.valid) << row.value.size();
    EXPECT_EQ(error.empty(), row.valid) << error;
  }
}

TEST(CredentialTest, TooLongErrorNamesTheLimitAndTheField) {
  std::string error;
  EXPECT_FALSE(ValidateCredentials({"admin", std::string(32, 'p')}, &error));
  EXPECT_NE(error.find("password"), std::string::npos);
  EXPECT_NE(error.find("31"), std::string::npos);
  EXPECT_FALSE(ValidateCredentials({std::string(32, 'u'), "80461"}, &error));
  EXPECT_NE(error.find("user name"), std::string::npos);
  EXPECT_TRUE(ValidateCredentials(Credentials{}));
  EXPECT_EQ(Credentials{}.userName, "admin");
  EXPECT_EQ(Credentials{}.password, "80461");
}

}  // namespace
}  // namespace brenlow
