/*
 * Thin wrappers over OpenSSL libcrypto for SHA-1 and MD5 digests, Base64 in both directions and
 * random bytes, each returning raw bytes in a std::string. The functions share no state. Failures
 * are reported in two ways: Md5 and RandomBytes throw std::runtime_error, while Base64Decode
 * returns nullopt for text it rejects.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace platform {

std::string Sha1(std::string_view Data) {
  std::string Digest(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(Data.data()), Data.size(),
       reinterpret_cast<unsigned char*>(Digest.data()));
  return Digest;
}

std::string Md5(std::string_view Data) {
  std::string Digest(16, '\0');
  unsigned int Length = 0;
  if (EVP_Digest(Data.data(), Data.size(), reinterpret_cast<unsigned char*>(Digest.data()), &Length, EVP_md5(),
                 nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  return Digest;
}

std::string Base64Encode(std::string_view Data) {
  // Room for 4 characters per started group of 3 bytes; for example, 5 bytes need 8 characters.
  std::string Out(4 * ((Data.size() + 2) / 3), '\0');
  int Written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                                reinterpret_cast<const unsigned char*>(Data.data()), static_cast<int>(Data.size()));
  Out.resize(static_cast<std::size_t>(Written));
  return Out;
}

std::optional<std::string> Base64Decode(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\r' || Text.front() == '\n' || Text.front() == '\t'))
    Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\r' || Text.back() == '\n' || Text.back() == '\t'))
    Text.remove_suffix(1);
  // After trimming, only lengths that are a multiple of 4 and only alphabet characters and '=' are
  // passed to OpenSSL.
  if (Text.size() % 4 != 0) return std::nullopt;
  for (char C : Text) {
    bool Valid = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' ||
                 C == '/' || C == '=';
    if (!Valid) return std::nullopt;
  }
  // Every 4 characters decode to at most 3 bytes.
  std::string Out(3 * (Text.size() / 4), '\0');
  int Written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                                reinterpret_cast<const unsigned char*>(Text.data()), static_cast<int>(Text.size()));
  if (Written < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the bytes that padding stands for; drop them.
  std::size_t Padding = 0;
  // One or two trailing '=' are counted: 8 characters ending "==" give Written 6, and 2 are
  // dropped, leaving 4 bytes.
  if (!Text.empty() && Text.back() == '=') ++Padding;
  if (Text.size() > 1 && Text[Text.size() - 2] == '=') ++Padding;
  Out.resize(static_cast<std::size_t>(Written) - Padding);
  return Out;
}

std::string RandomBytes(std::size_t Count) {
  std::string Out(Count, '\0');
  // A Count of 0 skips the generator and returns an empty string.
  if (Count && RAND_bytes(reinterpret_cast<unsigned char*>(Out.data()), static_cast<int>(Count)) != 1)
    throw std::runtime_error("random generator failed");
  return Out;
}

}  // namespace platform
