#include "platform/gtk/launcher_progress.h"

#include <algorithm>
#include <deque>
#include <filesystem>

#include <gio/gio.h>

#include "platform/gtk/gobject_ptr.h"

namespace brindlemar {

namespace {

constexpr const char *kInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char *kSignal = "Update";
// A download sends at most about a hundred states; more than this while the bus connects
// would only be older ones.
constexpr std::size_t kMaxPending = 256;

struct LauncherState {
  double progress = 0;
  bool visible = false;
};

LauncherState state_for(ProgressStatus status, std::optional<std::uint64_t> percent) {
  if (status == ProgressStatus::None)
    return {};
  // The launcher entry knows no busy indicator: an indeterminate state shows an empty bar.
  const std::uint64_t shown = status == ProgressStatus::Indeterminate ? 0 : percent.value_or(0);
  return {static_cast<double>(std::min<std::uint64_t>(shown, 100)) / 100.0, true};
}

// A session bus is only used when one is there: asking GIO for it otherwise would start one.
bool session_bus_present() {
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address)
    return true;
  const char *runtime = g_getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

} // namespace

struct LauncherProgress::Impl {
  enum class Bus { NotAsked, Connecting, Connected, Unavailable };
  std::string app_uri;
  Bus bus_state = Bus::NotAsked;
  GObjectPtr<GDBusConnection> bus;
  std::deque<LauncherState> pending; // sent in order once connected

  void queue(const LauncherState &state) {
    if (pending.size() == kMaxPending)
      pending.pop_front();
    pending.push_back(state);
  }

  void send(const LauncherState &state) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(state.progress));
    g_variant_builder_add(&properties, "{sv}", "progress-visible",
                          g_variant_new_boolean(state.visible));
    // A lost signal only leaves the bar as it was; nothing to report.
    g_dbus_connection_emit_signal(bus.get(), nullptr, kObjectPath, kInterface, kSignal,
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
  }

  static void on_connected(GObject *, GAsyncResult *result, gpointer data) noexcept {
    std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl> *>(data));
    GDBusConnection *connection = g_bus_get_finish(result, nullptr);
    auto self = weak->lock();
    if (!self) {
      if (connection)
        g_object_unref(connection);
      return;
    }
    if (!connection) {
      self->bus_state = Bus::Unavailable;
      self->pending.clear();
      return;
    }
    self->bus = adopt(connection);
    self->bus_state = Bus::Connected;
    for (const auto &state : self->pending)
      self->send(state);
    self->pending.clear();
  }
};

LauncherProgress::LauncherProgress(std::string app_uri) : m_impl(std::make_shared<Impl>()) {
  m_impl->app_uri = std::move(app_uri);
}
LauncherProgress::~LauncherProgress() = default;

void LauncherProgress::set(ProgressStatus status, std::optional<std::uint64_t> percent) {
  auto &impl = *m_impl;
  const LauncherState state = state_for(status, percent);
  switch (impl.bus_state) {
  case Impl::Bus::Unavailable:
    return;
  case Impl::Bus::Connected:
    impl.send(state);
    return;
  case Impl::Bus::Connecting:
    impl.queue(state);
    return;
  case Impl::Bus::NotAsked:
    break;
  }
  if (!session_bus_present()) {
    impl.bus_state = Impl::Bus::Unavailable;
    return;
  }
  impl.bus_state = Impl::Bus::Connecting;
  impl.queue(state);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Impl::on_connected, new std::weak_ptr<Impl>(m_impl));
}

} // namespace brindlemar
