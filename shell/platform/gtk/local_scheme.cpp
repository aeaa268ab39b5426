/*
 * Answers WebKit's requests for the local asset scheme from the app context's page source. serve
 * maps the request path to an asset path and looks up its body, and respond wraps that body in a
 * scheme response with a status, a content type and, if there is a policy, a
 * Content-Security-Policy header. register_local_asset_scheme installs serve on the default web
 * context with the context as its data, so the context has to stay alive as long as requests can
 * come in.
 */
#include "platform/gtk/local_scheme.h"

#include <string>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/local_assets.h"
#include "platform/permission_authority.h"

namespace brindlemar {

namespace {

constexpr const char *kNotFound = "Not Found";

// Any status other than OK gets the reason phrase Not Found; an empty `csp` sends no policy header
// at all.
void respond(WebKitURISchemeRequest *request, const std::string &body, guint status,
             std::string_view content_type, const std::string &csp) {
  GBytes *bytes = g_bytes_new(body.data(), body.size());
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status,
                                        status == SOUP_STATUS_OK ? "OK" : kNotFound);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  if (!csp.empty()) {
    // The response takes the headers over.
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest *request, gpointer data) noexcept {
  const auto &context = *static_cast<const AppContext *>(data);
  const char *raw_path = webkit_uri_scheme_request_get_path(request);
  // A request with no path is looked up as if its path were empty.
  const std::string path = asset_path_for_request(raw_path ? raw_path : "");
  std::optional<std::string> body;
  if (context.page_source)
    body = context.page_source->get(path);
  // A missing page source and a missing asset both get a 404 with a plain-text body.
  if (!body) {
    respond(request, kNotFound, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", {});
    return;
  }
  const auto &security = context.config.security;
  std::string csp = security.csp;
  // Script hashes are added only when a policy is set and rewriting is not turned off.
  if (!csp.empty() && !security.disable_csp_rewriting)
    csp = csp_with_script_hashes(csp, context.page_source->script_hashes(path));
  respond(request, *body, SOUP_STATUS_OK, asset_content_type(path), csp);
}

} // namespace

void register_local_asset_scheme(const AppContext &context) {
  WebKitWebContext *web = webkit_web_context_get_default();
  const std::string scheme(kLocalAssetScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), &serve,
                                         const_cast<AppContext *>(&context), nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace brindlemar
