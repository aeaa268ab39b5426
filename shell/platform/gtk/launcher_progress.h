#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"

namespace brindlemar {

// The task-bar progress of this program's launcher entry, sent as the desktop's launcher-entry
// signal on the session bus. Without a session bus it does nothing. Loop thread only.
class LauncherProgress {
public:
  static constexpr const char *kObjectPath = "/com/brindlemar/overlay/LauncherEntry";

  // `app_uri` names the entry: "application://" and the desktop file's name.
  explicit LauncherProgress(std::string app_uri);
  ~LauncherProgress();
  LauncherProgress(const LauncherProgress &) = delete;
  LauncherProgress &operator=(const LauncherProgress &) = delete;

  // Returns at once: the signal is queued on the bus connection, never awaited. States set
  // while the connection is being made are sent, in order, once it is up.
  void set(ProgressStatus status, std::optional<std::uint64_t> percent);

private:
  struct Impl;
  std::shared_ptr<Impl> m_impl; // shared with the pending bus connection's callback
};

} // namespace brindlemar
