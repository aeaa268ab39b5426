/*
 * Parses URL text, optionally against a base Url, into a Url that holds a single serialised href
 * and the offsets of each part within it. Url::parse strips surrounding spaces and controls and
 * drops tabs and newlines, turns the base Url back into a UrlRecord with record_of, and runs
 * UrlParser, a state machine fed one byte at a time, which fills its own UrlRecord. serialize then
 * writes the record into the href and records where scheme, userinfo, host, path, query and
 * fragment begin and end, and the Url accessors slice the href at those offsets. Hosts are parsed
 * as bracketed IPv6, as opaque text for non-special schemes, or as ASCII domains that may turn out
 * to be IPv4 numbers. Percent-encoding picks its characters from a bit table with one bit per
 * encode set.
 */
#include "platform/url.h"

#include "platform/env.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace brindlemar {
namespace {

// What at() gives outside the input; every state treats it as the end of input.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only meaningful for hex digits; OR-ing 0x20 lowercases a letter, so 'B' becomes 'b' and gives
// 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// ASCII-only comparison, used for the "%2e" spellings of dot segments.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i]))
      return false;
  }
  return true;
}

// Percent-encode sets as bits. C0 controls and bytes past '~' (which covers every byte of a
// non-ASCII code point) are in every set; the bits add the printable characters of each set.
enum EncodeSet : std::uint8_t {
  kC0Control = 0,
  kFragment = 1,
  kQuery = 2,
  kSpecialQuery = 4,
  kPath = 8,
  kUserinfo = 16,
};

// Each character's entry is the OR of the bits of every set it is encoded in. '#' gets the query,
// special-query, path and userinfo bits but not the fragment bit, so a '#' inside a fragment stays
// literal.
constexpr std::array<std::uint8_t, 128> make_encode_table() {
  std::array<std::uint8_t, 128> table{};
  auto add = [&table](std::string_view chars, int sets) {
    for (char c : chars)
      table[static_cast<unsigned char>(c)] |= static_cast<std::uint8_t>(sets);
  };
  add(" \"<>`", kFragment);
  add(" \"#<>", kQuery | kSpecialQuery | kPath | kUserinfo);
  add("'", kSpecialQuery);
  add("?`{}", kPath | kUserinfo);
  add("/:;=@[\\]^|", kUserinfo);
  return table;
}
constexpr auto kEncodeTable = make_encode_table();

void append_encoded(std::string &out, int c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes above '~' never index the 128-entry table because the range test comes first. '{' is
  // kept in a query but becomes "%7B" in a path; byte 0xC3 always becomes "%C3".
  if (byte >= 0x20 && byte <= 0x7E && (kEncodeTable[byte] & set) == 0) {
    out += static_cast<char>(byte);
    return;
  }
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
// The default ports let port() drop an explicit default and let port_or_default fill one in;
// "file" has none.
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme *find_special(std::string_view scheme) {
  for (const auto &s : kSpecialSchemes) {
    if (s.name == scheme)
      return &s;
  }
  return nullptr;
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
// "C:/x", "C|?q" and "C:" qualify; "C:x" does not, as its third character continues the segment.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2)))
    return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Dot segments may be spelled with "%2e" in either case.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Characters that can never be part of a host; NUL is the first.
constexpr std::string_view kForbiddenHostChars{"\0\t\n\r #/:<>?@[\\]^|", 17};

// The search covers all 17 characters, NUL included, because the view was built with an explicit
// length.
bool is_forbidden_host_char(unsigned char c) {
  return kForbiddenHostChars.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The value of one part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"),
// saturated past 32 bits, where any such value is out of range anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is not a number.
  if (s.empty())
    return std::nullopt;
  int radix = 10;
  // "0x" alone leaves no digits and gives zero; a lone "0" stays decimal. "0x1F" is 31, "017" is
  // 15 and "08" fails as octal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : s) {
    const bool ok = radix == 16 ? is_hex(c) : (is_digit(c) && c - '0' < radix);
    if (!ok)
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c));
    // Capping at 2^32 keeps the next multiply far from 64-bit overflow, and parse_ipv4 rejects
    // 2^32 in every position.
    if (value > kSaturated)
      value = kSaturated;
  }
  return value;
}

// The text after the last dot, a trailing dot left out.
std::string_view last_label(std::string_view s) {
  // "a.b.1." gives "1"; "a.." gives "", which ends_in_number treats as no number.
  if (!s.empty() && s.back() == '.')
    s.remove_suffix(1);
  const auto dot = s.rfind('.');
  return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

// A domain whose last label is a number is meant as an IPv4 address.
bool ends_in_number(std::string_view s) {
  if (s.empty() || s == ".")
    return false;
  const auto last = last_label(s);
  if (last.empty())
    return false;
  bool all_digits = true;
  for (char c : last)
    all_digits = all_digits && is_digit(c);
  // "09" is all digits and counts as a number although parse_ipv4_number rejects it as octal, so
  // such a host then fails in parse_ipv4 rather than passing as a domain.
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.')
    s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = s.find('.');
    const auto number = parse_ipv4_number(s.substr(0, dot));
    // A fifth part or any part that is not a number fails the address.
    if (count == numbers.size() || !number)
      return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos)
      break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255)
      return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count))))
    return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i)
    address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0)
      out += '.';
  }
  return out;
}

// The dotted-quad tail of an IPv6 address ("::ffff:1.2.3.4"), into two pieces.
bool parse_ipv6_ipv4_tail(std::string_view s, std::size_t &p, std::array<std::uint16_t, 8> &address,
                          std::size_t &piece) {
  // The quad fills two pieces, so at most six may come before it.
  if (piece > 6)
    return false;
  int numbers_seen = 0;
  while (p < s.size()) {
    if (numbers_seen > 0) {
      if (s[p] != '.' || numbers_seen >= 4)
        return false;
      ++p;
    }
    if (p >= s.size() || !is_digit(s[p]))
      return false;
    // -1 marks that no digit has been read yet, so "0" passes but "01" fails.
    int value = -1;
    for (; p < s.size() && is_digit(s[p]); ++p) {
      if (value == 0)
        return false; // a leading zero
      value = (value < 0 ? 0 : value * 10) + (s[p] - '0');
      if (value > 255)
        return false;
    }
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4)
      ++piece;
  }
  // Exactly four numbers: "1.2.3" fails, and "1.2.3.4." fails at the extra dot.
  return numbers_seen == 4;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  // A leading colon must be "::"; compress records the piece index where the zeros go.
  if (!s.empty() && s[0] == ':') {
    if (s.size() < 2 || s[1] != ':')
      return std::nullopt;
    p = 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8)
      return std::nullopt;
    if (s[p] == ':') {
      // Only one "::" is allowed.
      if (compress)
        return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth, or any other character, reaches the rejection
    // below.
    for (; length < 4 && p < s.size() && is_hex(s[p]); ++length, ++p)
      value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
    if (p < s.size() && s[p] == '.') {
      if (length == 0)
        return std::nullopt;
      // Steps back over the digits just read as hex so they are read again as the first decimal
      // number of the quad.
      p -= length;
      if (!parse_ipv6_ipv4_tail(s, p, address, piece))
        return std::nullopt;
      break;
    }
    if (p < s.size() && s[p] == ':') {
      // A single trailing colon, as in "1::2:", fails.
      if (++p == s.size())
        return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end. "1::2" reads as [1,2,0,...] with compress 1 and
    // piece 2; one swap of slots 7 and 1 gives [1,0,0,0,0,0,0,2].
    std::size_t swaps = piece - *compress;
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps)
      std::swap(address[i], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// "[...]" with the first longest run of two or more zero pieces compressed to "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8> &address) {
  // best 8 means no run; best_len 1 makes only runs of two or more count, and the strict
  // comparison keeps the first of equal runs. [1,0,0,2,0,0,0,3] serialises as "[1:0:0:2::3]"; all
  // zeros give "[::]".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit is always written, so a zero piece
      // shows "0".
      started = started || digit != 0 || shift == 0;
      if (started)
        out += kHexDigits[digit];
    }
    if (i != 7)
      out += ':';
  }
  out += ']';
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is copied as it is: "%41b" gives "Ab", "%4" stays "%4".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Domain to ASCII for ASCII domains: lowercasing. Non-ASCII domains and labels in the "xn--"
// form need the internationalised-domain mapping and validation, which this parser does not
// carry; it refuses them.
std::optional<std::string> domain_to_ascii(std::string domain) {
  // Runs after percent-decoding, so "%41" in a special host has already become 'A' and is
  // lowercased here.
  for (char &c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return std::nullopt;
    c = to_lower(c);
  }
  for (std::size_t begin = 0; begin <= domain.size();) {
    // Labels were lowercased above, so any case of "xn--" is refused; at the end of the string the
    // compare sees no characters and does not match.
    if (domain.compare(begin, 4, "xn--") == 0)
      return std::nullopt;
    const auto dot = domain.find('.', begin);
    if (dot == std::string::npos)
      break;
    begin = dot + 1;
  }
  return domain;
}

// The serialised host of `input`, or nothing when it is not a valid host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input[0] == '[') {
    if (input.size() < 2 || input.back() != ']')
      return std::nullopt;
    const auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces)
      return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  // Opaque hosts are not percent-decoded; forbidden characters fail, controls and non-ASCII bytes
  // are encoded, and '%' passes through.
  if (is_opaque) {
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
      if (is_forbidden_host_char(static_cast<unsigned char>(c)))
        return std::nullopt;
      append_encoded(out, static_cast<unsigned char>(c), kC0Control);
    }
    return out;
  }
  auto domain = domain_to_ascii(percent_decode(input));
  if (!domain || domain->empty())
    return std::nullopt;
  for (char c : *domain) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c)))
      return std::nullopt;
  }
  if (ends_in_number(*domain))
    return parse_ipv4(*domain);
  return domain;
}

// The URL record that the parser fills in; a Url holds its serialisation.
struct UrlRecord {
  // A missing host means no "//" authority in the serialisation, while an empty host is written as
  // "//"; query and fragment likewise tell an absent part from an empty one. opaque chooses
  // between opaque_path and the path segments.
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::string opaque_path;
  bool opaque = false;
  std::optional<std::string> query, fragment;
};

} // namespace

// Pointer is signed because states re-deliver the current character by stepping back, and scheme()
// sets it to -1 to restart at the first character.
struct UrlParser {
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  std::string input;
  const UrlRecord *base = nullptr;
  UrlRecord url;
  State state = State::SchemeStart;
  std::string buffer;
  // at_sign_seen and password_token_seen carry the userinfo split across '@' signs;
  // inside_brackets keeps an IPv6 literal's colons from starting the port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::ptrdiff_t pointer = 0;
  bool special = false;

  static UrlRecord record_of(const Url &u);
  static Url serialize(const UrlRecord &r);

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input.size()
               ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)])
               : kEof;
  }
  std::string_view rest() const { // from the current character on
    const auto i = static_cast<std::size_t>(pointer);
    return i < input.size() ? std::string_view(input).substr(i) : std::string_view();
  }
  // Looks at the character after the current one.
  bool remaining_starts_with(char c) const { return at(pointer + 1) == c; }
  // A backslash separates path segments only in special schemes.
  bool is_path_end(int c) const { return c == kEof || c == '/' || (special && c == '\\'); }
  bool is_authority_end(int c) const { return is_path_end(c) || c == '?' || c == '#'; }

  void set_scheme(std::string scheme) {
    url.scheme = std::move(scheme);
    // special follows every scheme change, since many states branch on it.
    special = find_special(url.scheme) != nullptr;
  }
  // A file path that is only a drive letter like "C:" is never shortened, so ".." cannot climb
  // above the drive.
  void shorten_path() {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0]))
      return;
    if (!url.path.empty())
      url.path.pop_back();
  }
  void copy_authority_from_base() {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  }
  void start_query() {
    // The query is created empty, so a bare "?" gives a present but empty query.
    url.query.emplace();
    state = State::Query;
  }
  void start_fragment() {
    url.fragment.emplace();
    state = State::Fragment;
  }

  bool run();
  bool step(int c);
  void scheme_start(int c);
  void scheme(int c);
  bool no_scheme(int c);
  void relative(int c);
  void relative_slash(int c);
  bool authority(int c);
  bool host(int c);
  bool port(int c);
  void file(int c);
  void file_slash(int c);
  bool file_host(int c);
  void path_start(int c);
  void path(int c);
  void opaque_path(int c);
};

// The position input.size() reads as kEof, so the last step always gets kEof; a state that steps
// back there has kEof delivered again to its new state.
bool UrlParser::run() {
  for (;;) {
    if (!step(at(pointer)))
      return false;
    if (pointer >= static_cast<std::ptrdiff_t>(input.size()))
      return true;
    ++pointer;
  }
}

bool UrlParser::step(int c) {
  switch (state) {
  case State::SchemeStart:
    scheme_start(c);
    return true;
  case State::Scheme:
    scheme(c);
    return true;
  case State::NoScheme:
    return no_scheme(c);
  case State::SpecialRelativeOrAuthority:
  case State::SpecialAuthoritySlashes:
    // "//" is consumed by skipping the second slash; otherwise the character is re-delivered to
    // the next state.
    if (c == '/' && remaining_starts_with('/')) {
      ++pointer;
      state = State::SpecialAuthorityIgnoreSlashes;
    } else {
      --pointer;
      state = state == State::SpecialAuthoritySlashes ? State::SpecialAuthorityIgnoreSlashes
                                                      : State::Relative;
    }
    return true;
  case State::PathOrAuthority:
    if (c == '/') {
      state = State::Authority;
    } else {
      state = State::Path;
      --pointer;
    }
    return true;
  case State::Relative:
    relative(c);
    return true;
  case State::RelativeSlash:
    relative_slash(c);
    return true;
  case State::SpecialAuthorityIgnoreSlashes:
    // Any number of slashes and backslashes before the authority are skipped.
    if (c != '/' && c != '\\') {
      state = State::Authority;
      --pointer;
    }
    return true;
  case State::Authority:
    return authority(c);
  case State::Host:
    return host(c);
  case State::Port:
    return port(c);
  case State::File:
    file(c);
    return true;
  case State::FileSlash:
    file_slash(c);
    return true;
  case State::FileHost:
    return file_host(c);
  case State::PathStart:
    path_start(c);
    return true;
  case State::Path:
    path(c);
    return true;
  case State::OpaquePath:
    opaque_path(c);
    return true;
  case State::Query:
    if (c == '#')
      start_fragment();
    else if (c != kEof)
      append_encoded(*url.query, c, special ? kSpecialQuery : kQuery);
    return true;
  case State::Fragment:
    if (c != kEof)
      append_encoded(*url.fragment, c, kFragment);
    return true;
  }
  // Reached only for a state value outside the listed cases.
  return false;
}

void UrlParser::scheme_start(int c) {
  if (is_alpha(c)) {
    buffer += to_lower(static_cast<char>(c));
    state = State::Scheme;
  } else {
    state = State::NoScheme;
    --pointer;
  }
}

void UrlParser::scheme(int c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer += to_lower(static_cast<char>(c));
    return;
  }
  // Setting -1 lets run's increment restart the scan at the first character.
  if (c != ':') {
    // Not a scheme after all: start over, as a URL relative to the base.
    buffer.clear();
    state = State::NoScheme;
    pointer = -1;
    return;
  }
  set_scheme(std::move(buffer));
  buffer.clear();
  if (url.scheme == "file") {
    state = State::File;
  } else if (special && base && base->scheme == url.scheme) {
    state = State::SpecialRelativeOrAuthority;
  } else if (special) {
    state = State::SpecialAuthoritySlashes;
  } else if (remaining_starts_with('/')) {
    state = State::PathOrAuthority;
    ++pointer;
  } else {
    url.opaque = true;
    state = State::OpaquePath;
  }
}

bool UrlParser::no_scheme(int c) {
  // Without a base nothing can be resolved; an opaque base accepts only a reference that is just a
  // fragment.
  if (!base || (base->opaque && c != '#'))
    return false;
  if (base->opaque) {
    set_scheme(base->scheme);
    url.opaque = true;
    url.opaque_path = base->opaque_path;
    url.query = base->query;
    // "#x" against an opaque base keeps the base's path and query and starts the fragment after
    // the '#'.
    start_fragment();
    return true;
  }
  state = base->scheme == "file" ? State::File : State::Relative;
  --pointer;
  return true;
}

// Copies the base scheme, authority, path and query; "?q" then replaces the query, "#f" adds a
// fragment, empty input gives the base without its fragment, and any other character drops the
// query and last segment and is parsed as a path.
void UrlParser::relative(int c) {
  set_scheme(base->scheme);
  if (c == '/' || (special && c == '\\')) {
    state = State::RelativeSlash;
    return;
  }
  copy_authority_from_base();
  url.path = base->path;
  url.query = base->query;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    url.query.reset();
    shorten_path();
    state = State::Path;
    --pointer;
  }
}

// "//h" starts a new authority; "/p" keeps the base authority but starts the path from the root.
void UrlParser::relative_slash(int c) {
  if (special && (c == '/' || c == '\\')) {
    state = State::SpecialAuthorityIgnoreSlashes;
  } else if (c == '/') {
    state = State::Authority;
  } else {
    copy_authority_from_base();
    state = State::Path;
    --pointer;
  }
}

// Everything up to an '@' is userinfo, split at its first ':'. "a:b@c@h" first gives user "a",
// password "b"; the second '@' prefixes "%40" to "c", giving password "b%40c".
bool UrlParser::authority(int c) {
  if (c == '@') {
    // Only the last '@' ends the userinfo; earlier ones belong to it.
    if (at_sign_seen)
      buffer.insert(0, "%40");
    at_sign_seen = true;
    for (char b : buffer) {
      if (b == ':' && !password_token_seen) {
        password_token_seen = true;
        continue;
      }
      append_encoded(password_token_seen ? url.password : url.username,
                     static_cast<unsigned char>(b), kUserinfo);
    }
    buffer.clear();
    return true;
  }
  if (is_authority_end(c)) {
    // "u@" with nothing after it fails for lack of a host.
    if (at_sign_seen && buffer.empty())
      return false;
    // Rewinds to just before the host text, so after run's increment the host state rescans it:
    // for "u@h/" the pointer returns to '@' and the next step sees 'h'.
    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
    buffer.clear();
    state = State::Host;
    return true;
  }
  buffer += static_cast<char>(c);
  return true;
}

bool UrlParser::host(int c) {
  if (c == ':' && !inside_brackets) {
    if (buffer.empty())
      return false;
    // Non-special schemes get opaque host parsing.
    url.host = parse_host(buffer, !special);
    if (!url.host)
      return false;
    buffer.clear();
    state = State::Port;
    return true;
  }
  if (is_authority_end(c)) {
    --pointer;
    // Only special schemes require a non-empty host.
    if (special && buffer.empty())
      return false;
    url.host = parse_host(buffer, !special);
    if (!url.host)
      return false;
    buffer.clear();
    state = State::PathStart;
    return true;
  }
  if (c == '[')
    inside_brackets = true;
  else if (c == ']')
    inside_brackets = false;
  buffer += static_cast<char>(c);
  return true;
}

// Only digits may follow the ':'; "h:8a" fails.
bool UrlParser::port(int c) {
  if (is_digit(c)) {
    buffer += static_cast<char>(c);
    return true;
  }
  if (!is_authority_end(c))
    return false;
  if (!buffer.empty()) {
    std::uint32_t value = 0;
    for (char d : buffer) {
      // Checked after each digit, so the value is at most 655359 before a failure and never
      // overflows.
      value = value * 10 + static_cast<std::uint32_t>(d - '0');
      if (value > 65535)
        return false;
    }
    const auto *scheme = find_special(url.scheme);
    if (scheme && scheme->default_port == value)
      url.port.reset();
    else
      url.port = static_cast<std::uint16_t>(value);
    buffer.clear();
  }
  state = State::PathStart;
  --pointer;
  return true;
}

void UrlParser::file(int c) {
  set_scheme("file");
  // Starts with an empty host, which a file base may replace below.
  url.host.emplace();
  if (c == '/' || c == '\\') {
    state = State::FileSlash;
    return;
  }
  state = State::Path;
  if (!base || base->scheme != "file") {
    --pointer;
    return;
  }
  url.host = base->host;
  url.path = base->path;
  url.query = base->query;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    url.query.reset();
    // A new drive letter like "C:/x" replaces the base path entirely; any other text drops the
    // base's last segment.
    if (starts_with_drive_letter(rest()))
      url.path.clear();
    else
      shorten_path();
    --pointer;
  }
}

// A second slash starts the host; with a single slash the file base's host and drive are kept.
void UrlParser::file_slash(int c) {
  if (c == '/' || c == '\\') {
    state = State::FileHost;
    return;
  }
  if (base && base->scheme == "file") {
    url.host = base->host;
    // A path relative to a file URL's root keeps the drive of the base.
    if (!starts_with_drive_letter(rest()) && !base->path.empty() &&
        is_normalized_drive_letter(base->path[0]))
      url.path.push_back(base->path[0]);
  }
  state = State::Path;
  --pointer;
}

bool UrlParser::file_host(int c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer += static_cast<char>(c);
    return true;
  }
  --pointer;
  // The buffer is kept, so the path state goes on from "C:" and receives the terminator again,
  // making "C:" the first segment.
  if (is_drive_letter(buffer)) {
    // "file://C:/" names a drive, not a host; the path state takes the buffer on.
    state = State::Path;
    return true;
  }
  if (buffer.empty()) {
    url.host.emplace();
  } else {
    url.host = parse_host(buffer, false);
    if (!url.host)
      return false;
    // "localhost" is written as an empty host.
    if (*url.host == "localhost")
      url.host->clear();
    buffer.clear();
  }
  state = State::PathStart;
  return true;
}

// Special schemes always enter the path, consuming one leading slash or backslash; for others a
// '?' or '#' here leaves the path empty and end of input leaves it empty too.
void UrlParser::path_start(int c) {
  if (special) {
    state = State::Path;
    if (c != '/' && c != '\\')
      --pointer;
  } else if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    state = State::Path;
    if (c != '/')
      --pointer;
  }
}

void UrlParser::path(int c) {
  if (!is_path_end(c) && c != '?' && c != '#') {
    append_encoded(buffer, c, kPath);
    return;
  }
  // slash is true when more path follows the segment just ended.
  const bool slash = c != kEof && c != '?' && c != '#';
  if (is_double_dot(buffer)) {
    shorten_path();
    // At the end, ".." and "." leave an empty last segment: "/a/b/.." gives "/a/" and "/a/." gives
    // "/a/".
    if (!slash)
      url.path.emplace_back();
  } else if (is_single_dot(buffer)) {
    if (!slash)
      url.path.emplace_back();
  } else {
    // "C|" as the first file segment is normalised to "C:".
    if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer))
      buffer[1] = ':';
    url.path.push_back(std::move(buffer));
  }
  buffer.clear();
  if (c == '?')
    start_query();
  else if (c == '#')
    start_fragment();
}

void UrlParser::opaque_path(int c) {
  if (c == '?')
    start_query();
  else if (c == '#')
    start_fragment();
  else if (c != kEof)
    append_encoded(url.opaque_path, c, kC0Control);
}

UrlRecord UrlParser::record_of(const Url &u) {
  UrlRecord r;
  r.scheme = std::string(u.scheme());
  r.username = std::string(u.username());
  r.password = std::string(u.password());
  // Host presence is carried over, so an empty host stays distinct from none.
  if (auto h = u.host())
    r.host = std::string(*h);
  r.port = u.port();
  r.opaque = u.has_opaque_path();
  const auto path = u.pathname();
  if (r.opaque) {
    r.opaque_path = std::string(path);
  } else if (!path.empty()) {
    // A list path serialises as "/" before each segment, and no segment holds a '/'.
    for (std::size_t begin = 1;;) {
      const auto slash = path.find('/', begin);
      r.path.emplace_back(path.substr(begin, slash - begin));
      if (slash == std::string_view::npos)
        break;
      begin = slash + 1;
    }
  }
  if (auto q = u.query())
    r.query = std::string(*q);
  if (auto f = u.fragment())
    r.fragment = std::string(*f);
  return r;
}

Url UrlParser::serialize(const UrlRecord &r) {
  Url u;
  // Offsets are taken from the href as each part is appended.
  std::string &h = u.m_href;
  h = r.scheme;
  u.m_scheme_end = h.size();
  h += ':';
  auto mark = [&h](std::size_t &begin, std::size_t &end, std::string_view text) {
    begin = h.size();
    h += text;
    end = h.size();
  };
  if (r.host) {
    h += "//";
    mark(u.m_username_begin, u.m_username_end, r.username);
    if (!r.password.empty()) {
      h += ':';
      mark(u.m_password_begin, u.m_password_end, r.password);
    } else {
      // Without a password the span is empty, placed where the '@' or host follows.
      u.m_password_begin = u.m_password_end = h.size();
    }
    // '@' is written only when username or password is non-empty.
    if (!r.username.empty() || !r.password.empty())
      h += '@';
    mark(u.m_host_begin, u.m_host_end, *r.host);
    u.m_has_host = true;
    u.m_port = r.port;
    if (r.port) {
      h += ':';
      h += std::to_string(*r.port);
    }
  } else {
    // Without a host all userinfo and host spans are empty, right after "scheme:".
    u.m_username_begin = u.m_username_end = u.m_password_begin = u.m_password_end = h.size();
    u.m_host_begin = u.m_host_end = h.size();
    // Without "/." a path starting with an empty segment would read back as a host.
    if (!r.opaque && r.path.size() > 1 && r.path[0].empty())
      h += "/.";
  }
  u.m_path_begin = h.size();
  if (r.opaque) {
    h += r.opaque_path;
  } else {
    for (const auto &segment : r.path) {
      h += '/';
      h += segment;
    }
  }
  u.m_path_end = h.size();
  u.m_opaque_path = r.opaque;
  if (r.query) {
    h += '?';
    // The stored start is after the '?' and, below, after the '#', so the accessors give the parts
    // without their delimiters.
    u.m_query_begin = h.size();
    h += *r.query;
  }
  if (r.fragment) {
    h += '#';
    u.m_fragment_begin = h.size();
    h += *r.fragment;
  }
  return u;
}

std::optional<Url> Url::parse(std::string_view input, const Url *base) {
  // The input must be valid UTF-8 before any character is looked at.
  if (!is_valid_utf8(input))
    return std::nullopt;
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
    input.remove_suffix(1);
  UrlParser parser;
  parser.input.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r')
      parser.input += c;
  }
  // base_record must outlive run, as the parser keeps only a pointer to it.
  UrlRecord base_record;
  if (base) {
    base_record = UrlParser::record_of(*base);
    parser.base = &base_record;
  }
  if (!parser.run())
    return std::nullopt;
  return UrlParser::serialize(parser.url);
}

std::string_view Url::scheme() const { return std::string_view(m_href).substr(0, m_scheme_end); }

std::string_view Url::username() const {
  return std::string_view(m_href).substr(m_username_begin, m_username_end - m_username_begin);
}

std::string_view Url::password() const {
  return std::string_view(m_href).substr(m_password_begin, m_password_end - m_password_begin);
}

std::optional<std::string_view> Url::host() const {
  if (!m_has_host)
    return std::nullopt;
  return std::string_view(m_href).substr(m_host_begin, m_host_end - m_host_begin);
}

std::optional<std::uint16_t> Url::port() const { return m_port; }

// An explicit port comes first; otherwise a special scheme's default, and nothing for "file" or
// non-special schemes.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (m_port)
    return m_port;
  const SpecialScheme *special = find_special(scheme());
  return special ? special->default_port : std::nullopt;
}

std::string_view Url::pathname() const {
  return std::string_view(m_href).substr(m_path_begin, m_path_end - m_path_begin);
}

std::optional<std::string_view> Url::query() const {
  if (!m_query_begin)
    return std::nullopt;
  // The query ends before the '#': in "a:b?q#f" the query starts at 4, the fragment at 6, so the
  // query is "q".
  const auto end = m_fragment_begin ? *m_fragment_begin - 1 : m_href.size();
  return std::string_view(m_href).substr(*m_query_begin, end - *m_query_begin);
}

std::optional<std::string_view> Url::fragment() const {
  if (!m_fragment_begin)
    return std::nullopt;
  return std::string_view(m_href).substr(*m_fragment_begin);
}

bool Url::is_special() const { return find_special(scheme()) != nullptr; }

} // namespace brindlemar
