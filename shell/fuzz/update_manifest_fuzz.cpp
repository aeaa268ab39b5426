// The update manifest as an endpoint returns it: JSON within the bounds for outside text, read
// as a release, its installer chosen for two platforms, its notes trimmed and cut as the offer
// shows them.

#include "fuzz/fuzz_support.h"
#include "platform/bounded_json.h"
#include "platform/common/updater_internal.h"
#include "platform/env.h"
#include "platform/unicode.h"
#include "src/update/truncate.h"

using namespace brindlemar;
using namespace brindlemar::updater_internal;

namespace {

// The bounded reader accepts exactly the JSON texts within its bounds. (The plain reader takes
// a NUL for the end of the text.)
void check_bounds(std::string_view text, const Result<nlohmann::json> &bounded) {
  const JsonBounds bounds;
  const auto plain = nlohmann::json::parse(text, nullptr, false);
  const bool within = !plain.is_discarded() && text.find('\0') == std::string_view::npos &&
                      text.size() <= bounds.max_bytes && fuzz::depth_of(plain) <= bounds.max_depth;
  fuzz::require(bounded.ok() == within,
                bounded ? "JSON past the bounds was read" : "JSON within the bounds was refused");
  if (bounded)
    fuzz::require(*bounded == plain, "the bounded reader read another document");
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count)
    at += decode_utf8_at(text, at)->length;
  return count;
}

void check_notes(std::string_view notes) {
  const std::string_view trimmed = trim_unicode_white_space(notes);
  const std::string cut = truncate_chars(trimmed, 600);
  fuzz::require(is_valid_utf8(cut), "the cut notes are not UTF-8", cut);
  fuzz::require(char_count(cut) <= 603, "the cut notes are longer than 600 characters and \"...\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto manifest = parse_bounded_json(text);
  check_bounds(text, manifest);
  if (!manifest)
    return 0;
  const auto release = parse_release(*manifest);
  if (!release)
    return 0;
  (void)release->version.to_string();
  (void)select_installer(*release, {"linux", "x86_64", std::nullopt});
  (void)select_installer(*release, {"windows", "x86_64", "nsis"});
  if (release->notes)
    check_notes(*release->notes);
  return 0;
}
