#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brindlemar {

// Standard base64. Decoding accepts the text with or without its trailing padding, and nothing
// outside the standard alphabet (no white space, no URL-safe digits).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// An Ed25519 public key in the minisign format.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // From the base64 text of a whole public-key file (comment line and key line), which is how
  // the configuration carries the key.
  static Result<MinisignPublicKey> from_file_base64(std::string_view text);
  // From the key line alone (the file's second line).
  static Result<MinisignPublicKey> from_key_line(std::string_view line);
};

// A minisign signature file.
struct MinisignSignature {
  // "ED": the signature is over the BLAKE2b-512 hash of the file; "Ed": over the file itself.
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment; // without the "trusted comment: " lead-in
  std::array<std::uint8_t, 64> global_signature{};

  // From the text of a signature file.
  static Result<MinisignSignature> parse(std::string_view file_text);
  // From the base64 text of a signature file, which is how update manifests carry it.
  static Result<MinisignSignature> from_file_base64(std::string_view text);
};

// Checks that `signature` was made over `message` by the secret key of `key`, and that its
// trusted comment was signed with it.
[[nodiscard]] Result<void> minisign_verify(const MinisignPublicKey &key,
                                           const MinisignSignature &signature,
                                           std::string_view message);

// The digest that a prehashed signature signs: BLAKE2b-512 of the file, fed piece by piece.
class MinisignPrehash {
public:
  using Digest = std::array<std::uint8_t, 64>;

  MinisignPrehash();
  MinisignPrehash(MinisignPrehash &&) noexcept;
  MinisignPrehash &operator=(MinisignPrehash &&) noexcept;
  ~MinisignPrehash();

  void update(std::string_view piece);
  // The digest of everything given so far; the state is used up.
  Result<Digest> finish();

  struct State;

private:
  std::unique_ptr<State> m_state;
};

// minisign_verify for a prehashed signature whose file went through `hash` already: the same
// checks with the same errors, in the same order.
[[nodiscard]] Result<void> minisign_verify_prehashed(const MinisignPublicKey &key,
                                                     const MinisignSignature &signature,
                                                     MinisignPrehash hash);

// Every token "version:X" of the trusted comment (tokens are separated by Unicode White_Space)
// must have X equal to `announced` (as semantic versions, or as text when either is not one), so
// a signature of one release cannot be replayed under another version's manifest. A comment
// without such a token passes.
[[nodiscard]] Result<void> check_signed_version(std::string_view trusted_comment,
                                                std::string_view announced);

} // namespace brindlemar
