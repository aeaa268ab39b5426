/*
 * Parses and checks minisign public keys and signatures with libsodium's Ed25519, and hashes files
 * with BLAKE2b-512 for prehashed signatures. A key or signature file arrives base64-encoded; it is
 * decoded to text, split into lines and checked for its comment prefixes. The base64 line inside
 * yields an algorithm tag, an 8-byte key id and the key or signature. Verification checks the key
 * id first, then the signature over the file or its digest, then the global signature over the
 * signature and the trusted comment. check_signed_version compares the version tokens of that
 * trusted comment with the announced version.
 */
#include "platform/minisign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "platform/env.h"
#include "platform/semver.h"
#include "platform/unicode.h"

namespace brindlemar {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionToken = "version:";
// A decoded key line is a two-byte algorithm tag, an eight-byte key id and a 32-byte key; a
// signature line has the same layout with a 64-byte signature.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

// sodium_init() is safe to call from several threads and more than once.
[[nodiscard]] bool sodium_ready() {
  // The static runs sodium_init once; a failed start is cached, so every later call fails too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their line feeds (and a carriage return before one); a final line feed does
// not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Example: "a\r\nb\n" gives "a" and "b"; "a\n\nb" keeps the empty middle line; empty text gives
  // no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The key id as minisign prints it: the little-endian 64-bit number in hexadecimal.
std::string key_id_text(const std::array<std::uint8_t, 8> &id) {
  std::string text;
  // Bytes are printed last to first. Example: an id starting 01 02 followed by zeros prints as
  // "0000000000000201".
  for (std::size_t i = id.size(); i-- > 0;) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    text += digits;
  }
  return text;
}

template <std::size_t N> void copy_bytes(std::array<std::uint8_t, N> &out, std::string_view from) {
  // Copies exactly N bytes; each caller passes a slice of a string whose length it checked first.
  std::memcpy(out.data(), from.data(), N);
}

// The pieces of `text` between runs of Unicode White_Space. A byte that is not part of valid
// UTF-8 is no white space.
std::vector<std::string_view> white_space_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // An undecodable byte steps by one and stays inside the current token. Example:
    // "version:1.2\tfile:x" gives "version:1.2" and "file:x".
    const auto c = decode_utf8_at(text, at);
    const std::size_t length = c ? c->length : 1;
    if (c && is_unicode_white_space(c->value)) {
      if (at > start)
        tokens.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (at > start)
    tokens.push_back(text.substr(start));
  return tokens;
}

bool versions_equal(std::string_view a, std::string_view b) {
  auto va = SemVer::parse(a);
  auto vb = SemVer::parse(b);
  // Both texts must parse to be compared as versions; otherwise they must be byte-equal.
  if (va && vb)
    return *va == *vb;
  return a == b;
}

} // namespace

std::string base64_encode(std::string_view bytes) {
  if (!sodium_ready())
    return {};
  // The length counts a terminating NUL, removed below. Example: 3 bytes give 5, then 4
  // characters.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, reinterpret_cast<const unsigned char *>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1); // the terminating NUL
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready())
    return std::nullopt;
  // Padding is optional (the configured key is written without it); strip it and decode the
  // unpadded form, which still rejects stray bits and impossible lengths.
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i)
    text.remove_suffix(1);
  // The library's decoder takes some bytes outside the alphabet (those from 0x80 up) as digits.
  if (!std::all_of(text.begin(), text.end(), is_base64_digit))
    return std::nullopt;
  // Room for three bytes per full group of four characters, plus three for a partial tail.
  // Example: 6 characters get 6 bytes and decode to 4.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char *end = nullptr;
  // Also fails when decoding stops before the last character, so trailing text is never dropped
  // silently.
  if (sodium_base642bin(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

Result<MinisignPublicKey> MinisignPublicKey::from_key_line(std::string_view line) {
  auto bytes = base64_decode(line);
  if (!bytes)
    return make_error("the public key is not valid base64");
  // The decoded line must be exactly 42 bytes long and tagged "Ed".
  if (bytes->size() != kKeyLineBytes || bytes->compare(0, 2, "Ed") != 0)
    return make_error("the public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<MinisignPublicKey> MinisignPublicKey::from_file_base64(std::string_view text) {
  auto file = base64_decode(text);
  if (!file)
    return make_error("the public key is not valid base64");
  if (!is_valid_utf8(*file))
    return make_error("the public key does not decode to the text of a minisign public-key file");
  auto lines = split_lines(*file);
  // Exactly two lines: the untrusted comment, then the key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return make_error("the public key file must hold a comment line and a key line");
  return from_key_line(lines[1]);
}

Result<MinisignSignature> MinisignSignature::parse(std::string_view file_text) {
  auto lines = split_lines(file_text);
  // Four lines in fixed order; the untrusted comment's text is not used further.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return make_error("the signature file must hold an untrusted comment, a signature, a trusted "
                      "comment and a global signature, one a line");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != kSignatureLineBytes)
    return make_error("the signature line of the signature file is malformed");
  MinisignSignature sig;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // "ED" marks a signature over the file's BLAKE2b-512 digest; "Ed" marks one over the file's
  // bytes.
  if (algorithm == "ED")
    sig.prehashed = true;
  else if (algorithm == "Ed")
    sig.prehashed = false;
  else
    return make_error("the signature uses an unsupported algorithm");
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // Only the text after the prefix is kept, and that text is what the global signature covers.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != sig.global_signature.size())
    return make_error("the global signature of the signature file is malformed");
  copy_bytes(sig.global_signature, *global);
  return sig;
}

Result<MinisignSignature> MinisignSignature::from_file_base64(std::string_view text) {
  auto file = base64_decode(text);
  // The decoded file must also be valid UTF-8 before its lines are read.
  if (!file || !is_valid_utf8(*file))
    return make_error("failed to decode the update signature: it must be valid base64 and hold, "
                      "as a string, the contents of the signature file that the build tools "
                      "generated");
  return parse(*file);
}

namespace {

Result<void> check_key_id(const MinisignPublicKey &key, const MinisignSignature &signature) {
  if (key.key_id != signature.key_id)
    return make_error("the signature was made with the key " + key_id_text(signature.key_id) +
                      ", not with the configured key " + key_id_text(key.key_id));
  return {};
}

// The signature over `signed_bytes` (the file, or its digest), then the global signature over
// the signature and the trusted comment.
Result<void> verify_signed(const MinisignPublicKey &key, const MinisignSignature &signature,
                           const unsigned char *signed_bytes, std::size_t size) {
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, size, key.key.data()) !=
      0)
    return make_error("the signature does not match the file");

  // The global signature covers the 64 signature bytes followed by the trusted comment, so
  // changing the comment breaks it.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char *>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return make_error("the trusted comment of the signature does not match its global signature");
  return {};
}

constexpr std::string_view kHashFailed = "hashing the signed file failed";

} // namespace

// BLAKE2b-512 comes from OpenSSL's libcrypto rather than libsodium: on the processors measured
// it hashes twice as fast, and the update download waits for this hash.
struct MinisignPrehash::State {
  struct ContextDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
  };
  // Null when allocation fails; the constructor then sets failed.
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context{EVP_MD_CTX_new()};
  bool failed = false;
};

MinisignPrehash::MinisignPrehash() : m_state(std::make_unique<State>()) {
  // A failed start makes every update a no-op and finish an error.
  m_state->failed = !m_state->context ||
                    EVP_DigestInit_ex(m_state->context.get(), EVP_blake2b512(), nullptr) != 1;
}
MinisignPrehash::MinisignPrehash(MinisignPrehash &&) noexcept = default;
MinisignPrehash &MinisignPrehash::operator=(MinisignPrehash &&) noexcept = default;
MinisignPrehash::~MinisignPrehash() = default;

void MinisignPrehash::update(std::string_view piece) {
  // Empty pieces are skipped. After a failure, later pieces are ignored and the failure surfaces
  // in finish.
  if (!m_state->failed && !piece.empty())
    m_state->failed = EVP_DigestUpdate(m_state->context.get(), piece.data(), piece.size()) != 1;
}

Result<MinisignPrehash::Digest> MinisignPrehash::finish() {
  Digest digest{};
  unsigned int size = 0;
  const bool failed = m_state->failed ||
                      EVP_DigestFinal_ex(m_state->context.get(), digest.data(), &size) != 1 ||
                      size != digest.size();
  // Set whatever the outcome, so a second finish fails instead of reading a finalised context.
  m_state->failed = true; // used up
  if (failed)
    return make_error(std::string(kHashFailed));
  return digest;
}

Result<void> minisign_verify(const MinisignPublicKey &key, const MinisignSignature &signature,
                             std::string_view message) {
  // The order is: library start, key id, then the signature form chosen by the prehashed flag.
  if (!sodium_ready())
    return make_error("the signature library could not be initialised");
  if (auto same_key = check_key_id(key, signature); !same_key)
    return same_key;

  if (!signature.prehashed)
    return verify_signed(key, signature, reinterpret_cast<const unsigned char *>(message.data()),
                         message.size());
  // A message already in memory is hashed here in one piece.
  MinisignPrehash hash;
  hash.update(message);
  auto digest = hash.finish();
  if (!digest)
    return digest.error();
  return verify_signed(key, signature, digest->data(), digest->size());
}

Result<void> minisign_verify_prehashed(const MinisignPublicKey &key,
                                       const MinisignSignature &signature, MinisignPrehash hash) {
  if (!sodium_ready())
    return make_error("the signature library could not be initialised");
  if (auto same_key = check_key_id(key, signature); !same_key)
    return same_key;
  // A digest cannot stand in for the whole file, so signatures over the raw bytes are refused.
  if (!signature.prehashed)
    return make_error("the signature is over the whole file, not over its hash");
  // The hash was taken by value, so finish uses it up here.
  auto digest = hash.finish();
  if (!digest)
    return digest.error();
  return verify_signed(key, signature, digest->data(), digest->size());
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced) {
  // Every token starting with "version:" must name the announced version; with no such token the
  // check passes. Example: "file:app version:2.0.0" against "2.1.0" fails. The trusted comment is
  // bound to the key only by the global signature checked in verify_signed.
  for (std::string_view token : white_space_tokens(trusted_comment)) {
    if (!token.starts_with(kVersionToken))
      continue;
    const std::string_view signed_version = token.substr(kVersionToken.size());
    if (versions_equal(signed_version, announced))
      continue;
    return make_error("The update was signed for version " + std::string(signed_version) +
                      " but the update endpoint announced version " + std::string(announced) +
                      ". The endpoint response may have been tampered with to force installing a "
                      "different release.");
  }
  return {};
}

} // namespace brindlemar
