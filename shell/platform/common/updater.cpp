#include "platform/updater.h"

namespace brindlemar {

PluginSpec UpdaterComponent::plugin() {
  return {kName, typeid(UpdaterComponent),
          [](const AppHandle &app) -> Result<std::shared_ptr<void>> {
            const auto &plugins = app.config().plugins;
            auto it = plugins.find(kName);
            nlohmann::json settings = it == plugins.end() ? nlohmann::json::object() : it->second;
            return std::shared_ptr<void>(std::make_shared<UpdaterComponent>(app, settings));
          }};
}

} // namespace brindlemar
