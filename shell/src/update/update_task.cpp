/*
 * Runs the shell's one-shot self-update. An optional channel variable repoints the updater at
 * staging endpoints, then one check runs. The backend's auto_update setting decides between
 * installing at once and asking the user. The update then downloads with task-bar progress,
 * installs, stops the backend and restarts. The helpers in the anonymous namespace run blocking
 * work on the blocking pool and turn a thrown job into "off" or "not now". Each step is logged
 * and, from downloading on, emitted to the page.
 */
#include "src/update/update_task.h"

#include <chrono>
#include <memory>

#include "platform/app_context.h"
#include "platform/env.h"
#include "platform/unicode.h"
#include "platform/updater.h"
#include "src/main/local_http.h"
#include "src/main/shell_log.h"
#include "src/main/sidecar.h"
#include "src/update/truncate.h"
#include "src/update/update_dialogs.h"
#include "src/update/update_events.h"

namespace brindlemar {

namespace {

constexpr const char *kChannelVariable = "BRINDLEMAR_UPDATE_CHANNEL";
constexpr std::string_view kStagingChannel = "staging";
constexpr std::string_view kUpdatesSegment = "/updates/";
constexpr std::string_view kStagingSegment = "/updates-staging/";
// Passed to fetch_settings with the pause: 180 attempts at 500 ms span 90 s.
constexpr std::uint32_t kSettingsAttempts = 180;
constexpr auto kSettingsPause = std::chrono::milliseconds(500);
// Release notes in the offer are cut to this many code points, plus "...".
constexpr std::uint64_t kNotesMaxChars = 600;

// Reads the string items of plugins.updater.endpoints from the app config. A missing plugin, a
// non-object plugin or a missing or non-array list gives an empty vector, and non-string items are
// skipped.
std::vector<std::string> configured_endpoint_texts(const AppHandle &app) {
  std::vector<std::string> texts;
  const auto &plugins = app.config().plugins;
  const auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->second.is_object())
    return texts;
  const auto endpoints = updater->second.find("endpoints");
  if (endpoints == updater->second.end() || !endpoints->is_array())
    return texts;
  for (const auto &item : *endpoints) {
    if (item.is_string())
      texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Points the builder at the channel's endpoints; false when the channel cannot be used.
bool apply_channel(const AppHandle &app, UpdaterBuilder &builder, const std::string &channel) {
  // An empty configured list or a channel other than "staging" gives nothing here, so update_task
  // stops instead of checking the default endpoints.
  auto texts = staging_endpoints(configured_endpoint_texts(app), channel);
  if (!texts)
    return false;
  std::vector<Url> urls;
  for (const auto &text : *texts) {
    auto url = Url::parse(text);
    // One unparsable URL rejects the whole channel, not just that endpoint.
    if (!url)
      return false;
    urls.push_back(*url);
  }
  return builder.endpoints(std::move(urls)).ok();
}

bool read_auto_update(const AppHandle &app) {
  try {
    // Blocks this task until the settings job ends; an exception from the job or from get() lands
    // in the catch below.
    auto job = app.spawn_blocking(fetch_settings_for_update);
    return auto_update_enabled(job.get());
  } catch (...) {
    return false; // a failed job counts as off
  }
}

// The offer dialog blocks, so it runs on the blocking pool. Any exception counts as NotNow, so a
// failed dialog never leads to an install.
UpdateOfferAnswer ask_user(const AppHandle &app, const AvailableUpdate &update) {
  const UpdateOffer offer =
      update_offer(own_display_name(app), update.version, update.current_version, update.body);
  try {
    auto job = app.spawn_blocking(
        [app, offer] { return show_update_offer(app, offer.title, offer.message); });
    return offer_answer(job.get());
  } catch (...) {
    return UpdateOfferAnswer::NotNow;
  }
}

} // namespace

// Only the first "/updates/" is replaced: "/a/updates/x.json" becomes "/a/updates-staging/x.json".
std::optional<std::string> rewrite_endpoint_for_staging(std::string_view endpoint) {
  const auto at = endpoint.find(kUpdatesSegment);
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string rewritten(endpoint.substr(0, at));
  rewritten += kStagingSegment;
  rewritten += endpoint.substr(at + kUpdatesSegment.size());
  return rewritten;
}

std::optional<std::vector<std::string>> staging_endpoints(const std::vector<std::string> &endpoints,
                                                          std::string_view channel) {
  // Usable only for the exact channel "staging" with at least one endpoint.
  if (channel != kStagingChannel || endpoints.empty())
    return std::nullopt;
  std::vector<std::string> rewritten;
  for (const auto &endpoint : endpoints) {
    auto text = rewrite_endpoint_for_staging(endpoint);
    // One endpoint without the segment makes the whole list unusable.
    if (!text)
      return std::nullopt;
    rewritten.push_back(std::move(*text));
  }
  return rewritten;
}

std::string format_installed_line(std::string_view version) {
  return "update " + std::string(version) + ": installed, restarting";
}

std::optional<nlohmann::json> fetch_settings_for_update() {
  return fetch_settings(kSettingsAttempts, kSettingsPause);
}

bool auto_update_enabled(const std::optional<nlohmann::json> &settings) {
  if (!settings || !settings->is_object())
    return false;
  const auto value = settings->find("auto_update");
  return value != settings->end() && value->is_boolean() && value->get<bool>();
}

// A dialog error and the Ok and Cancel kinds all count as NotNow, so only a recognised choice
// installs.
UpdateOfferAnswer offer_answer(const Result<DialogAnswer> &answer) {
  if (!answer)
    return UpdateOfferAnswer::NotNow;
  switch (answer->kind) {
  // Yes and No follow the button order given to yes_no_cancel_custom in show_update_offer: Update
  // now, then Always update automatically.
  case DialogAnswer::Kind::Yes:
    return UpdateOfferAnswer::UpdateNow;
  case DialogAnswer::Kind::No:
    return UpdateOfferAnswer::AlwaysUpdate;
  // Custom answers are matched by label against the same constants the offer's buttons are built
  // from, so the two stay in step; an unknown label is NotNow.
  case DialogAnswer::Kind::Custom:
    if (answer->label == kUpdateNowLabel)
      return UpdateOfferAnswer::UpdateNow;
    if (answer->label == kAlwaysUpdateLabel)
      return UpdateOfferAnswer::AlwaysUpdate;
    return UpdateOfferAnswer::NotNow;
  case DialogAnswer::Kind::Ok:
  case DialogAnswer::Kind::Cancel:
    break;
  }
  return UpdateOfferAnswer::NotNow;
}

UpdateOffer update_offer(std::string_view display_name, std::string_view version,
                         std::string_view current_version,
                         const std::optional<std::string> &notes) {
  std::string whats_new;
  if (notes) {
    // Notes that are only white space add no section. Other notes are trimmed at both ends, then
    // cut to 600 code points.
    const std::string_view trimmed = trim_unicode_white_space(*notes);
    if (!trimmed.empty())
      whats_new = "\n\nWhat's new:\n" + truncate_chars(trimmed, kNotesMaxChars);
  }
  const std::string name(display_name);
  // With name "Brindlemar", version 2.1, current 2.0 and no notes, the message reads "Brindlemar
  // 2.1 is available. You have 2.0." followed by the closing sentence.
  return UpdateOffer{"Update " + name,
                     name + " " + std::string(version) + " is available. You have " +
                         std::string(current_version) + "." + whats_new + "\n\n" + name +
                         " will close, install the update and reopen by itself."};
}

// Bytes are always counted, even while the total is unknown. With a total of 1000, chunks of 5, 5
// and 3 bytes give 0, then 1, then nothing, because 13 bytes still round down to 1 %.
std::optional<std::uint64_t> DownloadProgress::add(std::uint64_t length,
                                                   std::optional<std::uint64_t> total) {
  m_downloaded += length;
  if (!total || *total == 0)
    return std::nullopt;
  // Capped at 100 for a download that grows past the announced total.
  std::uint64_t percent = m_downloaded * 100 / *total;
  if (percent > 100)
    percent = 100;
  // The first known percent, 0 included, is always sent, because `m_last_percent` starts empty.
  if (m_last_percent == percent)
    return std::nullopt;
  m_last_percent = percent;
  return percent;
}

void update_task(AppHandle app) {
  // Handed to the updater as its before-exit hook; stop_backend also runs directly before the
  // restart below.
  auto before_exit = std::make_shared<std::function<void()>>([app] { stop_backend(app); });
  UpdaterBuilder builder = app.updater().builder(app);
  builder.on_before_exit(before_exit);

  // An unset or empty BRINDLEMAR_UPDATE_CHANNEL keeps the configured endpoints. Any other value
  // must be usable, or no check happens at all.
  if (auto channel = env_text(kChannelVariable); channel && !channel->empty()) {
    if (!apply_channel(app, builder, *channel)) {
      append_shell_log(app,
                       "update channel " + *channel + " is not usable; not checking for updates");
      return;
    }
    append_shell_log(app, "update channel: " + *channel);
  }

  auto updater = builder.build();
  if (!updater) {
    append_shell_log(app, "updater unavailable: " + updater.error_text());
    return;
  }

  auto checked = updater->check();
  if (!checked) {
    append_shell_log(app, "update check failed: " + checked.error_text());
    return;
  }
  // A successful check that finds no update ends quietly, without a log line.
  if (!checked.value())
    return;
  const AvailableUpdate update = std::move(*checked.value());

  // Also decides whether failures show a dialog: automatic updates report them silently.
  const bool automatic = read_auto_update(app);
  if (!automatic) {
    switch (ask_user(app, update)) {
    case UpdateOfferAnswer::NotNow:
      append_shell_log(app, "update " + update.version + " offered; user chose not now");
      return;
    case UpdateOfferAnswer::AlwaysUpdate:
      // AlwaysUpdate saves the setting for later runs; a failed save is logged and this update
      // still installs.
      if (!post_setting("auto_update", true))
        append_shell_log(app, "could not save auto_update; installing this one anyway");
      break;
    case UpdateOfferAnswer::UpdateNow:
      break;
    }
  }

  const std::string version = update.version;
  const std::string reason = automatic ? "automatically" : "user chose to update";
  append_shell_log(app, "update " + version + ": downloading (" + reason + ")");
  emit_update_event(app, "downloading", version, std::nullopt);
  set_overlay_progress(app, ProgressStatus::Indeterminate, std::nullopt);

  DownloadProgress progress;
  // The progress lambda captures by reference, which holds because download returns its bytes
  // before this frame ends.
  auto bytes = updater->download(
      update,
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        // The bar stays indeterminate until a total is known, and then moves only when the whole
        // percent changes.
        if (auto percent = progress.add(length, total))
          set_overlay_progress(app, ProgressStatus::Normal, percent);
      },
      [] {});
  if (!bytes) {
    report_update_failure(app, update, "the download failed (" + bytes.error_text() + ")",
                          automatic);
    return;
  }

  emit_update_event(app, "installing", version, std::nullopt);
  set_overlay_progress(app, ProgressStatus::Indeterminate, std::nullopt);
  auto installed = updater->install(update, *bytes);
  if (!installed) {
    report_update_failure(app, update, "installing it failed (" + installed.error_text() + ")",
                          automatic);
    return;
  }
  // The backend is stopped before app.restart. In the desktop shell the restart ends the process,
  // so nothing after it runs there.
  append_shell_log(app, format_installed_line(version));
  stop_backend(app);
  app.restart();
}

} // namespace brindlemar
