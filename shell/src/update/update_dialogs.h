#pragma once

#include <string>

#include "platform/app.h"
#include "platform/dialog.h"
#include "platform/updater.h"

namespace brindlemar {

inline constexpr const char *kUpdateNowLabel = "Update now";
inline constexpr const char *kAlwaysUpdateLabel = "Always update automatically";
inline constexpr const char *kNotNowLabel = "Not now";

// Shows the three-button offer and waits for the answer; runs on a blocking-pool thread.
Result<DialogAnswer> show_update_offer(AppHandle app, std::string title, std::string message);

// Logs the failure, clears the task-bar progress, tells the page, and unless `silent` shows the
// failure dialog without waiting for it.
void report_update_failure(const AppHandle &app, const AvailableUpdate &update,
                           const std::string &error_text, bool silent);

// The failure dialog's answer handler: opens the downloads page when its ok button was chosen.
void open_downloads_page(const AppHandle &app, bool chosen_ok);

// "Brindlemar Qel" for the qel identifier, else "Brindlemar".
std::string own_display_name(const AppHandle &app);

} // namespace brindlemar
