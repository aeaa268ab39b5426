#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlemar {

// At most `max_chars` Unicode scalar values of `text`; a cut text loses its trailing White_Space
// and ends in `ellipsis`.
std::string truncate_chars(std::string_view text, std::uint64_t max_chars,
                           std::string_view ellipsis = "...");

} // namespace brindlemar
