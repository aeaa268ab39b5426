#pragma once

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/result.h"

namespace brindlemar {

// The updater component ("updater"), set up from the "updater" entry of the configuration's
// plugins.
class UpdaterComponent {
public:
  static constexpr const char *kName = "updater";
  static PluginSpec plugin();

  UpdaterComponent(AppHandle app, nlohmann::json settings)
      : m_app(app), m_settings(std::move(settings)) {}
  const nlohmann::json &settings() const { return m_settings; }

private:
  WeakAppHandle m_app; // the application owns its components
  nlohmann::json m_settings;
};

} // namespace brindlemar
