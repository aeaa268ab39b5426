/*
 * Reports update phases to the page as one JSON event and mirrors download progress onto the
 * overlay window's task-bar entry; update_task calls both at each phase change. The event name and
 * the overlay label come from shared constants.
 */
#include "src/update/update_events.h"

#include <nlohmann/json.hpp>

#include "config/embedded_config.h"

namespace brindlemar {

nlohmann::json update_event_payload(const std::string &phase, const std::string &version,
                                    const std::optional<std::string> &message) {
  // nlohmann's object keeps its members sorted by key: message, phase, version.
  nlohmann::json payload = nlohmann::json::object();
  payload["phase"] = phase;
  payload["version"] = version;
  // An absent message becomes JSON null, so every payload has all three keys.
  payload["message"] = message ? nlohmann::json(*message) : nlohmann::json(nullptr);
  return payload;
}

void emit_update_event(const AppHandle &app, const std::string &phase, const std::string &version,
                       const std::optional<std::string> &message) {
  app.emit(kUpdateEvent, update_event_payload(phase, version, message));
}

void set_overlay_progress(const AppHandle &app, ProgressStatus status,
                          std::optional<std::uint64_t> percent) {
  // When no window has the overlay label, the progress is dropped without an error.
  if (auto window = app.window(kOverlayWindowLabel))
    window->set_progress_bar(status, percent);
}

} // namespace brindlemar
