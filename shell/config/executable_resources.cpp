/*
 * Holds the Windows resource data as function-local constexpr statics returned by reference, so
 * callers share one object that lives for the whole program. Both version quadruples take major,
 * minor and patch from the product constants with 0 as the fourth field, and the string table
 * reuses the product name and version text.
 */
#include "config/executable_resources.h"

#include "config/embedded_config.h"

namespace brindlemar {

const VersionBlock &version_block() {
  static constexpr VersionBlock kBlock{
      .file_version = {product::kVersionMajor, product::kVersionMinor, product::kVersionPatch, 0},
      .product_version = {product::kVersionMajor, product::kVersionMinor, product::kVersionPatch,
                          0},
      .flag_mask = 0x3F,
      .flags = 0,
      .os = 0x40004,  // Windows NT, 32-bit interface
      .file_type = 1, // application
      .file_subtype = 0,
      .string_table = "000004b0",
      .translation = {0x0000, 0x04B0},
      .strings = {{{"CompanyName", "brindlemar"},
                   {"FileDescription", kProductName},
                   {"FileVersion", kVersionText},
                   {"ProductName", kProductName},
                   {"ProductVersion", kVersionText}}},
  };
  return kBlock;
}

// Resource ids run from 1 to 6 in ascending size, each naming its PNG.
const std::array<IconGroupEntry, 6> &icon_group() {
  static constexpr std::array<IconGroupEntry, 6> kGroup{{
      {1, 16, "16x16.png"},
      {2, 32, "32x32.png"},
      {3, 48, "48x48.png"},
      {4, 64, "64x64.png"},
      {5, 128, "128x128.png"},
      {6, 256, "256x256.png"},
  }};
  return kGroup;
}

// The raw literal has static storage, so the returned view never dangles.
std::string_view common_controls_manifest() {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
</assembly>
)";
}

} // namespace brindlemar
