#pragma once

// What the fuzz targets share: how an input is cut into parts, and how a wrong result ends the
// run so that libFuzzer keeps the input that showed it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brindlemar::fuzz {

inline std::string_view as_text(const std::uint8_t *data, std::size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

// The input before the first 0xFF byte, and what follows it, if any. 0xFF is never part of
// UTF-8, so the first part can still be any text the parser reads.
inline std::pair<std::string_view, std::optional<std::string_view>>
split_at_ff(std::string_view input) {
  const auto at = input.find('\xff');
  if (at == std::string_view::npos)
    return {input, std::nullopt};
  return {input.substr(0, at), input.substr(at + 1)};
}

// A wrong result: says which, shows the offending text, and aborts.
inline void require(bool holds, const char *what, std::string_view detail = {}) {
  if (holds)
    return;
  std::fprintf(stderr, "wrong result: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// How deep arrays and objects nest in `document` (a scalar is 0), walked without recursion.
inline std::size_t depth_of(const nlohmann::json &document) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json *, std::size_t>> pending{{&document, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured())
      continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto &item : *value)
      pending.push_back({&item, depth + 1});
  }
  return deepest;
}

} // namespace brindlemar::fuzz
