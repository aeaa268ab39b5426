// The page bridge on the real GTK shell with the program's real application context (its
// permission authority and global page scripts), driven by the end-to-end tests. It opens the
// window "overlay" on a page and then takes lines on standard input:
//
//   emit EVENT PAYLOAD_JSON   sends a page event from native code, as the update task does
//
// and prints what happens on standard output ("window ready", "emitted EVENT", "exit CODE").
//
//   brindlemar_bridge_probe URL
//   brindlemar_bridge_probe --local PAGE_FILE SCRIPT_HASH
//
// With --local the embedded pages are replaced by PAGE_FILE as "/index.html", with one script
// hash, and the window opens on the shell's own scheme.
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/app_context_builder.h"
#include "platform/app.h"
#include "platform/console.h"
#include "platform/dialog.h"
#include "platform/opener.h"
#include "platform/permission_authority.h"
#include "platform/shell.h"
#include "platform/url.h"
#include "src/main/setup.h"

namespace brindlemar {
namespace {

void say(const std::string &line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

// One page from a file, with the hash its inline script is allowed by.
class FilePage final : public AssetSource {
public:
  FilePage(std::string html, std::string hash) : m_html(std::move(html)), m_hash(std::move(hash)) {}
  std::optional<std::string> get(std::string_view path) const override {
    if (path == "/index.html")
      return m_html;
    return std::nullopt;
  }
  std::vector<std::string> list() const override { return {"/index.html"}; }
  std::vector<std::string> script_hashes(std::string_view path) const override {
    if (path == "/index.html")
      return {m_hash};
    return {};
  }

private:
  std::string m_html;
  std::string m_hash;
};

Result<WindowRef> build_overlay_window(const AppHandle &app, const std::string &address) {
  auto url = Url::parse(address);
  if (!url)
    return make_error("the URL does not parse: " + address);
  return overlay_window(app, *url).build();
}

void read_commands(AppHandle app) {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string verb, event, payload;
    words >> verb >> event;
    std::getline(words >> std::ws, payload);
    if (verb != "emit")
      continue;
    auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) {
      say("bad payload " + payload);
      continue;
    }
    app.emit(event, value);
    say("emitted " + event);
  }
}

} // namespace
} // namespace brindlemar

int main(int argc, char **argv) {
  using namespace brindlemar;
  set_process_args(argc, argv);
  std::string address;
  auto shell = make_desktop_shell();
  auto built = build_app_context(embedded_page_assets(), *shell);
  if (!built) {
    std::cerr << "probe: " << built.error_text() << "\n";
    return kFatalExitCode;
  }
  AppContext context = std::move(built.value());
  if (argc == 4 && std::string(argv[1]) == "--local") {
    std::ifstream file(argv[2], std::ios::binary);
    std::ostringstream html;
    html << file.rdbuf();
    context.page_source = std::make_unique<FilePage>(html.str(), argv[3]);
    address = std::string(kLocalAssetScheme) + "://localhost/";
  } else if (argc == 2) {
    address = argv[1];
  } else {
    std::cerr << "usage: brindlemar_bridge_probe URL | --local PAGE_FILE SCRIPT_HASH\n";
    return 2;
  }

  AppBuilder builder;
  builder.plugin(DialogComponent::plugin())
      .plugin(OpenerComponent::plugin(/*open_links_on_click=*/true))
      .setup([address](const AppHandle &app) -> Result<void> {
        auto window = build_overlay_window(app, address);
        if (!window)
          return window.error();
        say("window ready");
        std::thread(read_commands, app).detach();
        return {};
      });
  auto ran = std::move(builder).run(std::move(context), std::move(shell));
  if (!ran) {
    std::cerr << "probe: " << ran.error_text() << "\n";
    return kFatalExitCode;
  }
  say("exit " + std::to_string(ran.value()));
  return ran.value();
}
