#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/app.h"

namespace brindlemar {

inline constexpr const char *kUpdateEvent = "qz-app-update";

// The payload of the update event: members in the order message, phase, version.
nlohmann::json update_event_payload(const std::string &phase, const std::string &version,
                                    const std::optional<std::string> &message);

// Tells the page which phase an update is in; never fails visibly.
void emit_update_event(const AppHandle &app, const std::string &phase, const std::string &version,
                       const std::optional<std::string> &message);

// Sets the overlay window's task-bar progress; queued to the loop, never awaited; a no-op
// without the window.
void set_overlay_progress(const AppHandle &app, ProgressStatus status,
                          std::optional<std::uint64_t> percent);

} // namespace brindlemar
