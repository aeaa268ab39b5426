// Minisign keys and signatures, base64 and the signed-version check. The first byte picks what
// the rest of the input is:
//   0  base64 text: what decodes encodes back to the same text (up to padding);
//   1  a public key: the base64 of a key file, and a key line;
//   2  a signature file, as text and as base64, verified against a fixed key;
//   3  message [0xFF trusted comment]: signed here with a fixed key in both forms, it verifies,
//      and no longer does once the message or the comment changes;
//   4  trusted comment [0xFF announced version]: the signed-version check.

#include <array>
#include <string>

#include <sodium.h>

#include "fuzz/fuzz_support.h"
#include "platform/env.h"
#include "platform/minisign.h"

using namespace brindlemar;

namespace {

struct TestKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
};

const TestKey &test_key() {
  static const TestKey key = [] {
    TestKey k;
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    fuzz::require(sodium_init() >= 0, "the signature library does not start");
    crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(), seed.data());
    return k;
  }();
  return key;
}

MinisignPublicKey public_key() {
  MinisignPublicKey key;
  key.key_id = test_key().id;
  std::copy(test_key().public_key.begin(), test_key().public_key.end(), key.key.begin());
  return key;
}

std::string detached(std::string_view message) {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                       test_key().secret_key.data());
  return std::string(signature.begin(), signature.end());
}

// A signature file over `message` by the test key, as the minisign tool writes one.
std::string signature_file(std::string_view message, std::string_view comment, bool prehashed) {
  std::string signed_bytes(message);
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                       nullptr, 0);
    signed_bytes.assign(digest.begin(), digest.end());
  }
  const std::string signature = detached(signed_bytes);
  const std::string line = std::string(prehashed ? "ED" : "Ed") +
                           std::string(test_key().id.begin(), test_key().id.end()) + signature;
  const std::string global = detached(signature + std::string(comment));
  return "untrusted comment: fuzz\n" + base64_encode(line) +
         "\ntrusted comment: " + std::string(comment) + "\n" + base64_encode(global) + "\n";
}

std::string_view without_padding(std::string_view text) {
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i)
    text.remove_suffix(1);
  return text;
}

void check_base64(std::string_view text) {
  const auto bytes = base64_decode(text);
  if (!bytes)
    return;
  fuzz::require(without_padding(base64_encode(*bytes)) == without_padding(text),
                "base64 text decodes to bytes that encode otherwise", text);
}

void check_key(std::string_view text) {
  (void)MinisignPublicKey::from_file_base64(text);
  (void)MinisignPublicKey::from_key_line(text);
}

void check_signature(std::string_view text) {
  static const std::string kMessage = "the installer";
  if (const auto signature = MinisignSignature::parse(text))
    (void)minisign_verify(public_key(), *signature, kMessage);
  if (const auto signature = MinisignSignature::from_file_base64(text))
    (void)minisign_verify(public_key(), *signature, kMessage);
}

void check_round_trip(std::string_view input) {
  const auto [message, comment_part] = fuzz::split_at_ff(input);
  std::string comment;
  for (char c : comment_part.value_or(""))
    if (c != '\n' && c != '\r') // one line in the file
      comment += c;
  for (bool prehashed : {true, false}) {
    const std::string file = signature_file(message, comment, prehashed);
    const auto signature = MinisignSignature::from_file_base64(base64_encode(file));
    if (!signature) {
      // The file's text must be UTF-8; a comment that is not stops it there.
      fuzz::require(!is_valid_utf8(comment), "a well-formed signature file does not parse", file);
      continue;
    }
    fuzz::require(signature->trusted_comment == comment, "the trusted comment changed", comment);
    fuzz::require(minisign_verify(public_key(), *signature, message).ok(),
                  "a good signature does not verify", file);
    fuzz::require(!minisign_verify(public_key(), *signature, std::string(message) + "x").ok(),
                  "a signature verifies another message", file);
    MinisignSignature altered = *signature;
    altered.trusted_comment += "x";
    fuzz::require(!minisign_verify(public_key(), altered, message).ok(),
                  "a changed trusted comment verifies", file);
  }
}

void check_signed_version_text(std::string_view input) {
  const auto [comment, announced] = fuzz::split_at_ff(input);
  const auto checked = check_signed_version(comment, announced.value_or("1.2.3"));
  if (comment.find("version:") == std::string_view::npos)
    fuzz::require(checked.ok(), "a comment without a version token was refused", comment);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
  case 0:
    check_base64(rest);
    break;
  case 1:
    check_key(rest);
    break;
  case 2:
    check_signature(rest);
    break;
  case 3:
    check_round_trip(rest);
    break;
  default:
    check_signed_version_text(rest);
    break;
  }
  return 0;
}
