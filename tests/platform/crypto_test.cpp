/*
 * Checks the platform hashing, Base64 and GUID helpers against fixed expected outputs. SHA-1 and
 * MD5 digests are compared through their Base64 text, so each test depends on Base64Encode being
 * right.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include "platform/guid.h"

namespace {

TEST(Crypto, Sha1AndBase64GiveTheRfc6455AcceptValue) {
  // RFC 6455 section 1.3.
  std::string Accept =
      platform::Base64Encode(platform::Sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
  EXPECT_EQ(Accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Crypto, Base64RoundTripsAndRejectsMalformedText) {
  struct Case {
    std::string Plain, Encoded;
  } Cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& C : Cases) {
    EXPECT_EQ(platform::Base64Encode(C.Plain), C.Encoded);
    auto Decoded = platform::Base64Decode(C.Encoded);
    ASSERT_TRUE(Decoded.has_value()) << C.Encoded;
    EXPECT_EQ(*Decoded, C.Plain);
  }
  // Three characters are not a whole four-character group, and '*' is outside the Base64 alphabet.
  EXPECT_FALSE(platform::Base64Decode("Zm9").has_value());
  EXPECT_FALSE(platform::Base64Decode("Zm9*").has_value());
}

TEST(Crypto, Md5OfKnownText) {
  std::string Digest = platform::Md5("abc");
  EXPECT_EQ(platform::Base64Encode(Digest), "kAFQmDzST7DWlj99KOF/cg==");
}

TEST(Guid, Is32UpperCaseHexDigitsAndFresh) {
  std::string A = platform::NewGuid(), B = platform::NewGuid();
  ASSERT_EQ(A.size(), 32u);
  EXPECT_EQ(A.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(A, B);
}

}  // namespace
