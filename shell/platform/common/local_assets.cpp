/*
 * Serves bundled web assets. It maps a request path to an asset path, picks a content type from
 * the extension, and adds script hashes to a Content-Security-Policy. The policy is parsed into
 * directives, each a name and its sources, edited, and written back with single spaces and "; "
 * between directives.
 */
#include "platform/local_assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace brindlemar {

namespace {

// Keys are lower-case because asset_content_type lowers the extension before the lookup.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
}};

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Text made only of spaces yields an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos)
    return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  while (!(text = trim(text)).empty()) {
    const auto end = std::min(text.find_first_of(" \t\r\n\f"), text.size());
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// Splits on ';'. Each piece's first word is the name and the rest are its sources; pieces with no
// words, such as those from ";;", are dropped.
std::vector<Directive> parse_policy(std::string_view csp) {
  std::vector<Directive> directives;
  while (!csp.empty()) {
    const auto end = std::min(csp.find(';'), csp.size());
    std::vector<std::string> parts = words(csp.substr(0, end));
    if (!parts.empty()) {
      Directive directive{std::move(parts.front()), {}};
      directive.sources.assign(parts.begin() + 1, parts.end());
      directives.push_back(std::move(directive));
    }
    csp.remove_prefix(std::min(end + 1, csp.size()));
  }
  return directives;
}

std::string serialize(const std::vector<Directive> &directives) {
  std::string out;
  for (const Directive &directive : directives) {
    if (!out.empty())
      out += "; ";
    out += directive.name;
    for (const std::string &source : directive.sources)
      out += " " + source;
  }
  return out;
}

Directive *find(std::vector<Directive> &directives, std::string_view name) {
  // Directive names are ASCII and compared without regard to case.
  auto same = [name](const Directive &d) {
    return std::equal(d.name.begin(), d.name.end(), name.begin(), name.end(),
                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
  };
  auto it = std::find_if(directives.begin(), directives.end(), same);
  return it == directives.end() ? nullptr : &*it;
}

} // namespace

// The root, empty or "/", serves the index page; other paths pass through unchanged.
std::string asset_path_for_request(std::string_view request_path) {
  if (request_path.empty() || request_path == "/")
    return "/index.html";
  return std::string(request_path);
}

std::string_view asset_content_type(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The extension counts only when the last dot follows the last slash, so "/v1.2/file" has none.
  // Case is folded, so "/app/MAIN.JS" maps to text/javascript.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; });
  for (const auto &[known, type] : kContentTypes) {
    if (known == ext)
      return type;
  }
  return "application/octet-stream";
}

std::string csp_with_script_hashes(std::string_view csp, const std::vector<std::string> &hashes) {
  // With no hashes the policy text is returned as given, not rewritten.
  if (hashes.empty())
    return std::string(csp);
  std::vector<Directive> directives = parse_policy(csp);
  Directive *scripts = find(directives, "script-src");
  // Without script-src, default-src's sources are copied into a new script-src appended at the
  // end; with neither directive the text is returned unchanged.
  if (!scripts) {
    const Directive *fallback = find(directives, "default-src");
    if (!fallback)
      return std::string(csp);
    directives.push_back({"script-src", fallback->sources});
    scripts = &directives.back();
  }
  // 'none' stands alone; with a hash beside it the hash is the one source.
  if (scripts->sources == std::vector<std::string>{"'none'"})
    scripts->sources.clear();
  // A hash already listed is not added twice. Example: "default-src 'self'" with one hash H
  // becomes "default-src 'self'; script-src 'self' H".
  for (const std::string &hash : hashes) {
    if (std::find(scripts->sources.begin(), scripts->sources.end(), hash) == scripts->sources.end())
      scripts->sources.push_back(hash);
  }
  return serialize(directives);
}

} // namespace brindlemar
