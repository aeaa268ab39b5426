/*
 * Tests the updater's minisign checks: reading public keys and signature files, from raw text or
 * from base64 as the build configuration and the manifest carry them, verifying a signature over a
 * payload, base64 handling, and matching the version in the trusted comment against the announced
 * one. Verification is run on the format's public test vector and on signatures that the minisign
 * tool makes in a temporary directory, in both the prehashed and the legacy form. Malformed input
 * must fail, with error text that names the cause.
 */
#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "platform/minisign.h"
#include "tests/updater_test_support.h"

namespace brindlemar {
namespace {

using test::MinisignTool;
using test::TempDir;

// The public test vector of the format: the file "test" signed in the prehashed form.
constexpr std::string_view kVectorKeyLine =
    "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
constexpr std::string_view kVectorSignatureLine =
    "RUQf6LRCGA9i559r3g7V1qNyJDApGip8MfqcadIgT9CuhV3EMhHoN1mGTkUidF/"
    "z7SrlQgXdy8ofjb7bNJJylDOocrCo8KLzZwo=";
// Kept apart from the file so that a test can swap in another comment and show that the global
// signature covers it.
constexpr std::string_view kVectorTrustedComment = "timestamp:1556193335\tfile:test";
constexpr std::string_view kVectorGlobalSignature =
    "y/rUw2y8/hOUYjZU71eHp/Wo1KZ40fGy2VJEDl34XMJM+TX48Ss/17u3IvIfbVR1FkZZSNCisQbuQY+bHwhEBg==";

// Builds the four lines of a signature file, each ending in a line feed: the untrusted comment,
// the signature line, the trusted comment and the global signature.
std::string vector_signature_file(std::string_view trusted_comment = kVectorTrustedComment) {
  return "untrusted comment: signature from minisign secret key\n" +
         std::string(kVectorSignatureLine) + "\ntrusted comment: " + std::string(trusted_comment) +
         "\n" + std::string(kVectorGlobalSignature) + "\n";
}

// Strips trailing '=' so that readers can be tested on unpadded base64, the form the configuration
// uses.
std::string without_padding(std::string text) {
  while (!text.empty() && text.back() == '=')
    text.pop_back();
  return text;
}

TEST(Minisign, VerifiesThePublicTestVector) {
  auto key = MinisignPublicKey::from_key_line(kVectorKeyLine);
  ASSERT_TRUE(key.ok()) << key.error_text();
  // The manifest's form: base64 of the whole signature file.
  auto signature = MinisignSignature::from_file_base64(base64_encode(vector_signature_file()));
  ASSERT_TRUE(signature.ok()) << signature.error_text();
  // The parsed flag follows the vector's signature line, which marks the prehashed form.
  EXPECT_TRUE(signature->prehashed);
  EXPECT_EQ(signature->trusted_comment, kVectorTrustedComment);
  EXPECT_TRUE(minisign_verify(*key, *signature, "test").ok());

  // A payload that differs only in the case of one letter must fail.
  EXPECT_FALSE(minisign_verify(*key, *signature, "tesT").ok());
  auto retold = MinisignSignature::parse(vector_signature_file("timestamp:1556193335\tfile:evil"));
  ASSERT_TRUE(retold.ok());
  EXPECT_FALSE(minisign_verify(*key, *retold, "test").ok()) << "the trusted comment is signed";
}

TEST(Minisign, VerifiesSignaturesOfTheMinisignTool) {
  TempDir dir;
  // Two separate key pairs: a signature made with tool is also checked against other's key to
  // produce a key mismatch.
  MinisignTool tool(dir / "keys");
  MinisignTool other(dir / "other");
  const std::string file = "#!/bin/sh\necho installing\n";

  const struct {
    std::string_view name;
    bool legacy;
  } kCases[] = {{"prehashed", false}, {"legacy", true}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // The configured form of the key: base64 of the key file, without its padding.
    auto key =
        MinisignPublicKey::from_file_base64(without_padding(base64_encode(tool.public_key_file())));
    ASSERT_TRUE(key.ok()) << key.error_text();
    // legacy asks the tool for the older, non-prehashed form, and the parsed prehashed flag must
    // follow it.
    auto signature = MinisignSignature::parse(tool.sign(file, "version:1.2.3", c.legacy));
    ASSERT_TRUE(signature.ok()) << signature.error_text();
    EXPECT_EQ(signature->prehashed, !c.legacy);
    EXPECT_EQ(signature->trusted_comment, "version:1.2.3");

    auto good = minisign_verify(*key, *signature, file);
    EXPECT_TRUE(good.ok()) << good.error_text();

    std::string flipped = file;
    // Flipping the lowest bit of a single byte is enough to make verification fail.
    flipped[5] ^= 0x01;
    EXPECT_FALSE(minisign_verify(*key, *signature, flipped).ok());

    // This key is read with its padding and the one above without, so from_file_base64 is
    // exercised both ways.
    auto stranger = MinisignPublicKey::from_file_base64(base64_encode(other.public_key_file()));
    ASSERT_TRUE(stranger.ok());
    auto wrong_key = minisign_verify(*stranger, *signature, file);
    ASSERT_FALSE(wrong_key.ok());
    // A signature checked against another key must fail with error text that mentions the key.
    EXPECT_NE(wrong_key.error_text().find("key"), std::string::npos) << wrong_key.error_text();
  }
}

TEST(Minisign, ReadsTheCompiledInKey) {
  // 152 characters of unpadded base64, as the configuration carries it.
  auto key = MinisignPublicKey::from_file_base64(build_settings::kUpdaterPubkey);
  EXPECT_TRUE(key.ok()) << key.error_text();
}

TEST(Minisign, RefusesMalformedInput) {
  // The base64 is valid, but the decoded bytes are not valid UTF-8, and the resulting error
  // matches the one for bad base64.
  const std::string not_text = base64_encode(std::string("\xff\xfe\x80 not text", 12));
  // Each fragment names the stage that failed: decoding, the line layout (three lines, or a third
  // line without its "trusted comment: " lead-in), or a signature line of the wrong length.
  const struct {
    std::string_view name;
    std::string signature_base64;
    std::string_view expected_fragment;
  } kCases[] = {
      {"bytes that are not text", not_text, "must be valid base64"},
      {"not base64", "@@@@", "must be valid base64"},
      {"three lines", base64_encode("untrusted comment: x\nRUQ=\ntrusted comment: y\n"),
       "one a line"},
      {"short signature line",
       base64_encode("untrusted comment: x\nRUQf6LRCGA9i5w==\ntrusted comment: y\n" +
                     std::string(kVectorGlobalSignature) + "\n"),
       "malformed"},
      {"no trusted comment lead-in",
       base64_encode("untrusted comment: x\n" + std::string(kVectorSignatureLine) + "\nnote: y\n" +
                     std::string(kVectorGlobalSignature) + "\n"),
       "one a line"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = MinisignSignature::from_file_base64(c.signature_base64);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error_text().find(c.expected_fragment), std::string::npos)
        << parsed.error_text();
  }
  // The decoding error has a fixed, complete message, checked word for word.
  auto decode_error = MinisignSignature::from_file_base64(not_text);
  EXPECT_EQ(decode_error.error_text(),
            "failed to decode the update signature: it must be valid base64 and hold, as a "
            "string, the contents of the signature file that the build tools generated");

  // A truncated key line fails, and so does a bare key line offered where a whole key file is
  // expected.
  EXPECT_FALSE(MinisignPublicKey::from_key_line("RWQf6LRCGA9i5").ok());
  EXPECT_FALSE(MinisignPublicKey::from_file_base64(base64_encode(kVectorKeyLine)).ok())
      << "a key line alone is not a key file";
}

TEST(Minisign, Base64RoundTripsWithAndWithoutPadding) {
  using namespace std::string_view_literals;
  // Every value must round-trip with its padding and without it, the empty string included.
  for (std::string_view bytes : {""sv, "a"sv, "ab"sv, "abc"sv, "abcd"sv, "\x00\xff\x10"sv}) {
    SCOPED_TRACE(bytes);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(base64_decode(text), std::string(bytes));
    EXPECT_EQ(base64_decode(without_padding(text)), std::string(bytes));
  }
  // Decoding rejects leftover bits in the last character, a length that leaves one character over,
  // and padding anywhere but the end.
  EXPECT_EQ(base64_decode("YQ=="), "a");
  EXPECT_FALSE(base64_decode("YR==")) << "stray bits";
  EXPECT_FALSE(base64_decode("Y")) << "impossible length";
  EXPECT_FALSE(base64_decode("YQ==YQ==")) << "padding inside";

  // The alphabet is the standard one only: white space, NUL, URL-safe digits and bytes from 0x80
  // up are all rejected.
  const struct {
    std::string_view name;
    std::string_view text;
  } kOutsideTheAlphabet[] = {
      {"a byte from 0x80 up", "YWJ\x80"}, {"the last byte value", "\xffQ=="},
      {"a URL-safe digit", "-_8="},       {"a space", "YW Jj"},
      {"a line feed", "YWJj\n"},          {"a NUL", std::string_view("YW\0j", 4)},
  };
  for (const auto &c : kOutsideTheAlphabet) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base64_decode(c.text));
  }
}

TEST(Minisign, SignedVersionMustMatchTheAnnouncedOne) {
  const std::string kTampered =
      "The update was signed for version 1.2.4 but the update endpoint announced version 1.2.3. "
      "The endpoint response may have been tampered with to force installing a different "
      "release.";
  // check_signed_version splits the trusted comment at any Unicode white space, tab, no-break and
  // ideographic spaces included. Every token that starts with version: must name exactly the
  // announced version, compared as text, and a comment with no such token passes. A byte that is
  // not valid UTF-8 is no separator, so the token before it absorbs the text after it, and that
  // token does not start with version:.
  const struct {
    std::string_view name;
    std::string_view comment;
    std::string_view announced;
    std::optional<std::string> error;
  } kCases[] = {
      {"no version token", "timestamp:1556193335\tfile:test", "1.2.3", std::nullopt},
      {"same version", "version:1.2.3", "1.2.3", std::nullopt},
      {"token among others", "timestamp:1\tversion:1.2.3 file:x", "1.2.3", std::nullopt},
      {"other version", "timestamp:1\tversion:1.2.4", "1.2.3", kTampered},
      {"a word ending in version: is no token", "myversion:9.9.9", "1.2.3", std::nullopt},
      {"every token must match", "version:1.2.3 version:1.2.4", "1.2.3", kTampered},
      {"the same version twice", "version:1.2.3\tversion:1.2.3", "1.2.3", std::nullopt},
      {"split at a no-break space", "file:x\u00a0version:1.2.4", "1.2.3", kTampered},
      {"split at an ideographic space", "version:1.2.3\u3000version:1.2.4", "1.2.3", kTampered},
      {"a stray byte joins its token", "x\xffversion:1.2.4", "1.2.3", std::nullopt},
      {"not a version, compared as text", "version:1.2.3-", "1.2.3",
       "The update was signed for version 1.2.3- but the update endpoint announced version "
       "1.2.3. The endpoint response may have been tampered with to force installing a "
       "different release."},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // On a mismatch, the error names the signed version first and the announced one second.
    auto checked = check_signed_version(c.comment, c.announced);
    if (c.error) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error_text(), *c.error);
    } else {
      EXPECT_TRUE(checked.ok()) << checked.error_text();
    }
  }
}

} // namespace
} // namespace brindlemar
