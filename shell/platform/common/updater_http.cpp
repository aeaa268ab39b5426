// The updater's HTTP client: libcurl over the system's OpenSSL, certificates always verified.

#include <exception>
#include <memory>

#include <curl/curl.h>

#include "platform/common/updater_internal.h"
#include "platform/env.h"

namespace brindlemar::updater_internal {

namespace {

constexpr const char *kUserAgent = "brindlemar-updater/1.0.0";
constexpr long kConnectTimeoutSeconds = 30;
// A manifest is small; a whole check request gets this long.
constexpr long kRequestTimeoutSeconds = 120;
// Downloads may be large and slow, so they only end when they stall: less than one byte a
// second for this long.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;
// Larger pieces than curl's default keep the per-piece work small on fast links.
constexpr long kReceiveBufferBytes = 256 * 1024;
// The standard OpenSSL variable naming a CA bundle to trust instead of the system's.
constexpr const char *kCaBundleVariable = "SSL_CERT_FILE";

struct CurlDeleter {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

[[nodiscard]] bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Transfer {
  CURL *curl = nullptr;
  const std::function<bool(const HttpHead &)> *on_head = nullptr;
  const PieceAction *on_piece = nullptr;
  std::optional<HttpHead> head;
  bool stopped = false; // on_head asked to stop
  std::optional<std::string> callback_error;
};

HttpHead read_head(CURL *curl) {
  HttpHead head;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  return head;
}

// Returns false when the transfer should stop.
bool deliver_head(Transfer &t) {
  if (t.head)
    return true;
  t.head = read_head(t.curl);
  if (!(*t.on_head)(*t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

std::size_t on_write(char *data, std::size_t size, std::size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  const std::size_t bytes = size * count;
  // Nothing may unwind through libcurl: a failing action ends the transfer instead.
  try {
    if (!deliver_head(t))
      return 0;
    if (auto taken = (*t.on_piece)(std::string_view(data, bytes)); !taken) {
      t.callback_error = taken.error_text();
      return 0;
    }
  } catch (const std::exception &e) {
    t.callback_error = e.what();
    return 0;
  } catch (...) {
    t.callback_error = "the download's receiver failed";
    return 0;
  }
  return bytes;
}

template <class T> [[nodiscard]] bool set(CURL *curl, CURLoption option, T value) {
  return curl_easy_setopt(curl, option, value) == CURLE_OK;
}

} // namespace

Result<HttpHead> http_get(const HttpGet &request,
                          const std::function<bool(const HttpHead &)> &on_head,
                          const PieceAction &on_piece) {
  if (!curl_ready())
    return make_error("the HTTP client could not be initialised");
  CurlHandle curl(curl_easy_init());
  if (!curl)
    return make_error("the HTTP client could not be initialised");

  const std::string accept = "Accept: " + request.accept;
  HeaderList headers(curl_slist_append(nullptr, accept.c_str()));
  if (!headers)
    return make_error("the HTTP client could not be initialised");

  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer{curl.get(), &on_head, &on_piece, std::nullopt, false, std::nullopt};
  CURL *c = curl.get();
  bool ok = set(c, CURLOPT_URL, request.url.c_str()) && set(c, CURLOPT_HTTPGET, 1L) &&
            set(c, CURLOPT_HTTPHEADER, headers.get()) && set(c, CURLOPT_USERAGENT, kUserAgent) &&
            set(c, CURLOPT_ERRORBUFFER, error_buffer) && set(c, CURLOPT_NOSIGNAL, 1L) &&
            set(c, CURLOPT_PROTOCOLS_STR, "https,http") &&
            set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https,http") &&
            set(c, CURLOPT_FOLLOWLOCATION, 1L) && set(c, CURLOPT_MAXREDIRS, kMaxRedirects) &&
            set(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) &&
            set(c, CURLOPT_LOW_SPEED_LIMIT, 1L) && set(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds) &&
            set(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) &&
            set(c, CURLOPT_WRITEFUNCTION, &on_write) && set(c, CURLOPT_WRITEDATA, &transfer);
  if (ok && request.time_limited)
    ok = set(c, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  // Verification stays on (the library's default); only the set of trusted roots can change.
  if (auto bundle = env_text(kCaBundleVariable); ok && bundle && !bundle->empty())
    ok = set(c, CURLOPT_CAINFO, bundle->c_str());
  if (!ok)
    return make_error("the HTTP client rejected its settings");

  const CURLcode code = curl_easy_perform(c);
  if (transfer.callback_error)
    return make_error(*transfer.callback_error);
  if (transfer.stopped)
    return *transfer.head;
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return make_error("the request to " + request.url + " failed: " + detail);
  }
  if (!transfer.head) { // an empty body: nothing was written
    transfer.head = read_head(c);
    on_head(*transfer.head);
  }
  return *transfer.head;
}

std::string status_text(long status) {
  struct Reason {
    long status;
    const char *phrase;
  };
  // The registered reason phrases.
  static constexpr Reason kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string text = std::to_string(status);
  for (const auto &reason : kReasons)
    if (reason.status == status)
      return text + " " + reason.phrase;
  return text;
}

} // namespace brindlemar::updater_internal
