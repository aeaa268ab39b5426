/*
 * Compiles a URL pattern constructor string into one glob matcher and one normalised pattern
 * string per URL component, and tests parsed URLs against those matchers. The constructor string
 * is tokenised leniently and split into component texts by a state machine. Those texts are
 * resolved against an optional base URL and each is tokenised strictly and parsed into parts. The
 * parts are checked against the supported subset and turned into glob text. Errors travel as a
 * thrown PatternError that compile() turns into a Result error, so every helper can refuse input
 * by throwing.
 */
#include "platform/url_pattern.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/common/code_points.h"
#include "platform/env.h"

// Follows the URL Pattern Standard's tokenizer, constructor-string parser, pattern parser and
// component canonicalisation step by step, so that whatever this file accepts means what the
// standard says it means; the parts outside the supported subset are refused after parsing.

namespace brindlemar {

namespace {

// Internal error carried by exception; `unsupported` separates syntax the subset refuses (prefixed
// with kUrlPatternUnsupported) from input that is malformed, and `detail` becomes the message
// body.
struct PatternError {
  bool unsupported;
  std::string detail;
};

[[noreturn]] void invalid(std::string detail) { throw PatternError{false, std::move(detail)}; }
[[noreturn]] void unsupported(std::string detail) { throw PatternError{true, std::move(detail)}; }

// Indexes into kComponentNames and Init arrays use the UrlPattern::Component order, so the names
// here must stay in that order.
constexpr std::size_t kComponents = UrlPattern::kComponentCount;
constexpr const char *kComponentNames[kComponents] = {
    "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

// ---- Tokenizer ----

enum class TokenType {
  Open,          // {
  Close,         // }
  Regexp,        // (...)
  Name,          // :name
  Char,          // any other character
  EscapedChar,   // \c
  OtherModifier, // ? +
  Asterisk,      // *
  End,
  InvalidChar, // what a lenient pass keeps of malformed input
};

// One lexical unit; `value` holds the meaningful text, which for Name, Regexp and EscapedChar
// excludes the ':', the parentheses and the backslash.
struct Token {
  TokenType type;
  std::size_t index; // byte offset in the input
  std::string value;
};

// Strict throws on malformed syntax, for component patterns; Lenient emits InvalidChar tokens so
// the constructor-string splitter can still read the whole text.
enum class Policy { Strict, Lenient };

bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Identifier characters as in script identifiers. Every non-ASCII character is taken as one:
// this compiler refuses names anyway, so the difference only decides between refusing a
// pattern as unsupported and refusing it as malformed.
bool is_name_code_point(char32_t c, bool first) {
  // Any code point from 0x80 up counts as a name character, so the tokenizer never rejects such a
  // name itself.
  if (c >= 0x80)
    return true;
  if (is_ascii_alpha(c) || c == U'$' || c == U'_')
    return true;
  return !first && is_ascii_digit(c);
}

// `where` names the component in errors of a strict pass.
std::vector<Token> tokenize(std::string_view input, Policy policy, const char *where = "") {
  // Always ends with an End token at offset input.size(), which the parsers rely on as a sentinel
  // for lookahead.
  std::vector<Token> tokens;
  std::size_t index = 0;
  const std::size_t size = input.size();
  // The token records the current `index` (its start) before `index` moves to `next`, so
  // Token::index is where the whole token begins, not where its value begins.
  auto add = [&](TokenType type, std::size_t next, std::size_t value_pos, std::size_t length) {
    tokens.push_back({type, index, std::string(input.substr(value_pos, length))});
    index = next;
  };
  auto add_span = [&](TokenType type, std::size_t next, std::size_t value_pos) {
    add(type, next, value_pos, next - value_pos);
  };
  // In lenient mode the bad span becomes an InvalidChar and scanning resumes at `next`, so one bad
  // character does not stop tokenisation.
  auto error = [&](std::size_t next, std::size_t value_pos) {
    if (policy == Policy::Strict)
      invalid("malformed syntax at offset " + std::to_string(value_pos) + " of the " + where);
    add_span(TokenType::InvalidChar, next, value_pos);
  };

  while (index < size) {
    const auto [c, length] = code_points::decode_at(input, index);
    const std::size_t next = index + length;
    if (c == U'*') {
      add_span(TokenType::Asterisk, next, index);
    } else if (c == U'+' || c == U'?') {
      add_span(TokenType::OtherModifier, next, index);
    } else if (c == U'\\') {
      // A trailing backslash has nothing to escape and is an error; with lenient policy it becomes
      // an InvalidChar holding just "\\".
      if (next >= size) {
        error(next, index);
        continue;
      }
      // The escaped value is the whole next code point, so a multi-byte character after a
      // backslash stays intact.
      const std::size_t after = next + code_points::decode_at(input, next).length;
      add_span(TokenType::EscapedChar, after, next);
    } else if (c == U'{') {
      add_span(TokenType::Open, next, index);
    } else if (c == U'}') {
      add_span(TokenType::Close, next, index);
    } else if (c == U':') {
      // Scans the longest run of name characters after ':'; for ":id/" the Name value is "id" and
      // scanning resumes at '/'.
      std::size_t position = next;
      while (position < size) {
        const auto decoded = code_points::decode_at(input, position);
        if (!is_name_code_point(decoded.value, position == next))
          break;
        position += decoded.length;
      }
      // A ':' with no name characters after it, as in ":/", is malformed.
      if (position <= next) {
        error(next, index);
        continue;
      }
      add_span(TokenType::Name, position, next);
    } else if (c == U'(') {
      // Scans to the matching ')', tracking nesting; for "(ab)" the loop stops with position 4,
      // next 1, giving value "ab" (length 4 - 1 - 1).
      int depth = 1;
      std::size_t position = next;
      bool failed = false;
      while (position < size) {
        const auto [rc, rlength] = code_points::decode_at(input, position);
        std::size_t after = position + rlength;
        // Non-ASCII characters anywhere, and a '?' right after the opening '(', make the group
        // malformed.
        if (rc >= 0x80 || (position == next && rc == U'?')) {
          failed = true;
          break;
        }
        // A backslash skips the following character so an escaped ')' does not close the group;
        // the escaped character must be ASCII and present.
        if (rc == U'\\') {
          if (after >= size || code_points::decode_at(input, after).value >= 0x80) {
            failed = true;
            break;
          }
          position = after + code_points::decode_at(input, after).length;
          continue;
        }
        if (rc == U')') {
          if (--depth == 0) {
            position = after;
            break;
          }
        } else if (rc == U'(') {
          ++depth;
          // Only non-capturing groups may nest.
          if (after >= size || code_points::decode_at(input, after).value != U'?') {
            failed = true;
            break;
          }
        }
        position = after;
      }
      // Unbalanced parentheses or an empty "()" (length zero) are malformed.
      if (failed || depth != 0 || position - next - 1 == 0) {
        error(next, index);
        continue;
      }
      add(TokenType::Regexp, position, next, position - next - 1);
    } else {
      add_span(TokenType::Char, next, index);
    }
  }
  // Sentinel token with an empty value at the end offset.
  add_span(TokenType::End, index, index);
  return tokens;
}

// ---- Percent-encoding and canonicalisation of literal text ----

std::string without_tabs_and_newlines(std::string_view value) {
  // Removes tab, LF and CR bytes, as URL parsing ignores them in input.
  std::string out;
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r')
      out += c;
  }
  return out;
}

// UTF-8 percent-encoding by byte: every set below holds the C0 controls and all non-ASCII
// characters, so encoding byte by byte is the same as by character.
std::string percent_encode(std::string_view value, std::string_view extra) {
  // Upper-case hex digits, so "é" (bytes C3 A9) becomes "%C3%A9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes below 0x20, 0x7F and above, and any byte in `extra` are encoded; space is encoded only
    // when `extra` lists it.
    if (b < 0x20 || b >= 0x7F || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Extra characters percent-encoded in user names and passwords, in special-scheme queries and in
// fragments respectively.
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kFragmentSet = " \"<>`";

// Empty text stays empty; otherwise a dummy URL with this scheme is parsed and the parser's scheme
// is returned, so an invalid scheme is refused.
std::string canonicalize_protocol(const std::string &value) {
  if (value.empty())
    return value;
  const auto url = Url::parse(value + "://dummy.test");
  if (!url)
    invalid("\"" + value + "\" is not a scheme");
  return std::string(url->scheme());
}

std::string canonicalize_userinfo(const std::string &value) {
  return percent_encode(value, kUserinfoSet);
}

// Accepts only hex digits, brackets and ':' and lower-cases letters, so "[::A]" becomes "[::a]".
std::string canonicalize_ipv6_hostname(const std::string &value) {
  std::string out;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':')
      invalid("\"" + value + "\" is not an IPv6 host");
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Tabs and newlines are dropped first; empty text stays empty so a pattern part like a prefix can
// be canonicalised.
std::string canonicalize_hostname(const std::string &raw) {
  const std::string value = without_tabs_and_newlines(raw);
  if (value.empty())
    return value;
  // With only these characters, the host parser sees exactly the text given, so a whole-URL
  // parse gives the host the standard's host-only parse would.
  for (char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain)
      unsupported("host name character '" + std::string(1, c) + "'");
  }
  // The host is read back from a parsed https URL, so the URL parser's own host rules apply.
  const auto url = Url::parse("https://" + value + "/");
  if (!url || !url->host())
    invalid("\"" + value + "\" is not a host");
  return std::string(*url->host());
}

// Digits only; the value is checked after each digit, so overflow of the 32-bit accumulator cannot
// happen, and "080" becomes "80" while "70000" is refused at its fifth digit.
std::string canonicalize_port(const std::string &raw) {
  const std::string value = without_tabs_and_newlines(raw);
  if (value.empty())
    return value;
  std::uint32_t port = 0;
  for (char c : value) {
    if (c < '0' || c > '9')
      unsupported("port \"" + value + "\" that is not all digits");
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535)
      invalid("port \"" + value + "\" is out of range");
  }
  return std::to_string(port);
}

// Empty text stays empty, which keeps an empty prefix or suffix empty.
std::string canonicalize_pathname(const std::string &value) {
  if (value.empty())
    return value;
  const bool leading_slash = value.front() == '/';
  // Text without a leading '/' is given a "/-" lead so the parser sees an absolute path; e.g.
  // "foo" is parsed as "/-foo" and the two added characters are cut off again below.
  const std::string modified = (leading_slash ? "" : "/-") + value;
  // A path-only parse encodes '?' and '#', and strips no surrounding spaces; pre-encoding
  // them (and controls) lets a whole-URL parse give the same path.
  std::string prepared;
  for (char c : without_tabs_and_newlines(modified)) {
    if (c == '?')
      prepared += "%3F";
    else if (c == '#')
      prepared += "%23";
    else if (static_cast<unsigned char>(c) <= 0x20)
      prepared += percent_encode(std::string_view(&c, 1), " ");
    else
      prepared += c;
  }
  const auto url = Url::parse("https://dummy.invalid" + prepared);
  if (!url)
    invalid("\"" + value + "\" is not a path");
  std::string path(url->pathname());
  // Removes the "/-" lead added above; std::min guards a path shorter than two characters.
  if (!leading_slash)
    path.erase(0, std::min<std::size_t>(2, path.size()));
  return path;
}

// Paths of non-special schemes are only percent-encoded for controls and non-ASCII; '?' and '#'
// are refused.
std::string canonicalize_opaque_pathname(const std::string &raw) {
  const std::string value = without_tabs_and_newlines(raw);
  if (value.find_first_of("?#") != std::string::npos)
    unsupported("'?' or '#' in an opaque path");
  return percent_encode(value, "");
}

std::string canonicalize_search(const std::string &raw) {
  return percent_encode(without_tabs_and_newlines(raw), kSpecialQuerySet);
}

std::string canonicalize_hash(const std::string &raw) {
  return percent_encode(without_tabs_and_newlines(raw), kFragmentSet);
}

using Canonicalize = std::function<std::string(const std::string &)>;

// ---- Pattern strings: parts, subset check, matcher and normalised text ----

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
// None or one of the three modifiers '?', '*', '+' after a group or wildcard.
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// FixedText parts use only `value`; the other types use `name`, `prefix`, `suffix`, and Regexp
// also keeps its expression in `value`.
struct Part {
  PartType type = PartType::FixedText;
  Modifier modifier = Modifier::None;
  std::string value;
  std::string name;
  std::string prefix;
  std::string suffix;
  bool from_regexp = false; // written as "(...)", whatever it amounts to
};

// Parsed parts of one component in order, with whether any '{...}' group appeared.
struct ParsedComponent {
  std::vector<Part> parts;
  bool has_group = false; // a "{...}" was written
};

// Unnamed groups get names "0", "1", ... from the parser's counter; a written Name token cannot
// start with a digit, so a digit first marks an unnamed group.
bool is_numeric_name(const std::string &name) {
  return !name.empty() && is_ascii_digit(static_cast<unsigned char>(name.front()));
}

// Pattern parser for one component: text accumulates in m_pending and becomes a canonicalised
// FixedText part whenever a group, wildcard or the end is reached.
class PatternParser {
public:
  PatternParser(std::string_view input, const char *component, std::string_view prefix,
                Canonicalize canonicalize)
      : m_tokens(tokenize(input, Policy::Strict, component)), m_component(component),
        m_prefix(prefix), m_canonicalize(std::move(canonicalize)) {}

  // Each loop pass consumes one construct: an optional prefix character with a name and/or
  // regexp-or-wildcard, a literal character, a '{...}' group, or else the End token, which must
  // come next.
  ParsedComponent parse() {
    while (m_index < m_tokens.size()) {
      const Token *char_token = consume(TokenType::Char);
      const Token *name_token = consume(TokenType::Name);
      const Token *wildcard_token = consume_regexp_or_wildcard(name_token);
      if (name_token || wildcard_token) {
        std::string prefix = char_token ? char_token->value : "";
        if (!prefix.empty() && prefix != m_prefix) {
          m_pending += prefix;
          prefix.clear();
        }
        flush_pending();
        add_part(prefix, name_token, wildcard_token, "", consume_modifier());
        continue;
      }
      // A lone character or escaped character is literal text and joins m_pending.
      const Token *fixed = char_token ? char_token : consume(TokenType::EscapedChar);
      if (fixed) {
        m_pending += fixed->value;
        continue;
      }
      // Inside "{...}" a run of text, an optional name, an optional regexp or '*', and more text
      // form prefix, group and suffix of one part.
      if (consume(TokenType::Open)) {
        m_result.has_group = true;
        const std::string prefix = consume_text();
        const Token *group_name = consume(TokenType::Name);
        const Token *group_wildcard = consume_regexp_or_wildcard(group_name);
        const std::string suffix = consume_text();
        require(TokenType::Close);
        add_part(prefix, group_name, group_wildcard, suffix, consume_modifier());
        continue;
      }
      // Reached only when no other construct matches; flush first so trailing text is kept, then
      // anything other than End is an error.
      flush_pending();
      require(TokenType::End);
    }
    return std::move(m_result);
  }

private:
  // Returns null without moving on mismatch, so callers can try alternatives in order.
  const Token *consume(TokenType type) {
    if (m_index >= m_tokens.size() || m_tokens[m_index].type != type)
      return nullptr;
    return &m_tokens[m_index++];
  }
  const Token *consume_modifier() {
    if (const Token *t = consume(TokenType::OtherModifier))
      return t;
    return consume(TokenType::Asterisk);
  }
  // After a name only a regexp may follow; a '*' there is left as a modifier.
  const Token *consume_regexp_or_wildcard(const Token *name_token) {
    const Token *t = consume(TokenType::Regexp);
    if (!name_token && !t)
      t = consume(TokenType::Asterisk);
    return t;
  }
  // Collects consecutive literal and escaped characters, stopping at the first other token.
  std::string consume_text() {
    std::string text;
    for (;;) {
      const Token *t = consume(TokenType::Char);
      if (!t)
        t = consume(TokenType::EscapedChar);
      if (!t)
        return text;
      text += t->value;
    }
  }
  // m_index is always in range here because the End token is never consumed until the last
  // require(End).
  void require(TokenType type) {
    if (consume(type))
      return;
    const Token &found = m_tokens[m_index];
    if (found.type == TokenType::End)
      invalid(std::string("unexpected end of the ") + m_component);
    invalid("unexpected '" + found.value + "' at offset " + std::to_string(found.index) +
            " of the " + m_component);
  }
  // Turns accumulated literal text into one FixedText part; does nothing when there is none.
  void flush_pending() {
    if (m_pending.empty())
      return;
    Part part;
    part.value = m_canonicalize(m_pending);
    m_pending.clear();
    m_result.parts.push_back(std::move(part));
  }

  // Builds one part from the pieces gathered by parse(); modifier '?' maps to Optional, '*' to
  // ZeroOrMore and '+' to OneOrMore.
  void add_part(const std::string &prefix, const Token *name_token, const Token *wildcard_token,
                const std::string &suffix, const Token *modifier_token) {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      modifier = modifier_token->value == "?"   ? Modifier::Optional
                 : modifier_token->value == "*" ? Modifier::ZeroOrMore
                                                : Modifier::OneOrMore;
    }
    // A group holding only text and no modifier, such as "{abc}", is just literal text merged into
    // m_pending.
    if (!name_token && !wildcard_token && modifier == Modifier::None) {
      m_pending += prefix;
      return;
    }
    flush_pending();
    // Text group with a modifier, such as "{abc}?", becomes a FixedText part carrying the
    // modifier; an empty "{}?" adds nothing.
    if (!name_token && !wildcard_token) {
      if (prefix.empty())
        return;
      Part part;
      part.value = m_canonicalize(prefix);
      part.modifier = modifier;
      m_result.parts.push_back(std::move(part));
      return;
    }
    Part part;
    part.modifier = modifier;
    // No regexp or '*' means a bare ":name", a segment wildcard; "*" or "(.*)" is a full wildcard;
    // any other expression stays a Regexp.
    if (!wildcard_token) {
      part.type = PartType::SegmentWildcard;
    } else if (wildcard_token->type == TokenType::Asterisk || wildcard_token->value == ".*") {
      part.type = PartType::FullWildcard;
      part.from_regexp = wildcard_token->type == TokenType::Regexp;
    } else {
      part.type = PartType::Regexp;
      part.value = wildcard_token->value;
      part.from_regexp = true;
    }
    // Unnamed parts take the next counter value, so "*" then "*" are named "0" and "1"; reusing a
    // name throws.
    part.name = name_token ? name_token->value : std::to_string(m_next_numeric_name++);
    if (!m_names.insert(part.name).second)
      invalid("the name \"" + part.name + "\" is used twice");
    part.prefix = m_canonicalize(prefix);
    part.suffix = m_canonicalize(suffix);
    m_result.parts.push_back(std::move(part));
  }

  // Token list from a strict pass; the parser keeps pointers into it, so it must not change while
  // parsing.
  std::vector<Token> m_tokens;
  const char *m_component;
  std::size_t m_index = 0;
  // A prefix character different from this is folded into literal text instead of becoming a part
  // prefix.
  std::string m_prefix; // the component's prefix code point, "/" for hierarchical paths
  Canonicalize m_canonicalize;
  // Literal text not yet turned into a FixedText part.
  std::string m_pending;
  std::size_t m_next_numeric_name = 0;
  std::set<std::string> m_names;
  ParsedComponent m_result;
};

// Backslash-escapes characters that are pattern syntax, so the result reads back as the same
// literal text.
std::string escape_pattern_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos)
      out += '\\';
    out += c;
  }
  return out;
}

// Backslash-escapes glob metacharacters so only the '*' wildcards added by compile_component act
// as globs.
std::string escape_glob(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

// Where full wildcards may appear in a component: nowhere, only as the whole component, or
// anywhere.
enum class Wildcards { None, WholeOnly, Anywhere };

// Refuses what the subset does not carry; what remains is literal text and unnamed, plain
// '*' runs.
void check_supported(const ParsedComponent &parsed, const char *component, Wildcards wildcards) {
  const std::string where = std::string(" in the ") + component;
  if (parsed.has_group)
    unsupported("'{...}' group" + where);
  for (const Part &part : parsed.parts) {
    if (part.from_regexp)
      unsupported("regular-expression group" + where);
    if (!is_numeric_name(part.name) && part.type != PartType::FixedText)
      unsupported("named group ':" + part.name + "'" + where);
    if (part.modifier != Modifier::None)
      unsupported("modifier after a group or wildcard" + where);
  }
  // Only FullWildcard parts count; segment wildcards and regexps were already refused as named
  // groups or regexps above.
  const auto wildcard_count = std::count_if(parsed.parts.begin(), parsed.parts.end(), [](auto &p) {
    return p.type == PartType::FullWildcard;
  });
  if (wildcard_count == 0 || wildcards == Wildcards::Anywhere)
    return;
  // WholeOnly accepts one unprefixed wildcard and nothing else, so a search of "*" passes while
  // "a=*" is refused.
  const bool whole = parsed.parts.size() == 1 && parsed.parts[0].prefix.empty();
  if (wildcards == Wildcards::None || !whole)
    unsupported("wildcard" + where);
}

// The standard's normalised pattern text, for the parts the subset allows.
std::string pattern_string(const std::vector<Part> &parts, std::string_view prefix_code_point) {
  // Builds the text part by part, consulting the previous part to decide on braces and star form.
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part &part = parts[i];
    const Part *previous = i > 0 ? &parts[i - 1] : nullptr;
    if (part.type == PartType::FixedText) {
      out += escape_pattern_string(part.value);
      continue;
    }
    // Braces are needed when a suffix exists or the prefix is not the component's prefix code
    // point.
    bool grouping =
        !part.suffix.empty() || (!part.prefix.empty() && part.prefix != prefix_code_point);
    if (!grouping && part.prefix.empty() && previous && previous->type == PartType::FixedText &&
        !prefix_code_point.empty() && previous->value.ends_with(prefix_code_point))
      grouping = true;
    if (grouping)
      out += '{';
    out += escape_pattern_string(part.prefix);
    // A star straight after an unmodified wildcard is written "(.*)" so it does not read as a
    // modifier; "**" normalises to "*(.*)".
    const bool plain_star = !previous || previous->type == PartType::FixedText ||
                            previous->modifier != Modifier::None || grouping ||
                            !part.prefix.empty();
    out += plain_star ? "*" : "(.*)";
    out += escape_pattern_string(part.suffix);
    if (grouping)
      out += '}';
  }
  return out;
}

// Normalised pattern text of one component and the glob used to match it.
struct CompiledComponent {
  std::string pattern_string;
  GlobPattern matcher;
};

// Parses, refuses unsupported parts, then builds glob text where each wildcard part becomes its
// escaped prefix, '*', and escaped suffix.
CompiledComponent compile_component(const std::string &input, UrlPattern::Component which,
                                    std::string_view prefix_code_point, Canonicalize canonicalize,
                                    Wildcards wildcards) {
  const ParsedComponent parsed =
      PatternParser(input, kComponentNames[which], prefix_code_point, canonicalize).parse();
  check_supported(parsed, kComponentNames[which], wildcards);
  std::string glob;
  for (const Part &part : parsed.parts) {
    if (part.type == PartType::FixedText)
      glob += escape_glob(part.value);
    else
      glob += escape_glob(part.prefix) + "*" + escape_glob(part.suffix);
  }
  // The glob is compiled with the option that lets '*' cross '/', since a pattern '*' spans path
  // segments.
  auto matcher = GlobPattern::compile(glob, {.wildcards_cross_slash = true});
  if (!matcher) // escaped text and bare stars always compile
    invalid(matcher.error_text());
  return {pattern_string(parsed.parts, prefix_code_point), std::move(*matcher)};
}

// Schemes treated as special, with the default port each one drops.
struct SpecialScheme {
  std::string_view scheme;
  std::string_view default_port; // empty: none
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", "21"}, {"file", ""}, {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"},
};

// A protocol pattern counts as special when its matcher accepts any special scheme name.
bool matches_special_scheme(const GlobPattern &protocol) {
  for (const SpecialScheme &special : kSpecialSchemes) {
    if (protocol.matches(special.scheme))
      return true;
  }
  return false;
}

// The default port of the scheme `protocol` names, when that is a special scheme with one.
std::string_view default_port_of(const GlobPattern &protocol) {
  // Table order decides: the first special scheme the matcher accepts gives the port.
  for (const SpecialScheme &special : kSpecialSchemes) {
    if (protocol.matches(special.scheme))
      return special.default_port;
  }
  return {};
}

// Protocol uses no prefix code point and allows no wildcard; it is compiled separately because the
// splitter and compile() both need its matcher.
CompiledComponent compile_protocol(const std::string &input) {
  return compile_component(input, UrlPattern::Protocol, "", canonicalize_protocol, Wildcards::None);
}

// ---- Constructor strings ----

using Init = std::array<std::optional<std::string>, kComponents>;

// Splits a constructor string into component texts with the standard's state machine, walking
// lenient tokens; a text is recorded only when the machine leaves that component's state.
class ConstructorParser {
public:
  explicit ConstructorParser(std::string_view input)
      : m_input(input), m_tokens(tokenize(input, Policy::Lenient)) {}

  // Every pass resets m_increment to 1; change_state and rewind set it to 0 so the token at the
  // new index is examined again in the new state.
  Init parse() {
    while (m_index < m_tokens.size()) {
      m_increment = 1;
      if (m_tokens[m_index].type == TokenType::End) {
        // No ':' was found before the end, so the text has no scheme; rewinding to the start lets
        // "/foo?x" be reread as pathname then search.
        if (m_state == State::Init) {
          rewind();
          if (is_hash_prefix())
            change_state(State::Hash, 1);
          else if (is_search_prefix())
            change_state(State::Search, 1);
          else
            change_state(State::Pathname, 0);
          m_index += m_increment;
          continue;
        }
        // Reaching the end in Authority means no '@', '/', '?' or '#' followed, so the authority
        // text is reread as a host name.
        if (m_state == State::Authority) {
          rewind_and_set_state(State::Hostname);
          m_index += m_increment;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      // Tokens inside '{...}' are skipped, so a ':' or '/' within a group does not switch
      // components.
      if (m_tokens[m_index].type == TokenType::Open) {
        ++m_group_depth;
        m_index += m_increment;
        continue;
      }
      if (m_group_depth > 0) {
        if (m_tokens[m_index].type == TokenType::Close) {
          --m_group_depth;
        } else {
          m_index += m_increment;
          continue;
        }
      }
      step();
      m_index += m_increment;
    }
    // A host name with no port fixes the port as empty, so it is not filled with "*" later.
    if (m_result[UrlPattern::Hostname] && !m_result[UrlPattern::Port])
      m_result[UrlPattern::Port] = "";
    return m_result;
  }

private:
  enum class State {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done
  };

  // Advances the state machine by one token; rewind_and_set_state rereads the current component
  // from its start in a new state, change_state ends it and records its text.
  void step() {
    switch (m_state) {
    case State::Init:
      if (is_char(m_index, ":"))
        rewind_and_set_state(State::Protocol);
      break;
    case State::Protocol:
      if (is_char(m_index, ":")) {
        m_protocol_is_special =
            matches_special_scheme(compile_protocol(component_string()).matcher);
        State next = State::Pathname;
        std::size_t skip = 1;
        if (is_char(m_index + 1, "/") && is_char(m_index + 2, "/")) {
          next = State::Authority;
          skip = 3;
        } else if (m_protocol_is_special) {
          next = State::Authority;
        }
        change_state(next, skip);
      }
      break;
    // '@' means user info comes first, so the authority is reread as user name; '/', '?' or '#'
    // means there was none and it is reread as host name.
    case State::Authority:
      if (is_char(m_index, "@"))
        rewind_and_set_state(State::Username);
      else if (is_char(m_index, "/") || is_search_prefix() || is_hash_prefix())
        rewind_and_set_state(State::Hostname);
      break;
    case State::Username:
      if (is_char(m_index, ":"))
        change_state(State::Password, 1);
      else if (is_char(m_index, "@"))
        change_state(State::Hostname, 1);
      break;
    case State::Password:
      if (is_char(m_index, "@"))
        change_state(State::Hostname, 1);
      break;
    // m_ipv6_depth keeps a ':' inside "[...]" from starting the port.
    case State::Hostname:
      if (is_char(m_index, "["))
        ++m_ipv6_depth;
      else if (is_char(m_index, "]"))
        --m_ipv6_depth;
      else if (is_char(m_index, ":") && m_ipv6_depth == 0)
        change_state(State::Port, 1);
      else if (is_char(m_index, "/"))
        change_state(State::Pathname, 0);
      else if (is_search_prefix())
        change_state(State::Search, 1);
      else if (is_hash_prefix())
        change_state(State::Hash, 1);
      break;
    case State::Port:
      if (is_char(m_index, "/"))
        change_state(State::Pathname, 0);
      else if (is_search_prefix())
        change_state(State::Search, 1);
      else if (is_hash_prefix())
        change_state(State::Hash, 1);
      break;
    case State::Pathname:
      if (is_search_prefix())
        change_state(State::Search, 1);
      else if (is_hash_prefix())
        change_state(State::Hash, 1);
      break;
    case State::Search:
      if (is_hash_prefix())
        change_state(State::Hash, 1);
      break;
    case State::Hash:
    case State::Done:
      break;
    }
  }

  // Init, Authority and Done hold no component text of their own.
  static std::optional<UrlPattern::Component> component_of(State state) {
    switch (state) {
    case State::Protocol:
      return UrlPattern::Protocol;
    case State::Username:
      return UrlPattern::Username;
    case State::Password:
      return UrlPattern::Password;
    case State::Hostname:
      return UrlPattern::Hostname;
    case State::Port:
      return UrlPattern::Port;
    case State::Pathname:
      return UrlPattern::Pathname;
    case State::Search:
      return UrlPattern::Search;
    case State::Hash:
      return UrlPattern::Hash;
    default:
      return std::nullopt;
    }
  }

  // Records the finished component, fills in components the transition implies are empty, then
  // starts the next component after `skip` tokens.
  void change_state(State next, std::size_t skip) {
    if (const auto component = component_of(m_state))
      m_result[*component] = component_string();
    const auto is_one_of = [](State s, std::initializer_list<State> states) {
      return std::find(states.begin(), states.end(), s) != states.end();
    };
    if (m_state != State::Init && next != State::Done) {
      if (is_one_of(m_state,
                    {State::Protocol, State::Authority, State::Username, State::Password}) &&
          is_one_of(next, {State::Port, State::Pathname, State::Search, State::Hash}) &&
          !m_result[UrlPattern::Hostname])
        m_result[UrlPattern::Hostname] = "";
      if (is_one_of(m_state, {State::Protocol, State::Authority, State::Username, State::Password,
                              State::Hostname, State::Port}) &&
          is_one_of(next, {State::Search, State::Hash}) && !m_result[UrlPattern::Pathname])
        m_result[UrlPattern::Pathname] = m_protocol_is_special ? "/" : "";
      if (is_one_of(m_state, {State::Protocol, State::Authority, State::Username, State::Password,
                              State::Hostname, State::Port, State::Pathname}) &&
          next == State::Hash && !m_result[UrlPattern::Search])
        m_result[UrlPattern::Search] = "";
    }
    m_state = next;
    m_index += skip;
    // The new component begins at the token after the skipped separator.
    m_component_start = m_index;
    m_increment = 0;
  }

  void rewind() {
    m_index = m_component_start;
    m_increment = 0;
  }
  void rewind_and_set_state(State state) {
    rewind();
    m_state = state;
  }

  // Indexes past the end fall back to the End token, which is what lookahead at m_index + 2 relies
  // on.
  const Token &safe_token(std::size_t index) const {
    return index < m_tokens.size() ? m_tokens[index] : m_tokens.back();
  }
  // A character that the text itself spells, escaped or not, but no pattern syntax.
  bool is_char(std::size_t index, std::string_view value) const {
    const Token &token = safe_token(index);
    if (token.value != value)
      return false;
    return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
           token.type == TokenType::InvalidChar;
  }
  // '?' is a modifier when it directly follows a name, regexp, group end or '*', and otherwise
  // starts the search; "/a?b" has a search, "/:id?" does not.
  bool is_search_prefix() const {
    if (is_char(m_index, "?"))
      return true;
    if (m_tokens[m_index].value != "?")
      return false;
    if (m_index == 0)
      return true;
    // After a group or wildcard, '?' is its modifier.
    const TokenType previous = safe_token(m_index - 1).type;
    return previous != TokenType::Name && previous != TokenType::Regexp &&
           previous != TokenType::Close && previous != TokenType::Asterisk;
  }
  bool is_hash_prefix() const { return is_char(m_index, "#"); }

  // Slices the raw input from the start token's offset up to the current token's offset, so
  // escapes stay as written.
  std::string component_string() const {
    const std::size_t end = m_tokens[m_index].index;
    const std::size_t begin = safe_token(m_component_start).index;
    return std::string(m_input.substr(begin, end - begin));
  }

  std::string_view m_input;
  std::vector<Token> m_tokens;
  Init m_result;
  // Token index where the current component's text begins.
  std::size_t m_component_start = 0;
  std::size_t m_index = 0;
  // 1 moves to the next token after this pass; 0 rereads the same token.
  std::size_t m_increment = 1;
  int m_group_depth = 0;
  int m_ipv6_depth = 0;
  // Set when the scheme text matches a special scheme; controls the Authority transition and the
  // implied "/" pathname.
  bool m_protocol_is_special = false;
  State m_state = State::Init;
};

// Pathname text that starts with '/', even escaped or inside a group, is not resolved against the
// base path.
bool is_absolute_pathname(std::string_view path) {
  return path.starts_with("/") || path.starts_with("\\/") || path.starts_with("{/");
}

// Fills in from the base URL what the constructor string leaves out, as the standard's
// URLPatternInit processing does for patterns.
Init resolve_against_base(const Init &init, std::optional<std::string_view> base_text) {
  // Components are taken from the base only up to the first one the constructor string gives,
  // following URL order from protocol to hash.
  Init result;
  std::optional<Url> base;
  if (base_text) {
    base = Url::parse(*base_text);
    if (!base)
      invalid("base URL \"" + std::string(*base_text) + "\" does not parse");
    const auto given = [&](std::initializer_list<UrlPattern::Component> components) {
      for (auto c : components) {
        if (init[c])
          return true;
      }
      return false;
    };
    using C = UrlPattern::Component;
    if (!init[C::Protocol])
      result[C::Protocol] = escape_pattern_string(base->scheme());
    // Host and port come from the base only when none of protocol, host name or port is given.
    if (!given({C::Protocol, C::Hostname, C::Port})) {
      result[C::Hostname] = escape_pattern_string(base->host().value_or(""));
      result[C::Port] = base->port() ? std::to_string(*base->port()) : "";
    }
    if (!given({C::Protocol, C::Hostname, C::Port, C::Pathname}))
      result[C::Pathname] = escape_pattern_string(base->pathname());
    if (!given({C::Protocol, C::Hostname, C::Port, C::Pathname, C::Search}))
      result[C::Search] = escape_pattern_string(base->query().value_or(""));
    if (!given({C::Protocol, C::Hostname, C::Port, C::Pathname, C::Search, C::Hash}))
      result[C::Hash] = escape_pattern_string(base->fragment().value_or(""));
  }
  for (std::size_t c = 0; c < kComponents; ++c) {
    if (init[c])
      result[c] = init[c];
  }
  using C = UrlPattern::Component;
  // A trailing ':' on a given scheme is removed.
  if (init[C::Protocol] && init[C::Protocol]->ends_with(':'))
    result[C::Protocol]->pop_back();
  // A relative pathname replaces the base path after its last '/': "b" with base path "/x/y" gives
  // "/x/b".
  if (init[C::Pathname] && base && !base->has_opaque_path() &&
      !is_absolute_pathname(*init[C::Pathname])) {
    const std::string base_path = escape_pattern_string(base->pathname());
    const std::size_t slash = base_path.rfind('/');
    if (slash != std::string::npos)
      result[C::Pathname] = base_path.substr(0, slash + 1) + *init[C::Pathname];
  }
  // A leading '?' of search and '#' of hash are separators, not content.
  if (init[C::Search] && init[C::Search]->starts_with('?'))
    result[C::Search]->erase(0, 1);
  if (init[C::Hash] && init[C::Hash]->starts_with('#'))
    result[C::Hash]->erase(0, 1);
  return result;
}

// Selects the IPv6 canonicaliser when the host starts with '[', possibly escaped or inside a
// group.
bool hostname_is_ipv6(std::string_view hostname) {
  if (hostname.size() < 2)
    return false;
  return hostname.front() == '[' || hostname.starts_with("{[") || hostname.starts_with("\\[");
}

} // namespace

// Runs the stages in order: UTF-8 check, splitting, base resolution, filling each still-missing
// component with "*", then compiling components; protocol goes first since later components depend
// on its matcher.
Result<UrlPattern> UrlPattern::compile(std::string_view input,
                                       std::optional<std::string_view> base_url) {
  const std::string context = " (in the URL pattern \"" + std::string(input) + "\")";
  try {
    if (!is_valid_utf8(input))
      invalid("the text is not UTF-8");
    const Init init = ConstructorParser(input).parse();
    // Without a base URL nothing could supply the scheme.
    if (!base_url && !init[Protocol])
      invalid("a pattern without a base URL must name its scheme");
    Init full = resolve_against_base(init, base_url);
    for (auto &value : full) {
      if (!value)
        value = "*";
    }

    UrlPattern pattern;
    pattern.m_source = std::string(input);
    auto store = [&](Component which, CompiledComponent compiled) {
      pattern.m_pattern_strings[which] = std::move(compiled.pattern_string);
      pattern.m_matchers[which] = std::move(compiled.matcher);
    };
    // Speciality comes from the compiled matcher, so a protocol pattern is special when it accepts
    // any special scheme name.
    store(Protocol, compile_protocol(*full[Protocol]));
    const bool special = matches_special_scheme(*pattern.m_matchers[Protocol]);
    store(Username, compile_component(*full[Username], Username, "", canonicalize_userinfo,
                                      Wildcards::WholeOnly));
    store(Password, compile_component(*full[Password], Password, "", canonicalize_userinfo,
                                      Wildcards::WholeOnly));
    store(Hostname, compile_component(*full[Hostname], Hostname, "",
                                      hostname_is_ipv6(*full[Hostname])
                                          ? Canonicalize(canonicalize_ipv6_hostname)
                                          : Canonicalize(canonicalize_hostname),
                                      Wildcards::None));
    // A URL never names its scheme's default port, so the pattern drops it too; only its own
    // scheme's: 443 stays in an http pattern.
    const std::string default_port(default_port_of(*pattern.m_matchers[Protocol]));
    auto port_without_default = [&default_port](const std::string &raw) {
      std::string port = canonicalize_port(raw);
      return port == default_port ? std::string() : port;
    };
    store(Port, compile_component(*full[Port], Port, "", port_without_default, Wildcards::None));
    // Special schemes use '/' as prefix code point and URL path rules; others get opaque-path
    // encoding with no prefix.
    store(Pathname, special ? compile_component(*full[Pathname], Pathname, "/",
                                                canonicalize_pathname, Wildcards::Anywhere)
                            : compile_component(*full[Pathname], Pathname, "",
                                                canonicalize_opaque_pathname, Wildcards::Anywhere));
    store(Search,
          compile_component(*full[Search], Search, "", canonicalize_search, Wildcards::WholeOnly));
    store(Hash, compile_component(*full[Hash], Hash, "", canonicalize_hash, Wildcards::WholeOnly));
    return pattern;
  } catch (const PatternError &error) {
    // Every refusal thrown during compilation ends here as an error result with the pattern text
    // appended.
    const std::string lead =
        error.unsupported ? std::string(kUrlPatternUnsupported) : "invalid URL pattern: ";
    return make_error(lead + error.detail + context);
  }
}

// A URL matches only when all eight component matchers accept the corresponding URL parts.
bool UrlPattern::matches(const Url &url) const {
  // Absent port, query, fragment and host are compared as empty strings.
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  const std::string_view components[kComponentCount] = {
      url.scheme(), url.username(), url.password(),           url.host().value_or(""),
      port,         url.pathname(), url.query().value_or(""), url.fragment().value_or(""),
  };
  for (std::size_t i = 0; i < kComponentCount; ++i) {
    if (!m_matchers[i]->matches(components[i]))
      return false;
  }
  return true;
}

} // namespace brindlemar
