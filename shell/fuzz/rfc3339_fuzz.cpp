// RFC 3339 dates of the update manifest: an accepted date has every field in its range, and
// written out again in the full form it reads back the same.

#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "platform/common/updater_internal.h"

using namespace brindlemar;
using namespace brindlemar::updater_internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto date = parse_rfc3339(text);
  if (!date)
    return 0;
  const DateTime &t = *date;
  fuzz::require(t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                    t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
                    t.second >= 0 && t.second <= 60 && t.nanosecond < 1'000'000'000 &&
                    t.offset_minutes > -24 * 60 && t.offset_minutes < 24 * 60,
                "a field of an accepted date is out of range", text);

  const int offset = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  char written[64];
  std::snprintf(written, sizeof written, "%04d-%02d-%02dT%02d:%02d:%02d.%09u%c%02d:%02d", t.year,
                t.month, t.day, t.hour, t.minute, t.second, t.nanosecond,
                t.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  const auto again = parse_rfc3339(written);
  fuzz::require(again.ok() && *again == t, "a date written out reads back otherwise", written);
  return 0;
}
