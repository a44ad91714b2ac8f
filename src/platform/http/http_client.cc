#include "platform/http/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "curl_pool.h"
#include "platform/text.h"

namespace vantu::http {
namespace {

constexpr long kMaxRedirects = 10;
// The longest wait for socket activity; curl shortens it to its own next
// timer (the time limit at the latest) and a cancellation wakes it at once.
constexpr int kPollWaitMs = 60'000;
// Loopback destinations are always reached directly.
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";
// The system's trusted certificates as the hashed directory, not the bundle
// file: OpenSSL then reads the one certificate a chain needs when it needs
// it, instead of parsing the whole bundle into every TLS context.
constexpr const char* kTrustedCertDir = "/etc/ssl/certs";

// An HTTP token (RFC 9110): what a method or a header name may consist of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A header value may hold any byte but CR, LF, NUL and other controls (tab
// excepted); anything else could end the header early and inject another.
bool isValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// "POST" -> "Post", as the error texts name methods.
std::string titleMethod(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    auto u = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(u) : std::tolower(u));
  }
  return out;
}

// `Post "http://host/x"`, the start of every error of a request: the
// error's text is this, ": " and the cause.
std::string errorPrefix(std::string_view method, std::string_view url) {
  return titleMethod(method) + " " + Quote(url);
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
};

// A URL curl's parser refuses: kInvalidArgument with curl's text.
std::unexpected<Error> urlError(CURLUcode rc) {
  return std::unexpected(Error(ErrorCode::kInvalidArgument, curl_url_strerror(rc)));
}

// Parses `url` with curl's own parser (any scheme).
std::expected<UrlParts, Error> parseUrl(const std::string& url) {
  EnsureCurlInitialized();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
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

// The first non-empty variable of the two, upper-case name first.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// NO_PROXY with the loopback names added; "*" anywhere means no proxy at all.
std::string noProxyList() {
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

// A body that grows past this is given the room of its whole limit at once,
// so that it is never copied again while it grows (a copy would hold it
// twice for a moment).
constexpr std::size_t kGrowStep = 1 << 20;

// What arrived of the response, filled by curl's callbacks.
struct Transfer {
  BodyLimit limit;
  CURL* easy = nullptr;  // for the Content-Length
  std::string body;
  bool bodyTruncated = false;
  bool bodyStarted = false;
  bool failedToStore = false;
  std::size_t dropped = 0;  // body bytes read past the kept ones
  // The transfer was cut on purpose: a body past what is drained (an
  // answer), or a refused 2xx body (an error).
  bool bodyCut = false;
  bool bodyRefused = false;
  bool redirectBodyCut = false;  // a followed response's body went on too long
  // The response whose headers are being read or were read last.
  int status = 0;
  bool headersDone = false;
  bool hasLocation = false;
  std::string location;  // its Location value
  // The sockets curl asked for: how many opened, and the errno of the last
  // that failed (curl words any failure as "Couldn't connect to server").
  int socketsOpened = 0;
  int socketErrno = 0;

  // A final response arrived: its headers are complete and curl is not going
  // to follow it (curl hands over no body of a response it follows).
  bool HasFinalResponse() const {
    bool followable = status >= 300 && status < 400 && hasLocation;
    return headersDone && (bodyStarted || !followable);
  }
  // curl is reading, and dropping, the body of a response it is going to
  // follow.
  bool IsFollowing() const {
    return headersDone && !bodyStarted && status >= 300 && status < 400 && hasLocation;
  }
  bool IsSuccess() const { return status >= 200 && status <= 299; }
  std::size_t Keep() const { return IsSuccess() ? limit.success : limit.other; }
  bool Refuses() const { return IsSuccess() && limit.refuseLongerSuccess; }
};

// Room for `n` bytes of body, or nothing when there is none to spare: the
// body then grows as usual, and fails on its own if memory runs out.
void reserveBody(std::string& body, std::size_t n) {
  if (n <= body.capacity() || n > body.max_size()) return;
  try {
    body.reserve(n);
  } catch (const std::bad_alloc&) {
  }
}

// Returning less than `n` aborts the transfer with CURLE_WRITE_ERROR.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t keep = t->Keep();
  if (!t->bodyStarted) {
    t->bodyStarted = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
      length = -1;
    }
    if (length >= 0) {
      const auto announced = static_cast<uint64_t>(length);
      if (t->Refuses() && announced > keep) {
        t->bodyRefused = t->bodyTruncated = true;
        return 0;
      }
      reserveBody(t->body, static_cast<size_t>(std::min<uint64_t>(announced, keep)));
    }
  }
  const size_t room = keep - std::min(keep, t->body.size());
  const size_t take = std::min(room, n);
  if (take < n) {
    t->bodyTruncated = true;
    if (t->Refuses()) {
      t->bodyRefused = true;
      return 0;
    }
  }
  if (t->body.size() + take > t->body.capacity() && t->body.size() + take > kGrowStep) {
    reserveBody(t->body, keep);
  }
  try {
    t->body.append(data, take);
  } catch (const std::bad_alloc&) {
    t->failedToStore = true;
    return 0;
  }
  t->dropped += n - take;
  if (t->dropped > kMaxDrainBytes) {
    t->bodyCut = true;
    return 0;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (the first, a redirect's target or one after a 1xx).
    t->status = 0;
    t->headersDone = false;
    t->hasLocation = false;
    t->location.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') return n;
        code = code * 10 + (c - '0');
      }
      t->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // An interim 1xx answer is followed by the real one.
    if (t->status >= 200) t->headersDone = true;
  } else if (line.size() > 9 && EqualsIgnoringAsciiCase(line.substr(0, 9), "location:")) {
    t->hasLocation = true;
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
      value.remove_suffix(1);
    try {
      t->location.assign(value);
    } catch (const std::bad_alloc&) {
      t->location.clear();  // only error texts use it
    }
  }
  return n;
}

// curl drops the body of a response it follows without handing it over, and
// would read it to its end; one past kMaxDrainBytes is cut here instead (the
// count is that of the current response, body bytes only).
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->IsFollowing() && downloaded > static_cast<curl_off_t>(kMaxDrainBytes)) {
    t->redirectBodyCut = true;
    return 1;  // aborts the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

size_t onUpload(char* out, size_t size, size_t count, void* user) {
  return static_cast<BodySource*>(user)->Read(out, size * count);
}

// curl seeks to send the body again; any offset is reached from the start.
int onUploadSeek(void* user, curl_off_t offset, int origin) {
  auto* source = static_cast<BodySource*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > source->Size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  source->Rewind();
  char scratch[16 * 1024];
  for (auto left = static_cast<uint64_t>(offset); left > 0;) {
    size_t got =
        source->Read(scratch, static_cast<size_t>(std::min<uint64_t>(left, sizeof scratch)));
    if (got == 0) return CURL_SEEKFUNC_FAIL;
    left -= got;
  }
  return CURL_SEEKFUNC_OK;
}

// The schemes a full libcurl knows but the agent's is built without. A
// redirect to one of them is refused either way, but here it fails earlier,
// on taking in the target, with another text (or none); it is made to read
// as the full build's.
constexpr std::string_view kCompiledOutSchemes[] = {
    "dict", "file", "ftp",   "ftps", "gopher", "gophers", "imap",   "imaps",  "ldap",   "ldaps",
    "mqtt", "pop3", "pop3s", "rtmp", "rtmpe",  "rtmps",   "rtmpt",  "rtmpte", "rtmpts", "rtsp",
    "scp",  "sftp", "smb",   "smbs", "smtp",   "smtps",   "telnet", "tftp"};

// For a redirect that failed because its target's scheme is compiled out:
// the target URL as curl writes it and the full build's cause.
std::optional<std::pair<std::string, std::string>> refusedRedirect(const char* base,
                                                                   const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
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

// Sockets must not leak into the task children the agent starts.
curl_socket_t openCloexecSocket(void* user, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) {
    t->socketErrno = errno;
  } else {
    ++t->socketsOpened;
  }
  return fd;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

[[nodiscard]] bool slistAppend(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// Everything one call holds, released in the right order on every path: the
// cancellation callback first (it touches the multi handle and the flag), then
// the easy handle out of the multi, then the multi back to the pool; the flag,
// the error buffer, the header list and what arrived of the response are
// members, so they outlive all three.
class Call {
 public:
  Call(Pool::Impl* pool, BodyLimit limit)
      : pool_(pool),
        multi_(pool->Acquire()),
        easy_(multi_ != nullptr ? curl_easy_init() : nullptr) {
    transfer_.limit = limit;
    transfer_.easy = easy_;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    registration_.Reset();
    if (easy_ != nullptr) {
      if (attached_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    if (multi_ != nullptr) {
      if (reusable_) {
        pool_->Release(multi_);
      } else {
        curl_multi_cleanup(multi_);
      }
    }
  }

  // Null when curl could make no handle (out of memory).
  CURL* easy() const { return easy_; }
  Pool::Impl* pool() const { return pool_; }
  Transfer& transfer() { return transfer_; }
  char* errorText() { return errorText_; }
  Slist& headers() { return headers_; }

  // Wakes the transfer loop when ctx ends; undone first on destruction.
  void WatchCancellation(const Context& ctx) {
    registration_ = ctx.OnDone([this] {
      cancelled_.store(true);
      curl_multi_wakeup(multi_);
    });
  }

  // Runs the transfer to its end: curl's result, or no result when the
  // cancellation stopped it first; kInternal with curl's text only when the
  // multi handle itself fails (the handle is then not given back to the pool).
  std::expected<std::optional<CURLcode>, Error> Run() {
    CURLMcode mc = curl_multi_add_handle(multi_, easy_);
    if (mc != CURLM_OK) return broken(mc);
    attached_ = true;
    while (!cancelled_.load()) {
      int running = 0;
      mc = curl_multi_perform(multi_, &running);
      if (mc == CURLM_OK && running == 0) {
        std::optional<CURLcode> result;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) result = msg->data.result;
        }
        if (result) return result;
        mc = CURLM_INTERNAL_ERROR;
      }
      if (mc == CURLM_OK) mc = curl_multi_poll(multi_, nullptr, 0, kPollWaitMs, nullptr);
      if (mc != CURLM_OK) return broken(mc);
    }
    return std::nullopt;
  }

 private:
  std::unexpected<Error> broken(CURLMcode mc) {
    reusable_ = false;
    return std::unexpected(Error(ErrorCode::kInternal, curl_multi_strerror(mc)));
  }

  Pool::Impl* pool_;
  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;
  bool reusable_ = true;
  Transfer transfer_;
  char errorText_[CURL_ERROR_SIZE] = {};
  Slist headers_;
  // Set by the context's callback; read by the transfer loop.
  std::atomic<bool> cancelled_{false};
  // Declared last and reset first in the destructor: a cancel that lands
  // while the call returns still finds the flag and the handles alive.
  Context::Registration registration_;
};

// Sets options on one easy handle and keeps the first one curl refuses;
// later ones are then skipped, so the caller checks once, after the last.
// (The agent's libcurl is built without its table of option names, so each
// call names its option.)
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}

  template <typename T>
  void Set(CURLoption option, std::string_view name, T value) {
    if (refusedCode_ != CURLE_OK) return;
    refusedCode_ = curl_easy_setopt(easy_, option, value);
    refusedName_ = name;
  }

  // kInternal "curl_easy_setopt(CURLOPT_URL): <curl's text>" for the
  // refused option.
  [[nodiscard]] std::expected<void, Error> Result() const {
    if (refusedCode_ == CURLE_OK) return {};
    return std::unexpected(
        Error(ErrorCode::kInternal, "curl_easy_setopt(" + std::string(refusedName_) +
                                        "): " + curl_easy_strerror(refusedCode_)));
  }

 private:
  CURL* easy_;
  CURLcode refusedCode_ = CURLE_OK;  // of the last option set
  std::string_view refusedName_;
};

// OptionSetter::Set with the option's own name.
#define VANTU_SET_OPTION(setter, option, value) (setter).Set(option, #option, value)

ErrorCode codeFor(CURLcode rc) {
  return rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kDeadlineExceeded : ErrorCode::kUnavailable;
}

// What Do works from: the method with its default and the start of every
// error text.
struct Prepared {
  std::string method;
  std::string prefix;  // `Get "URL"`, without the ": " before the cause
  std::string scheme;
};

std::unexpected<Error> failure(const Prepared& p, ErrorCode code, std::string_view cause) {
  return std::unexpected(Error(code, p.prefix + ": " + std::string(cause)));
}

// Step 1: the request is one that can be sent.
std::expected<void, Error> checkRequest(const Request& request, Prepared& p) {
  if (auto err = request.ctx.Err()) return std::unexpected(Error::Wrap(p.prefix, *err));
  auto parts = parseUrl(request.url);
  if (!parts) return std::unexpected(Error::Wrap(p.prefix, parts.error()));
  p.scheme = std::move(parts->scheme);
  if (p.scheme != "http" && p.scheme != "https") {
    return failure(p, ErrorCode::kInvalidArgument,
                   "unsupported protocol scheme " + Quote(p.scheme));
  }
  if (!isToken(p.method)) {
    return failure(p, ErrorCode::kInvalidArgument, "invalid method " + Quote(p.method));
  }
  for (const Header& h : request.headers) {
    if (!isToken(h.name)) {
      return failure(p, ErrorCode::kInvalidArgument, "invalid header field name " + Quote(h.name));
    }
    if (!isValidHeaderValue(h.value)) {
      return failure(p, ErrorCode::kInvalidArgument,
                     "invalid header field value for " + Quote(h.name));
    }
  }
  return {};
}

// The request's own headers, and blanks that remove curl's defaults.
[[nodiscard]] bool buildHeaders(const Request& request, bool sendsBody, Slist& list) {
  bool hasAccept = false, hasExpect = false, hasContentType = false;
  for (const Header& h : request.headers) {
    hasAccept |= EqualsIgnoringAsciiCase(h.name, "Accept");
    hasExpect |= EqualsIgnoringAsciiCase(h.name, "Expect");
    hasContentType |= EqualsIgnoringAsciiCase(h.name, "Content-Type");
    // "Name;" is curl's way of sending a header with an empty value.
    if (!slistAppend(list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return false;
  }
  if (!hasAccept && !slistAppend(list, "Accept:")) return false;
  if (!hasExpect && !slistAppend(list, "Expect:")) return false;
  // curl labels a body as a form unless told otherwise.
  if (sendsBody && !hasContentType && !slistAppend(list, "Content-Type:")) return false;
  return true;
}

// Step 2: the easy handle set up for the request.
std::expected<void, Error> buildEasy(Call& call, const Request& request, const Prepared& p,
                                     std::chrono::milliseconds timeout) {
  const std::string& method = p.method;
  const bool isPost = method == "POST";
  // POST, PUT and PATCH always say how long their body is, even when empty.
  const bool sendsBody = method != "HEAD" && (request.body.has_value() || request.bodySource ||
                                              isPost || method == "PUT" || method == "PATCH");
  if (!buildHeaders(request, sendsBody, call.headers())) {
    return failure(p, ErrorCode::kInternal, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  // curl copies the texts it is given; the body (POSTFIELDS) it does not,
  // and the request outlives the call.
  const std::string proxy = p.scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                                                : envAny("HTTP_PROXY", "http_proxy");
  const std::string noProxy = noProxyList();

  OptionSetter opt(call.easy());
  VANTU_SET_OPTION(opt, CURLOPT_URL, request.url.c_str());
  // The path goes out as the caller built it: curl would otherwise remove
  // "." and ".." segments, and a task id ".." would post to another endpoint.
  VANTU_SET_OPTION(opt, CURLOPT_PATH_AS_IS, 1L);
  if (call.pool()->share != nullptr) VANTU_SET_OPTION(opt, CURLOPT_SHARE, call.pool()->share);
  VANTU_SET_OPTION(opt, CURLOPT_NOSIGNAL, 1L);
  VANTU_SET_OPTION(opt, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(0, timeout.count())));
  VANTU_SET_OPTION(opt, CURLOPT_ERRORBUFFER, call.errorText());
  VANTU_SET_OPTION(opt, CURLOPT_PROTOCOLS_STR, "http,https");
  VANTU_SET_OPTION(opt, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  VANTU_SET_OPTION(opt, CURLOPT_FOLLOWLOCATION, 1L);
  VANTU_SET_OPTION(opt, CURLOPT_MAXREDIRS, kMaxRedirects);
  VANTU_SET_OPTION(opt, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Always set, so that curl does not read proxy variables on its own.
  VANTU_SET_OPTION(opt, CURLOPT_PROXY, proxy.c_str());
  VANTU_SET_OPTION(opt, CURLOPT_NOPROXY, noProxy.c_str());
  VANTU_SET_OPTION(opt, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  VANTU_SET_OPTION(opt, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  VANTU_SET_OPTION(opt, CURLOPT_CAPATH, kTrustedCertDir);
  VANTU_SET_OPTION(opt, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  VANTU_SET_OPTION(opt, CURLOPT_PROXY_CAPATH, kTrustedCertDir);
  VANTU_SET_OPTION(opt, CURLOPT_OPENSOCKETFUNCTION, &openCloexecSocket);
  VANTU_SET_OPTION(opt, CURLOPT_OPENSOCKETDATA, &call.transfer());
  VANTU_SET_OPTION(opt, CURLOPT_HTTPHEADER, call.headers().get());
  VANTU_SET_OPTION(opt, CURLOPT_WRITEFUNCTION, &onBody);
  VANTU_SET_OPTION(opt, CURLOPT_WRITEDATA, &call.transfer());
  VANTU_SET_OPTION(opt, CURLOPT_HEADERFUNCTION, &onHeader);
  VANTU_SET_OPTION(opt, CURLOPT_HEADERDATA, &call.transfer());
  VANTU_SET_OPTION(opt, CURLOPT_XFERINFOFUNCTION, &onProgress);
  VANTU_SET_OPTION(opt, CURLOPT_XFERINFODATA, &call.transfer());
  VANTU_SET_OPTION(opt, CURLOPT_NOPROGRESS, 0L);
  if (method == "HEAD") {
    // The answer to HEAD has no body, whatever its headers say.
    VANTU_SET_OPTION(opt, CURLOPT_NOBODY, 1L);
  } else if (sendsBody && request.bodySource) {
    BodySource* source = request.bodySource.get();
    source->Rewind();
    VANTU_SET_OPTION(opt, CURLOPT_POST, 1L);
    VANTU_SET_OPTION(opt, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->Size()));
    VANTU_SET_OPTION(opt, CURLOPT_READFUNCTION, &onUpload);
    VANTU_SET_OPTION(opt, CURLOPT_READDATA, source);
    VANTU_SET_OPTION(opt, CURLOPT_SEEKFUNCTION, &onUploadSeek);
    VANTU_SET_OPTION(opt, CURLOPT_SEEKDATA, source);
    if (!isPost) VANTU_SET_OPTION(opt, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (sendsBody) {
    static const char kEmpty[] = "";
    const size_t size = request.body ? request.body->size() : 0;
    VANTU_SET_OPTION(opt, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    VANTU_SET_OPTION(opt, CURLOPT_POSTFIELDS, request.body ? request.body->data() : kEmpty);
    // A plain POST lets curl turn it into a GET on 301, 302 and 303.
    if (!isPost) VANTU_SET_OPTION(opt, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    VANTU_SET_OPTION(opt, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (auto set = opt.Result(); !set) return std::unexpected(Error::Wrap(p.prefix, set.error()));
  return {};
}

#undef VANTU_SET_OPTION

// Step 4, for a transfer that did not end well: the error, worded with the
// caller's method and, after redirects, the URL that failed (a POST
// redirected into a loop still reads `Post "…"`). `result` is curl's, or
// none when the cancellation stopped the transfer.
Error transferError(Call& call, const Request& request, const Prepared& p,
                    std::optional<CURLcode> result) {
  std::string prefix = p.prefix;
  long redirects = 0;
  char* effectiveUrl = nullptr;
  if (curl_easy_getinfo(call.easy(), CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK)
    redirects = 0;
  if (curl_easy_getinfo(call.easy(), CURLINFO_EFFECTIVE_URL, &effectiveUrl) != CURLE_OK) {
    effectiveUrl = nullptr;
  }
  if (redirects > 0 && effectiveUrl != nullptr) prefix = errorPrefix(p.method, effectiveUrl);
  if (!result) {
    std::optional<Error> ctxErr = request.ctx.Err();
    return Error::Wrap(prefix, ctxErr ? *ctxErr : Canceled());
  }
  const CURLcode rc = *result;
  const Transfer& transfer = call.transfer();
  if (transfer.bodyRefused) {
    return Error(ErrorCode::kFailedPrecondition, prefix + ": response body larger than " +
                                                     std::to_string(transfer.limit.success) +
                                                     " bytes");
  }
  std::string cause =
      call.errorText()[0] != '\0' ? std::string(call.errorText()) : curl_easy_strerror(rc);
  if (transfer.failedToStore) cause = "out of memory storing the response body";
  // curl's limit on one header line (100 KiB) fails as "Out of memory",
  // with nothing in the error buffer.
  if (rc == CURLE_OUT_OF_MEMORY && call.errorText()[0] == '\0' && !transfer.headersDone) {
    cause = "response header too large";
  }
  // No socket could be had at all (out of descriptors, say): its errno is
  // the cause, not the connection curl never tried.
  if (rc == CURLE_COULDNT_CONNECT && transfer.socketsOpened == 0 && transfer.socketErrno != 0) {
    cause = "socket: " + ErrnoText(transfer.socketErrno);
  }
  if (transfer.redirectBodyCut) {
    cause = "redirect response body larger than " + std::to_string(kMaxDrainBytes) + " bytes";
  }
  if ((rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) && transfer.hasLocation) {
    if (auto refused = refusedRedirect(effectiveUrl, transfer.location)) {
      prefix = errorPrefix(p.method, refused->first);
      cause = std::move(refused->second);
    }
  }
  return Error(codeFor(rc), prefix + ": " + cause);
}

// Step 4: the response, or the error when the final response's status and
// headers never arrived.
std::expected<Response, Error> mapOutcome(Call& call, const Request& request, const Prepared& p,
                                          std::optional<CURLcode> result) {
  Transfer& transfer = call.transfer();
  Response response;
  // A body cut past what is drained is an answer like any other.
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.bodyCut)) {
    long status = 0;
    if (curl_easy_getinfo(call.easy(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
      status = transfer.status;
    response.status = static_cast<int>(status);
  } else {
    Error error = transferError(call, request, p, result);
    if (!transfer.HasFinalResponse()) return std::unexpected(std::move(error));
    response.status = transfer.status;
    response.bodyError = std::move(error);
  }
  response.body = std::move(transfer.body);
  response.bodyTruncated = transfer.bodyTruncated;
  return response;
}

}  // namespace

std::expected<Request, Error> NewRequest(const Context& ctx, std::string method, std::string url,
                                         std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  if (!isToken(method)) {
    return std::unexpected(Error(ErrorCode::kInvalidArgument, "invalid method " + Quote(method)));
  }
  if (auto parts = parseUrl(url); !parts) {
    return std::unexpected(Error::Wrap("parse " + Quote(url), parts.error()));
  }
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.ctx = ctx;
  return request;
}

Client::Client(std::shared_ptr<Pool> pool, std::chrono::milliseconds timeout)
    : pool_(pool ? std::move(pool) : DefaultPool()), timeout_(timeout) {}

std::expected<Response, Error> Client::Do(const Request& request, BodyLimit limit) const {
  Prepared p;
  p.method = request.method.empty() ? std::string("GET") : request.method;
  p.prefix = errorPrefix(p.method, request.url);
  if (auto checked = checkRequest(request, p); !checked) return std::unexpected(checked.error());

  Call call(pool_->impl(), limit);
  if (call.easy() == nullptr) {
    return failure(p, ErrorCode::kInternal, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  if (auto built = buildEasy(call, request, p, timeout_); !built) {
    return std::unexpected(built.error());
  }

  // Step 3: the transfer, stopped at once by the request's context.
  call.WatchCancellation(request.ctx);
  auto result = call.Run();
  if (!result) return std::unexpected(Error::Wrap(p.prefix, result.error()));
  return mapOutcome(call, request, p, *result);
}

}  // namespace vantu::http
