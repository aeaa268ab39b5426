#include "platform/url.h"

// Placeholder until the parser lands.
namespace brindlemar {
std::optional<Url> Url::parse(std::string_view, const Url *) { return std::nullopt; }
std::string_view Url::scheme() const { return std::string_view(m_href).substr(0, m_scheme_end); }
std::string_view Url::username() const { return {}; }
std::string_view Url::password() const { return {}; }
std::optional<std::string_view> Url::host() const { return std::nullopt; }
std::optional<std::uint16_t> Url::port() const { return m_port; }
std::string_view Url::pathname() const { return {}; }
std::optional<std::string_view> Url::query() const { return std::nullopt; }
std::optional<std::string_view> Url::fragment() const { return std::nullopt; }
bool Url::is_special() const { return false; }
} // namespace brindlemar
