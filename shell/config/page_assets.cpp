#include "config/page_assets.h"

namespace brindlemar {

// Stand-in until the generated assets land.
PageAssets embedded_page_assets() { return {}; }

namespace {
class EmbeddedAssets final : public AssetSource {
public:
  explicit EmbeddedAssets(PageAssets assets) : m_assets(assets) {}
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> list() const override { return {}; }
  std::vector<std::string> script_hashes(std::string_view) const override { return {}; }

private:
  PageAssets m_assets;
};
} // namespace

std::unique_ptr<AssetSource> make_page_source(PageAssets assets) {
  return std::make_unique<EmbeddedAssets>(assets);
}

} // namespace brindlemar
