/*
 * Builds the dialogs for the self-update. show_update_offer blocks until the three-button offer is
 * answered. report_update_failure logs the failure, clears the overlay's progress and emits a
 * "failed" event; unless silent, it then shows a dialog without waiting, and that dialog's answer
 * goes to open_downloads_page.
 */
#include "src/update/update_dialogs.h"

#include "config/build_settings.h"
#include "platform/opener.h"
#include "src/main/edition.h"
#include "src/main/shell_log.h"
#include "src/update/update_events.h"

namespace brindlemar {

std::string own_display_name(const AppHandle &app) {
  // The name comes from the edition expected for the configured identifier, not from the package
  // name.
  return product_display_name(expected_edition(app.config().identifier));
}

Result<DialogAnswer> show_update_offer(AppHandle app, std::string title, std::string message) {
  return app.dialog()
      .message(std::move(message))
      .title(std::move(title))
      .buttons(
          MessageButtons::yes_no_cancel_custom(kUpdateNowLabel, kAlwaysUpdateLabel, kNotNowLabel))
      .blocking_show();
}

void report_update_failure(const AppHandle &app, const AvailableUpdate &update,
                           const std::string &error_text, bool silent) {
  append_shell_log(app, "update " + update.version + ": " + error_text);
  set_overlay_progress(app, ProgressStatus::None, std::nullopt);
  emit_update_event(app, "failed", update.version, error_text);
  // update_task passes its `automatic` flag here, so failures of automatic updates end after the
  // log, progress and event, with no dialog.
  if (silent)
    return;
  const std::string name = own_display_name(app);
  const std::string message =
      name + " couldn't update to " + update.version + ": " + error_text +
      ".\n\nNothing has changed: you are still on " + update.current_version +
      ". You can install the new version yourself from " + build_settings::kDownloadsHost + ".";
  app.dialog()
      .message(message)
      .title(name + " update didn't install")
      .buttons(MessageButtons::ok_cancel_custom("Open downloads page", "Close"))
      .show([app](bool chosen_ok) { open_downloads_page(app, chosen_ok); });
}

void open_downloads_page(const AppHandle &app, bool chosen_ok) {
  // Both "Close" and a dismissed dialog arrive as false, and then nothing opens.
  if (!chosen_ok)
    return;
  // The shell's own call: the page's open-URL scope does not bind it.
  (void)app.opener().open_url(std::string("https://") + build_settings::kDownloadsHost + "/");
}

} // namespace brindlemar
