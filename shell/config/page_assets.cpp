#include "config/page_assets.h"

#include <algorithm>

#include "platform/compression.h"

namespace brindlemar {

namespace {

// Lookups match the path text exactly: the shell's asset origin has no index pages, no case
// folding and no other spellings of a path.
class EmbeddedAssets final : public AssetSource {
public:
  explicit EmbeddedAssets(PageAssets assets) : m_assets(assets) {}

  // The data is decompressed only when the shell asks for it.
  std::optional<std::string> get(std::string_view path) const override {
    const PageAssets::Page *page = find_page(path);
    if (!page)
      return std::nullopt;
    return brotli_decode(page->brotli);
  }

  std::vector<std::string> list() const override {
    std::vector<std::string> paths;
    for (const PageAssets::Page &page : m_assets.pages)
      paths.emplace_back(page.path);
    return paths;
  }

  std::vector<std::string> script_hashes(std::string_view path) const override {
    std::vector<std::string> hashes;
    if (!find_page(path))
      return hashes;
    for (const PageAssets::PageHashes &entry : m_assets.page_hashes) {
      if (entry.path == path)
        hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
    }
    hashes.insert(hashes.end(), m_assets.global_hashes.begin(), m_assets.global_hashes.end());
    return hashes;
  }

private:
  const PageAssets::Page *find_page(std::string_view path) const {
    auto it = std::find_if(m_assets.pages.begin(), m_assets.pages.end(),
                           [&](const PageAssets::Page &page) { return page.path == path; });
    return it == m_assets.pages.end() ? nullptr : &*it;
  }

  PageAssets m_assets;
};

} // namespace

std::unique_ptr<AssetSource> make_page_source(PageAssets assets) {
  return std::make_unique<EmbeddedAssets>(assets);
}

} // namespace brindlemar
