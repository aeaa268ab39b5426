// The backend's HTTP/1.0 reply: status line split at Unicode white space, body after the first
// empty line.

#include "fuzz/fuzz_support.h"
#include "src/main/local_http.h"

using namespace brindlemar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto reply = parse_http_reply(text);
  if (!reply)
    return 0;
  const auto head_end = text.find("\r\n\r\n");
  fuzz::require(head_end != std::string_view::npos, "a reply without an empty line was read");
  fuzz::require(reply->body == text.substr(head_end + 4),
                "the body is not everything after the first empty line");
  return 0;
}
