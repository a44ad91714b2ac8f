// transfer_error.h: the error texts of HTTP requests (only the http module
// includes this).
//
// Every error of a request reads `Post "URL": cause`: the method with its
// first letter upper-case, the quoted URL, and the cause. A transfer that
// did not end well is worded here, in one place, from curl's result and the
// TransferState it ended in. Plain functions of their arguments: any thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/transfer_state.h"

namespace vantu::http {

// `Post "http://host/x"`: the start of every error of a request with
// `method` to `url`, without the ": " before the cause.
std::string ErrorPrefix(std::string_view method, std::string_view url);

// How a transfer ended, for the wording of its error.
struct TransferEnd {
  std::string_view method;  // the caller's, "GET" when it gave none
  std::string_view url;     // the request's
  // curl's result; none when the request's context stopped the transfer.
  std::optional<CURLcode> result;
  // The context's error, when it stopped the transfer.
  std::optional<Error> contextError;
  TransferState state = TransferState::kConnecting;
  std::size_t successLimit = 0;  // the request's BodyLimit::success
  std::string_view curlText;     // curl's error buffer; empty when it wrote none
  long redirects = 0;            // redirects followed
  // The URL curl requested last, or null.
  const char* effectiveUrl = nullptr;
  // The Location of the response read last, when it had one.
  std::optional<std::string> location;
  int socketErrno = 0;  // Transfer::SocketErrno()
};

// curl's result ended the transfer with an answer: it went well, or its body
// was cut on purpose past what is drained (kBodyCut).
bool EndedWithAnswer(CURLcode result, TransferState state);

// The error of a transfer that did not end with an answer, worded with the
// caller's method and, after redirects, the URL that failed (a POST
// redirected into a loop still reads `Post "…"`):
// - stopped by the context: the context's error (Canceled() when it has
//   none) wrapped, so that the error Is() it and keeps its code;
// - kBodyRefused: kFailedPrecondition, "response body larger than N bytes"
//   (N the success limit);
// - otherwise kDeadlineExceeded for curl's time limit and kUnavailable for
//   the rest, with curl's text (its error buffer, else its text for the
//   code), or ours where curl's would mislead: "out of memory storing the
//   response body" (kBodyNotStored); "response header too large" for curl's
//   "Out of memory" before a head ended (a header line over its 100 KiB);
//   "socket: <errno text>" when no socket could be had at all; "redirect
//   response body larger than 65536 bytes" (kRedirectBodyCut); and for a
//   redirect to a scheme the agent's libcurl lacks, the target URL and the
//   full libcurl's text (RefusedRedirect).
[[nodiscard]] Error TransferError(const TransferEnd& end);

}  // namespace vantu::http
