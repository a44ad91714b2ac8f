#include "reporter/http/reporter.h"

#include "model/report_json.h"
#include "platform/text.h"

namespace vantu::reporter {

std::string NormalizeServer(std::string_view server) {
  return std::string(TrimTrailingSlashes(server));
}

namespace {

// Pauses attempt × 1 s on `clock`; true when the pause ran out, false as
// soon as ctx is cancelled.
bool sleepWithCtx(const Context& ctx, int attempt, const Clock& clock) {
  return clock.SleepFor(ctx, attempt * std::chrono::seconds(1));
}

// What Send does after one attempt. Serialising the report and building the
// request end Send at once before any attempt; this is the rule for what an
// attempt brings back, used by every path below.
enum class Next {
  kDone,   // a 2xx status: success
  kFinal,  // a 4xx status other than 429: the backend refused the report
  kRetry,  // no response (transport, time limit, cancellation), 429, 5xx, a 3xx
};

Next afterAttempt(const std::expected<http::Response, Error>& resp) {
  if (!resp) return Next::kRetry;
  const int status = resp->status;
  if (status >= 200 && status <= 299) return Next::kDone;
  if (status >= 400 && status <= 499 && status != 429) return Next::kFinal;
  return Next::kRetry;
}

}  // namespace

Reporter::Reporter(std::string_view server, std::string token, Logger& logger,
                   http::Client httpClient, const Clock& clock)
    : server_(NormalizeServer(server)),
      token_(std::move(token)),
      httpClient_(std::move(httpClient)),
      logger_(logger),
      clock_(clock) {}

std::expected<void, Error> Reporter::Send(const Context& ctx, const model::Report& report) {
  auto body = model::ToJSON(report);
  if (!body) return std::unexpected(Error::Wrap("序列化上报数据失败", body.error()));

  std::optional<Error> lastErr;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    auto req = http::NewRequest(ctx, "POST", server_ + "/api/v1/agent/report", *body);
    if (!req) return std::unexpected(Error::Wrap("构造请求失败", req.error()));
    req->headers = {
        {"Content-Type", "application/json"},
        // With no token the header carries the word Bearer alone.
        {"Authorization", token_.empty() ? std::string("Bearer") : "Bearer " + token_},
        {"User-Agent", http::kUserAgent},
    };
    if (auto err = ctx.Err()) return std::unexpected(*err);

    auto resp = httpClient_.Do(*req);  // only the status counts: the body is dropped
    const Next next = afterAttempt(resp);
    if (next == Next::kDone) return {};
    if (!resp) {
      lastErr = resp.error();
      logger_.Printf("上报请求失败（第{}次）: {}", attempt, resp.error().Message());
    } else {
      const bool final = next == Next::kFinal;
      lastErr = Error(final ? ErrorCode::kFailedPrecondition : ErrorCode::kUnavailable,
                      fmt::format("上报失败，后端返回 HTTP {}", resp->status));
      if (final) return std::unexpected(*lastErr);
      logger_.Printf("上报响应异常（第{}次）: HTTP {}", attempt, resp->status);
    }
    if (!sleepWithCtx(ctx, attempt, clock_)) return std::unexpected(*ctx.Err());
  }
  return std::unexpected(*lastErr);
}

}  // namespace vantu::reporter
