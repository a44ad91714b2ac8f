#include "platform/http/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "curl_pool.h"
#include "platform/http/transfer.h"
#include "platform/http/transfer_error.h"
#include "platform/http/url_proxy.h"
#include "platform/text.h"

namespace vantu::http {
namespace {

constexpr long kMaxRedirects = 10;
// The longest wait for socket activity; curl shortens it to its own next
// timer (the time limit at the latest) and a cancellation wakes it at once.
constexpr int kPollWaitMs = 60'000;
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

// Everything one call holds, released in the right order on every path: the
// cancellation callback first (it touches the multi handle and the flag), then
// the easy handle out of the multi, then the multi back to the pool; the flag,
// the error buffer, the header list and what arrived of the response are
// members, so they outlive all three. curl's callbacks for the response get
// the call itself as their data.
class Call {
 public:
  Call(Pool::Impl* pool, BodyLimit limit)
      : pool_(pool),
        multi_(pool->Acquire()),
        easy_(multi_ != nullptr ? curl_easy_init() : nullptr),
        transfer_(limit) {}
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
  CURL* Easy() const { return easy_; }
  CURLSH* Share() const { return pool_->share; }
  Transfer& Received() { return transfer_; }
  char* ErrorText() { return errorText_; }
  Slist& Headers() { return headers_; }

  // curl's callbacks for the sockets and the response, with this call as
  // their data.
  void SetCallbacks(OptionSetter& opt) {
    VANTU_SET_OPTION(opt, CURLOPT_OPENSOCKETFUNCTION, &Call::onSocket);
    VANTU_SET_OPTION(opt, CURLOPT_OPENSOCKETDATA, this);
    VANTU_SET_OPTION(opt, CURLOPT_HEADERFUNCTION, &Call::onHeader);
    VANTU_SET_OPTION(opt, CURLOPT_HEADERDATA, this);
    VANTU_SET_OPTION(opt, CURLOPT_WRITEFUNCTION, &Call::onBody);
    VANTU_SET_OPTION(opt, CURLOPT_WRITEDATA, this);
    VANTU_SET_OPTION(opt, CURLOPT_XFERINFOFUNCTION, &Call::onProgress);
    VANTU_SET_OPTION(opt, CURLOPT_XFERINFODATA, this);
    VANTU_SET_OPTION(opt, CURLOPT_NOPROGRESS, 0L);
  }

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
  [[nodiscard]] std::expected<std::optional<CURLcode>, Error> Run() {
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
  [[nodiscard]] std::unexpected<Error> broken(CURLMcode mc) {
    reusable_ = false;
    return std::unexpected(Error(ErrorCode::kInternal, curl_multi_strerror(mc)));
  }

  // Sockets must not leak into the task children the agent starts.
  static curl_socket_t onSocket(void* user, curlsocktype, struct curl_sockaddr* addr) {
    curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    Transfer& t = static_cast<Call*>(user)->transfer_;
    if (fd == CURL_SOCKET_BAD) {
      t.OnSocketFailed(errno);
    } else {
      t.OnSocketOpened();
    }
    return fd;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    static_cast<Call*>(user)->transfer_.OnHeaderLine(std::string_view(data, n));
    return n;
  }

  // Returning less than `n` aborts the transfer with CURLE_WRITE_ERROR.
  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    const size_t n = size * count;
    Transfer& t = call->transfer_;
    if (!t.InBody()) {
      std::optional<uint64_t> announced;
      curl_off_t length = -1;
      if (curl_easy_getinfo(call->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length >= 0) {
        announced = static_cast<uint64_t>(length);
      }
      if (!t.BeginBody(announced)) return 0;
    }
    return t.TakeBody(std::string_view(data, n)) ? n : 0;
  }

  // curl drops the body of a response it follows without handing it over,
  // and would read it to its end; one past kMaxDrainBytes is cut instead
  // (the count is that of the current response, body bytes only).
  static int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    const auto bytes = static_cast<uint64_t>(std::max<curl_off_t>(0, downloaded));
    // Non-zero aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<Call*>(user)->transfer_.OnProgress(bytes) ? 0 : 1;
  }

  Pool::Impl* pool_;
  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;
  bool reusable_ = true;
  Transfer transfer_;
  char errorText_[CURL_ERROR_SIZE] = {};
  Slist headers_;
  // Set by the context's callback, on the thread that ends the context;
  // read by the transfer loop.
  std::atomic<bool> cancelled_{false};
  // Declared last and reset first in the destructor: a cancel that lands
  // while the call returns still finds the flag and the handles alive.
  Context::Registration registration_;
};

// What Do works from: the method with its default and the start of every
// error text.
struct Prepared {
  std::string method;
  std::string prefix;  // `Get "URL"`, without the ": " before the cause
  std::string scheme;
};

[[nodiscard]] std::unexpected<Error> failure(const Prepared& p, ErrorCode code,
                                             std::string_view cause) {
  return std::unexpected(Error(code, p.prefix + ": " + std::string(cause)));
}

// Step 1: the request is one that can be sent.
[[nodiscard]] std::expected<void, Error> checkRequest(const Request& request, Prepared& p) {
  if (auto err = request.ctx.Err()) return std::unexpected(Error::Wrap(p.prefix, *err));
  auto parts = ParseUrl(request.url);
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
[[nodiscard]] std::expected<void, Error> buildEasy(Call& call, const Request& request,
                                                   const Prepared& p,
                                                   std::chrono::milliseconds timeout) {
  const std::string& method = p.method;
  const bool isPost = method == "POST";
  // POST, PUT and PATCH always say how long their body is, even when empty.
  const bool sendsBody = method != "HEAD" && (request.body.has_value() || request.bodySource ||
                                              isPost || method == "PUT" || method == "PATCH");
  if (!buildHeaders(request, sendsBody, call.Headers())) {
    return failure(p, ErrorCode::kInternal, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  // curl copies the texts it is given; the body (POSTFIELDS) it does not,
  // and the request outlives the call.
  const std::string proxy = ProxyFor(p.scheme);
  const std::string noProxy = NoProxyList();

  OptionSetter opt(call.Easy());
  VANTU_SET_OPTION(opt, CURLOPT_URL, request.url.c_str());
  // The path goes out as the caller built it: curl would otherwise remove
  // "." and ".." segments, and a task id ".." would post to another endpoint.
  VANTU_SET_OPTION(opt, CURLOPT_PATH_AS_IS, 1L);
  if (call.Share() != nullptr) VANTU_SET_OPTION(opt, CURLOPT_SHARE, call.Share());
  VANTU_SET_OPTION(opt, CURLOPT_NOSIGNAL, 1L);
  VANTU_SET_OPTION(opt, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(0, timeout.count())));
  VANTU_SET_OPTION(opt, CURLOPT_ERRORBUFFER, call.ErrorText());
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
  VANTU_SET_OPTION(opt, CURLOPT_HTTPHEADER, call.Headers().get());
  call.SetCallbacks(opt);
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

// Step 4, for a transfer that did not end with an answer: what the error is
// worded from. `result` is curl's, or none when the cancellation stopped
// the transfer.
[[nodiscard]] Error transferError(Call& call, const Request& request, const Prepared& p,
                                  std::optional<CURLcode> result, const BodyLimit& limit) {
  const Transfer& transfer = call.Received();
  TransferEnd end;
  end.method = p.method;
  end.url = request.url;
  end.result = result;
  if (!result) end.contextError = request.ctx.Err();
  end.state = transfer.State();
  end.successLimit = limit.success;
  end.curlText = call.ErrorText();
  if (curl_easy_getinfo(call.Easy(), CURLINFO_REDIRECT_COUNT, &end.redirects) != CURLE_OK) {
    end.redirects = 0;
  }
  char* effectiveUrl = nullptr;
  if (curl_easy_getinfo(call.Easy(), CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK) {
    end.effectiveUrl = effectiveUrl;
  }
  end.location = transfer.Location();
  end.socketErrno = transfer.SocketErrno();
  return TransferError(end);
}

// Step 4: the response, or the error when the final response's status and
// headers never arrived.
[[nodiscard]] std::expected<Response, Error> mapOutcome(Call& call, const Request& request,
                                                        const Prepared& p,
                                                        std::optional<CURLcode> result,
                                                        const BodyLimit& limit) {
  Transfer& transfer = call.Received();
  Response response;
  if (result && EndedWithAnswer(*result, transfer.State())) {
    long status = 0;
    if (curl_easy_getinfo(call.Easy(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
      status = transfer.Status();
    response.status = static_cast<int>(status);
  } else {
    Error error = transferError(call, request, p, result, limit);
    if (!HasFinalResponse(transfer.State())) return std::unexpected(std::move(error));
    response.status = transfer.Status();
    response.bodyError = std::move(error);
  }
  response.body = std::move(transfer.Sink().Body());
  response.bodyTruncated = transfer.Sink().Truncated();
  return response;
}

}  // namespace

std::expected<Request, Error> NewRequest(const Context& ctx, std::string method, std::string url,
                                         std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  if (!isToken(method)) {
    return std::unexpected(Error(ErrorCode::kInvalidArgument, "invalid method " + Quote(method)));
  }
  if (auto parts = ParseUrl(url); !parts) {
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
  p.prefix = ErrorPrefix(p.method, request.url);
  if (auto checked = checkRequest(request, p); !checked) return std::unexpected(checked.error());

  Call call(pool_->impl_.get(), limit);
  if (call.Easy() == nullptr) {
    return failure(p, ErrorCode::kInternal, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  if (auto built = buildEasy(call, request, p, timeout_); !built) {
    return std::unexpected(built.error());
  }

  // Step 3: the transfer, stopped at once by the request's context.
  call.WatchCancellation(request.ctx);
  auto result = call.Run();
  if (!result) return std::unexpected(Error::Wrap(p.prefix, result.error()));
  return mapOutcome(call, request, p, *result, limit);
}

}  // namespace vantu::http
