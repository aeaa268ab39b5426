// The updater's HTTP client: libcurl over the system's OpenSSL, certificates always verified.

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include <curl/curl.h>

#include "platform/common/updater_internal.h"

namespace brindlemar::updater_internal {

namespace {

constexpr const char *kUserAgent = "brindlemar-updater/1.0.0";
constexpr long kConnectTimeoutSeconds = 30;
// A manifest is small; a whole check request gets this long.
constexpr long kRequestTimeoutSeconds = 120;
constexpr long kMaxRedirects = 10;
// Larger pieces than curl's default keep the per-piece work small on fast links.
constexpr long kReceiveBufferBytes = 256 * 1024;
// Every request and every redirect: https only (a literal, so its text ends in a NUL).
constexpr const char *kProtocols = kSecureScheme.data();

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

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos)
    return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// What the headers of the reply being read say about its length. The library is told to
// ignore Content-Length, which it would refuse when it is not a number; the framing is done
// here instead.
struct Framing {
  std::optional<std::uint64_t> content_length;
  bool length_unusable = false; // not a number, or values that disagree
  bool transfer_encoded = false;

  std::optional<std::uint64_t> length() const {
    if (length_unusable || transfer_encoded)
      return std::nullopt;
    return content_length;
  }
};

// The codings a Transfer-Encoding or Content-Encoding value lists, as written, leaving out the
// ones that change nothing: "identity", and for a transfer "chunked", the framing the library
// undoes as it reads. Empty when none is left.
std::string codings_besides(std::string_view value, std::string_view framing) {
  std::string left;
  while (!value.empty()) {
    const std::size_t comma = std::min(value.find(','), value.size());
    const std::string_view item = value.substr(0, comma);
    const std::string_view coding = trim(item.substr(0, item.find(';')));
    value.remove_prefix(std::min(comma + 1, value.size()));
    if (coding.empty() || equals_ignoring_case(coding, "identity") ||
        (!framing.empty() && equals_ignoring_case(coding, framing)))
      continue;
    left += (left.empty() ? "" : ", ") + std::string(coding);
  }
  return left;
}

struct Transfer {
  CURL *curl = nullptr;
  const std::function<bool(const HttpHead &)> *on_head = nullptr;
  const PieceAction *on_piece = nullptr;
  Framing framing;
  std::optional<HttpHead> head;
  std::uint64_t received = 0;
  bool stopped = false;  // on_head asked to stop
  bool complete = false; // the announced length arrived; the rest is not read
  std::optional<std::string> callback_error;
};

HttpHead read_head(const Transfer &t) {
  HttpHead head;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &head.status);
  head.content_length = t.framing.length();
  return head;
}

// Returns false when the transfer should stop.
bool deliver_head(Transfer &t) {
  if (t.head)
    return true;
  t.head = read_head(t);
  if (!(*t.on_head)(*t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

// The updater asks for no encoding, and decodes none that a reply uses all the same: a few
// kilobytes of gzip can stand for gigabytes. The reply is refused while its head is read, before
// any byte of its body is decoded.
std::optional<std::string> refused_encoding(const Transfer &t, std::string_view name,
                                            std::string_view value) {
  std::string codings;
  std::string_view kind;
  if (equals_ignoring_case(name, "Transfer-Encoding")) {
    codings = codings_besides(value, "chunked");
    kind = "transfer";
  } else if (equals_ignoring_case(name, "Content-Encoding")) {
    codings = codings_besides(value, "");
    kind = "content";
  }
  if (codings.empty())
    return std::nullopt;
  char *url = nullptr;
  (void)curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &url);
  return "the reply of " + std::string(url ? url : "the server") + " uses the " +
         std::string(kind) + " encoding " + codings + ", which the updater does not accept";
}

// Each reply of a redirect chain starts with its status line; only the last one's headers
// count.
std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    t.framing = {};
    return bytes;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return bytes;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  // Nothing may unwind through libcurl; a text that cannot be made still ends the transfer.
  try {
    if (auto refused = refused_encoding(t, name, value)) {
      t.callback_error = std::move(refused);
      return 0; // ends the transfer
    }
  } catch (...) {
    return 0;
  }
  if (equals_ignoring_case(name, "Content-Length")) {
    auto length = parse_content_length(value);
    if (!length || (t.framing.content_length && t.framing.content_length != length))
      t.framing.length_unusable = true;
    t.framing.content_length = length;
  } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
    t.framing.transfer_encoded = true;
  }
  return bytes;
}

std::size_t on_write(char *data, std::size_t size, std::size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  const std::size_t bytes = size * count;
  // Nothing may unwind through libcurl: a failing action ends the transfer instead.
  try {
    if (!deliver_head(t))
      return 0;
    std::string_view piece(data, bytes);
    const std::optional<std::uint64_t> length = t.head->content_length;
    if (length && piece.size() > *length - t.received)
      piece = piece.substr(0, static_cast<std::size_t>(*length - t.received));
    if (!piece.empty()) {
      if (auto taken = (*t.on_piece)(piece); !taken) {
        t.callback_error = taken.error_text();
        return 0;
      }
      t.received += piece.size();
    }
    if (length && t.received == *length) {
      t.complete = true;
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

HeaderList request_headers(const HttpGet &request) {
  const std::string accept = "Accept: " + request.accept;
  curl_slist *list = curl_slist_append(nullptr, accept.c_str());
  if (!list)
    return nullptr;
  // Each reply then ends with its connection, which the framing above relies on when a reply
  // gives no usable length.
  curl_slist *more = curl_slist_append(list, "Connection: close");
  if (!more) {
    curl_slist_free_all(list);
    return nullptr;
  }
  return HeaderList(more);
}

} // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  constexpr std::size_t kMaxDigits = 18; // below 2^63 whatever the digits
  if (value.empty() || value.size() > kMaxDigits)
    return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9')
      return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

Result<HttpHead> http_get(const HttpGet &request,
                          const std::function<bool(const HttpHead &)> &on_head,
                          const PieceAction &on_piece) {
  if (!curl_ready())
    return make_error("the HTTP client could not be initialised");
  CurlHandle curl(curl_easy_init());
  if (!curl)
    return make_error("the HTTP client could not be initialised");
  HeaderList headers = request_headers(request);
  if (!headers)
    return make_error("the HTTP client could not be initialised");

  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.on_head = &on_head;
  transfer.on_piece = &on_piece;
  CURL *c = curl.get();
  bool ok =
      set(c, CURLOPT_URL, request.url.c_str()) && set(c, CURLOPT_HTTPGET, 1L) &&
      set(c, CURLOPT_HTTPHEADER, headers.get()) && set(c, CURLOPT_USERAGENT, kUserAgent) &&
      set(c, CURLOPT_ERRORBUFFER, error_buffer) && set(c, CURLOPT_NOSIGNAL, 1L) &&
      set(c, CURLOPT_PROTOCOLS_STR, kProtocols) &&
      set(c, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols) && set(c, CURLOPT_FOLLOWLOCATION, 1L) &&
      set(c, CURLOPT_MAXREDIRS, kMaxRedirects) &&
      set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
      set(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) &&
      set(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) &&
      set(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes_per_second)) &&
      set(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count())) &&
      set(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) &&
      set(c, CURLOPT_HEADERFUNCTION, &on_header) && set(c, CURLOPT_HEADERDATA, &transfer) &&
      set(c, CURLOPT_WRITEFUNCTION, &on_write) && set(c, CURLOPT_WRITEDATA, &transfer);
  if (ok && request.time_limited)
    ok = set(c, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  // Verification stays on (the library's default); only a test build names other roots.
  const std::string roots = request.trusted_roots ? request.trusted_roots->string() : "";
  if (ok && request.trusted_roots)
    ok = set(c, CURLOPT_CAINFO, roots.c_str());
  if (!ok)
    return make_error("the HTTP client rejected its settings");

  const CURLcode code = curl_easy_perform(c);
  if (transfer.callback_error)
    return make_error(*transfer.callback_error);
  if (transfer.stopped || transfer.complete)
    return *transfer.head;
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    // A refused redirect leaves the library at the URL it refused.
    char *reached = nullptr;
    if (code == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &reached) == CURLE_OK && reached &&
        request.url != reached)
      detail = "it was redirected to " + std::string(reached) + ", which is not an https URL";
    return make_error("the request to " + request.url + " failed: " + detail);
  }
  if (!transfer.head) { // an empty body: nothing was written
    transfer.head = read_head(transfer);
    if (!on_head(*transfer.head))
      return *transfer.head;
  }
  if (const auto length = transfer.head->content_length; length && transfer.received < *length)
    return make_error("the request to " + request.url + " failed: the reply ended after " +
                      std::to_string(transfer.received) + " of the " + std::to_string(*length) +
                      " bytes it announced");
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
