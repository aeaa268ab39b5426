// The update manifest an endpoint returns, and the endpoint's placeholders.

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "platform/common/updater_internal.h"
#include "platform/url.h"

namespace brindlemar::updater_internal {

namespace {

// Stands in for `{{bundle_type}}` when the packaging recorded no installer kind, so the
// placeholder is still replaced.
constexpr std::string_view kUnknownInstallerKind = "unknown";

// The error for a member present with the wrong JSON type, naming the member's path and what it
// had to be.
Error type_error(std::string_view member, std::string_view expected) {
  return make_error("invalid type for `" + std::string(member) + "`: expected " +
                    std::string(expected));
}

// A member that may be missing or null, as absent; otherwise it must be text.
Result<std::optional<std::string>> optional_text(const nlohmann::json &object,
                                                 std::string_view member) {
  // A present empty string stays a present value; only a missing member or JSON null count as
  // absent.
  auto it = object.find(member);
  if (it == object.end() || it->is_null())
    return std::optional<std::string>();
  if (!it->is_string())
    return type_error(member, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Only https: a plain-text download could be swapped by anyone on the way for an older,
// genuinely signed installer.
Result<std::string> installer_url(const std::string &text) {
  // The parser's href is returned, not the text as written, so the release carries the parsed form
  // of the URL.
  auto url = Url::parse(text);
  if (!url)
    return make_error("invalid value for `url`: " + text + " is not a valid URL");
  if (url->scheme() != kSecureScheme)
    return make_error("invalid value for `url`: " + text + " is not an https URL");
  return url->href();
}

// Both members are type-checked before the URL is parsed, so a missing signature is reported even
// when the URL is also bad; errors name the full path, such as `platforms.linux-x86_64.url`.
Result<ReleaseInstaller> platform_installer(const std::string &key, const nlohmann::json &entry) {
  const std::string where = "platforms." + key;
  if (!entry.is_object())
    return type_error(where, "an object with `url` and `signature`");
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string())
    return type_error(where + ".url", "a string");
  auto signature = entry.find("signature");
  if (signature == entry.end() || !signature->is_string())
    return type_error(where + ".signature", "a string");
  auto parsed = installer_url(url->get<std::string>());
  if (!parsed)
    return parsed.error();
  return ReleaseInstaller{std::move(parsed.value()), signature->get<std::string>()};
}

Result<SemVer> release_version(const nlohmann::json &manifest) {
  // `name` is consulted only when `version` is missing altogether; a `version` that is present but
  // not text fails without looking at `name`.
  auto it = manifest.find("version");
  if (it == manifest.end())
    it = manifest.find("name");
  if (it == manifest.end())
    return make_error("the update manifest has no `version`");
  if (!it->is_string())
    return type_error("version", "a string");
  std::string_view text = it->get_ref<const std::string &>();
  // "v1.2.3" is the same version as "1.2.3".
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  auto version = SemVer::parse(text);
  if (!version)
    return make_error("invalid value for `version`: " + std::string(text) +
                      " is not a semantic version");
  return *version;
}

// For the keys linux-x86_64-deb and linux-x86_64 this gives ["linux-x86_64-deb", "linux-x86_64"];
// a size above 1 means a key is already in, so a separator goes first.
std::string key_list(const std::vector<std::string> &keys) {
  std::string text = "[";
  for (const auto &key : keys)
    text += (text.size() > 1 ? ", \"" : "\"") + key + "\"";
  return text + "]";
}

void replace_all(std::string &text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted value, so a value that itself contains the placeholder
  // is not replaced again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

} // namespace

// Empty on any processor not listed, which callers must handle.
std::optional<std::string_view> build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return std::nullopt;
#endif
}

std::string percent_encode_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    // For example, "1.0.0+build" becomes "1.0.0%2Bbuild" and the byte 0xC3 becomes "%C3";
    // `escaped` holds '%', two hex digits and the NUL.
    if (byte < 0x20 || byte == 0x7F || byte >= 0x80 || c == '+') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string fill_placeholders(std::string_view endpoint, std::string_view current_version,
                              const UpdatePlatform &platform) {
  const std::string version = percent_encode_version(current_version);
  const std::string_view kind =
      platform.installer_kind ? std::string_view(*platform.installer_kind) : kUnknownInstallerKind;
  // Only the version is encoded; target, arch and kind go in as they are.
  const std::array<std::pair<std::string_view, std::string_view>, 8> kPlaceholders = {{
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", platform.target},
      {"%7B%7Barch%7D%7D", platform.arch},
      {"%7B%7Bbundle_type%7D%7D", kind},
      {"{{current_version}}", version},
      {"{{target}}", platform.target},
      {"{{arch}}", platform.arch},
      {"{{bundle_type}}", kind},
  }};
  std::string text(endpoint);
  for (const auto &[placeholder, value] : kPlaceholders)
    replace_all(text, placeholder, value);
  return text;
}

// Members are checked in a fixed order (version, notes, pub_date, then the installers), and the
// first failure is the one returned.
Result<Release> parse_release(const nlohmann::json &manifest) {
  if (!manifest.is_object())
    return make_error("the update manifest must be a JSON object");
  Release release;

  auto version = release_version(manifest);
  if (!version)
    return version.error();
  release.version = std::move(version.value());

  auto notes = optional_text(manifest, "notes");
  if (!notes)
    return notes.error();
  release.notes = std::move(notes.value());

  auto date = optional_text(manifest, "pub_date");
  if (!date)
    return date.error();
  if (*date) {
    auto parsed = parse_rfc3339(**date);
    if (!parsed)
      return make_error("invalid value for `pub_date`: " + parsed.error_text());
    release.pub_date = *parsed;
  }

  // When `platforms` is given, the top-level `url` and `signature` are neither read nor checked
  // and `everywhere` stays empty; a null `platforms` counts as absent.
  if (auto platforms = manifest.find("platforms");
      platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object())
      return type_error("platforms", "an object");
    // Created before the loop, so an empty `platforms` object still gives a present, empty map, in
    // which `select_installer` then finds nothing.
    release.platforms.emplace();
    // One malformed entry fails the whole manifest, even an entry for another platform.
    for (const auto &[key, entry] : platforms->items()) {
      auto installer = platform_installer(key, entry);
      if (!installer)
        return installer.error();
      release.platforms->emplace(key, std::move(installer.value()));
    }
    return release;
  }

  auto url = optional_text(manifest, "url");
  if (!url)
    return url.error();
  // Without `platforms`, both top-level members are required.
  if (!*url)
    return make_error("the `url` field was not set on the updater response");
  auto signature = optional_text(manifest, "signature");
  if (!signature)
    return signature.error();
  if (!*signature)
    return make_error("the `signature` field was not set on the updater response");
  auto parsed = installer_url(**url);
  if (!parsed)
    return parsed.error();
  release.everywhere = {std::move(parsed.value()), std::move(**signature)};
  return release;
}

Result<ReleaseInstaller> select_installer(const Release &release, const UpdatePlatform &platform) {
  if (!release.platforms)
    return release.everywhere;
  // With target "linux", arch "x86_64" and kind "deb", the keys tried are "linux-x86_64-deb" and
  // then "linux-x86_64".
  const std::string base = platform.target + "-" + platform.arch;
  std::vector<std::string> keys;
  if (platform.installer_kind)
    keys.push_back(base + "-" + *platform.installer_kind);
  keys.push_back(base);
  for (const auto &key : keys)
    if (auto it = release.platforms->find(key); it != release.platforms->end())
      return it->second;
  // One key tried means no kind was recorded, which gets the shorter message.
  if (keys.size() == 1)
    return make_error("the platform `" + keys.front() +
                      "` was not found in the response `platforms` object");
  return make_error("None of the fallback platforms `" + key_list(keys) +
                    "` were found in the response `platforms` object");
}

} // namespace brindlemar::updater_internal
