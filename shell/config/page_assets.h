#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/app_context.h"

namespace brindlemar {

// The page assets compiled into the program: Brotli data and the CSP hashes of their inline
// scripts, all constant data generated at build time from the page template.
struct PageAssets {
  struct Page {
    std::string_view path;   // exact request path, e.g. "/index.html"
    std::string_view brotli; // compressed bytes
  };
  struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes; // "'sha256-…'" policy sources
  };
  std::span<const Page> pages;
  std::span<const std::string_view> global_hashes; // apply to every page
  std::span<const PageHashes> page_hashes;
};

// The record main hands to build_app_context (generated at build time).
PageAssets embedded_page_assets();

// The shell's view of the record: decoded bytes by exact path, the list, the hashes.
std::unique_ptr<AssetSource> make_page_source(PageAssets assets);

} // namespace brindlemar
