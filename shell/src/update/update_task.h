#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/app.h"
#include "platform/dialog.h"

namespace brindlemar {

enum class UpdateOfferAnswer { UpdateNow, AlwaysUpdate, NotNow };

// The background self-update: runs once per process on the async run time.
void update_task(AppHandle app);

// The configured endpoints rewritten for the channel; nothing when the channel is not usable.
std::optional<std::vector<std::string>> staging_endpoints(const std::vector<std::string> &endpoints,
                                                          std::string_view channel);
// The first "/updates/" becomes "/updates-staging/"; nothing without one.
std::optional<std::string> rewrite_endpoint_for_staging(std::string_view endpoint);

std::string format_installed_line(std::string_view version);

// The backend settings read for the update: on the blocking pool.
std::optional<nlohmann::json> fetch_settings_for_update();

// True only for a settings object whose `auto_update` is JSON true.
bool auto_update_enabled(const std::optional<nlohmann::json> &settings);

UpdateOfferAnswer offer_answer(const Result<DialogAnswer> &answer);

// The offer's title and message.
struct UpdateOffer {
  std::string title;
  std::string message;
};
UpdateOffer update_offer(std::string_view display_name, std::string_view version,
                         std::string_view current_version, const std::optional<std::string> &notes);

// Whole-percent task-bar progress of a download: a percent to send, or nothing.
class DownloadProgress {
public:
  std::optional<std::uint64_t> add(std::uint64_t length, std::optional<std::uint64_t> total);

private:
  std::uint64_t m_downloaded = 0;
  std::optional<std::uint64_t> m_last_percent;
};

} // namespace brindlemar
