#include "platform/http/url_proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>

#include "curl_pool.h"
#include "platform/text.h"

namespace vantu::http {
namespace {

// Loopback destinations are always reached directly.
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

// The schemes a full libcurl knows but the agent's is built without. A
// redirect to one of them is refused either way, but here it fails earlier,
// on taking in the target, with another text (or none); it is made to read
// as the full build's.
constexpr std::string_view kCompiledOutSchemes[] = {
    "dict", "file", "ftp",   "ftps", "gopher", "gophers", "imap",   "imaps",  "ldap",   "ldaps",
    "mqtt", "pop3", "pop3s", "rtmp", "rtmpe",  "rtmps",   "rtmpt",  "rtmpte", "rtmpts", "rtsp",
    "scp",  "sftp", "smb",   "smbs", "smtp",   "smtps",   "telnet", "tftp"};

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A URL curl's parser refuses: kInvalidArgument with curl's text.
[[nodiscard]] std::unexpected<Error> urlError(CURLUcode rc) {
  return std::unexpected(Error(ErrorCode::kInvalidArgument, curl_url_strerror(rc)));
}

// The first non-empty variable of the two, upper-case name first.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

std::expected<UrlParts, Error> ParseUrl(const std::string& url) {
  EnsureCurlInitialized();
  UrlHandle u(curl_url(), &curl_url_cleanup);
  if (!u) return urlError(CURLUE_OUT_OF_MEMORY);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return urlError(rc);
  UrlParts parts;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, {CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) == CURLUE_OK && text != nullptr) *out = text;
    curl_free(text);
  }
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // curl reads "http:/x" and "http:///x" as the host x; such a URL names no
  // host, so it is refused rather than guessed at.
  size_t colon = url.find(':');
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' ||
      rest[2] == '#' || parts.host.empty()) {
    return urlError(CURLUE_NO_HOST);
  }
  return parts;
}

std::string ProxyFor(std::string_view scheme) {
  return scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                           : envAny("HTTP_PROXY", "http_proxy");
}

std::string NoProxyList() {
  std::string given = envAny("NO_PROXY", "no_proxy");
  std::string out;
  size_t start = 0;
  while (start <= given.size()) {
    size_t end = given.find(',', start);
    if (end == std::string::npos) end = given.size();
    std::string_view entry = TrimSpace(std::string_view(given).substr(start, end - start));
    if (entry == "*") return "*";
    if (!entry.empty()) out.append(entry).append(",");
    start = end + 1;
  }
  return out.append(kLoopbackNoProxy);
}

std::optional<std::pair<std::string, std::string>> RefusedRedirect(const char* base,
                                                                   const std::string& location) {
  UrlHandle u(curl_url(), &curl_url_cleanup);
  if (!u || base == nullptr || curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> out;
  char* scheme = nullptr;
  char* url = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_URL, &url, 0) == CURLUE_OK &&
      std::find(std::begin(kCompiledOutSchemes), std::end(kCompiledOutSchemes),
                std::string_view(scheme)) != std::end(kCompiledOutSchemes)) {
    try {
      out.emplace(url,
                  "Protocol \"" + std::string(scheme) + "\" not supported or disabled in libcurl");
    } catch (const std::bad_alloc&) {
      out.reset();
    }
  }
  curl_free(scheme);
  curl_free(url);
  return out;
}

}  // namespace vantu::http
