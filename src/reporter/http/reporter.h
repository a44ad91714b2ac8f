// reporter.h: delivers one report to the backend's report endpoint.
//
// Send POSTs the report's JSON to server + "/api/v1/agent/report" with at most
// three attempts. After a failed attempt it pauses attempt × 1 s; a pause ends
// early when the run context is cancelled. 2xx is success; 4xx other than 429
// is final; 429, 5xx, a 3xx left after redirects and transport failures are
// retried. Send blocks the calling thread while it works; one Reporter is used
// by one thread (the run loop's). The pauses are the clock's (SystemClock()
// unless one is given).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "model/report.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/http_client.h"
#include "platform/logger.h"

namespace vantu::reporter {

// The text without any trailing "/" characters.
std::string NormalizeServer(std::string_view server);

class Reporter {
 public:
  static constexpr int kMaxAttempts = 3;

  // server as the user wrote it; the token may be empty. The logger and the
  // clock must outlive the reporter.
  Reporter(std::string_view server, std::string token, Logger& logger,
           http::Client httpClient = http::Client(), const Clock& clock = SystemClock());

  // Success, or the error of the last attempt ("上报失败，后端返回 HTTP " and
  // the status, or the client's own error), or the run context's error when
  // it was cancelled.
  [[nodiscard]] std::expected<void, Error> Send(const Context& ctx, const model::Report& report);

 private:
  std::string server_;
  std::string token_;
  http::Client httpClient_;
  Logger& logger_;
  const Clock& clock_;
};

}  // namespace vantu::reporter
