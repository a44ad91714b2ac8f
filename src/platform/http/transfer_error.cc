#include "platform/http/transfer_error.h"

#include <cctype>
#include <utility>

#include "platform/context.h"
#include "platform/http/http_client.h"
#include "platform/http/url_proxy.h"
#include "platform/text.h"

namespace vantu::http {
namespace {

// "POST" -> "Post", as the error texts name methods.
std::string titleMethod(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    auto u = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(u) : std::tolower(u));
  }
  return out;
}

ErrorCode codeFor(CURLcode rc) {
  return rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kDeadlineExceeded : ErrorCode::kUnavailable;
}

}  // namespace

std::string ErrorPrefix(std::string_view method, std::string_view url) {
  return titleMethod(method) + " " + Quote(url);
}

bool EndedWithAnswer(CURLcode result, TransferState state) {
  return result == CURLE_OK || (result == CURLE_WRITE_ERROR && state == TransferState::kBodyCut);
}

Error TransferError(const TransferEnd& end) {
  std::string prefix = end.redirects > 0 && end.effectiveUrl != nullptr
                           ? ErrorPrefix(end.method, end.effectiveUrl)
                           : ErrorPrefix(end.method, end.url);
  if (!end.result) return Error::Wrap(prefix, end.contextError ? *end.contextError : Canceled());
  const CURLcode rc = *end.result;
  std::string cause = !end.curlText.empty() ? std::string(end.curlText) : curl_easy_strerror(rc);
  switch (end.state) {
    case TransferState::kBodyRefused:
      return Error(ErrorCode::kFailedPrecondition, prefix + ": response body larger than " +
                                                       std::to_string(end.successLimit) + " bytes");
    case TransferState::kBodyNotStored:
      cause = "out of memory storing the response body";
      break;
    case TransferState::kRedirectBodyCut:
      cause = "redirect response body larger than " + std::to_string(kMaxDrainBytes) + " bytes";
      break;
    case TransferState::kConnecting:
      // No socket could be had at all (out of descriptors, say): its errno
      // is the cause, not the connection curl never tried.
      if (rc == CURLE_COULDNT_CONNECT && end.socketErrno != 0) {
        cause = "socket: " + ErrnoText(end.socketErrno);
      }
      break;
    default:
      break;
  }
  // curl's limit on one header line (100 KiB) fails as "Out of memory",
  // with nothing in the error buffer.
  if (rc == CURLE_OUT_OF_MEMORY && end.curlText.empty() && IsBeforeHeadEnd(end.state)) {
    cause = "response header too large";
  }
  if ((rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) && end.location) {
    if (auto refused = RefusedRedirect(end.effectiveUrl, *end.location)) {
      prefix = ErrorPrefix(end.method, refused->first);
      cause = std::move(refused->second);
    }
  }
  return Error(codeFor(rc), prefix + ": " + cause);
}

}  // namespace vantu::http
