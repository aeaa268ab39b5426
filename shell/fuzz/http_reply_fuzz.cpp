// The backend's HTTP/1.0 reply: status line split at Unicode white space, body after the first
// empty line. For a head of ASCII only, the status is checked against a plain reading: the
// second piece between ASCII white space, an optional '+' and decimal digits up to 65535.

#include <string>

#include "fuzz/fuzz_support.h"
#include "src/main/local_http.h"

using namespace brindlemar;

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The status a head of ASCII text gives, read the plain way; -1 for none.
long plain_status(std::string_view head) {
  std::size_t at = 0;
  std::string_view pieces[2];
  for (auto &piece : pieces) {
    while (at < head.size() && is_ascii_space(head[at]))
      ++at;
    const std::size_t start = at;
    while (at < head.size() && !is_ascii_space(head[at]))
      ++at;
    piece = head.substr(start, at - start);
  }
  std::string_view digits = pieces[1];
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (digits.empty())
    return -1;
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return -1;
    value = value * 10 + (c - '0');
    if (value > 65535)
      return -1;
  }
  return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto reply = parse_http_reply(text);
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    fuzz::require(!reply, "a reply without an empty line was read");
    return 0;
  }
  const std::string_view head = text.substr(0, head_end);
  bool ascii = true;
  for (char c : head)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    const long expected = plain_status(head);
    fuzz::require(reply.has_value() == (expected >= 0), "the status is read otherwise",
                  std::string(head));
    if (reply)
      fuzz::require(reply->status == expected, "the status is read otherwise", std::string(head));
  }
  if (reply)
    fuzz::require(reply->body == text.substr(head_end + 4),
                  "the body is not everything after the first empty line");
  return 0;
}
