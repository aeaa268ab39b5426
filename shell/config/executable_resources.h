#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace brindlemar {

// What the Windows executable carries as resources; the Windows build writes its resource
// script from this, so names and numbers stay in one place.
struct VersionBlock {
  std::array<std::uint16_t, 4> file_version;
  std::array<std::uint16_t, 4> product_version;
  std::uint32_t flag_mask;
  std::uint32_t flags;
  std::uint32_t os;
  std::uint32_t file_type;
  std::uint32_t file_subtype;
  std::string_view string_table; // language and code page, as the table's key
  std::array<std::uint16_t, 2> translation;
  std::array<std::pair<std::string_view, std::string_view>, 5> strings;
};

struct IconGroupEntry {
  int resource_id;
  int size;             // pixels; the 256 entry is recorded as 0 × 0 in the group
  std::string_view png; // file under shell/icons/
};

inline constexpr int kIconGroupId = 32512;
inline constexpr int kResourceLanguage = 1033;

const VersionBlock &version_block();
const std::array<IconGroupEntry, 6> &icon_group();

// The application manifest's one dependency.
std::string_view common_controls_manifest();

} // namespace brindlemar
