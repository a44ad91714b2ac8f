// transfer_state.h: how far one HTTP transfer has got (only the http module
// includes this).
//
// curl's callbacks move a transfer through these states on the thread that
// runs it, and the error of a transfer that did not end well is worded from
// the state it ended in (transfer_error.h). Cancellation is not among them:
// it is the transfer loop's outcome, and the state then still tells how far
// the response had got.
#pragma once

#include <cstdint>

namespace vantu::http {

enum class TransferState : std::uint8_t {
  // No socket opened yet (none needed when a kept-alive connection is reused).
  kConnecting,
  // A socket opened; the request goes out and the status line is awaited
  // (also after an interim 1xx answer).
  kAwaitingResponse,
  // A status line arrived; its header block is not over.
  kReadingHead,
  // The head of a 3xx with a Location is complete: curl drops its body
  // (without handing it over) and requests the target.
  kFollowing,
  // The final response's head is complete; no body byte yet.
  kHeadDone,
  // The final response's body arrives.
  kReceivingBody,
  // The body went on past what is kept and drained: the transfer was cut,
  // and the response is an answer like any other.
  kBodyCut,
  // A 2xx body longer than a refusing BodyLimit: the transfer was cut, and
  // the response carries an error.
  kBodyRefused,
  // Memory ran out storing the body: the transfer was cut.
  kBodyNotStored,
  // The body of a response being followed went on past what is drained: the
  // transfer was cut and the call fails.
  kRedirectBodyCut,
};

// The final response's status and head arrived: a failure from here on is
// the response's body error, not the call's.
constexpr bool HasFinalResponse(TransferState s) {
  return s == TransferState::kHeadDone || s == TransferState::kReceivingBody ||
         s == TransferState::kBodyCut || s == TransferState::kBodyRefused ||
         s == TransferState::kBodyNotStored;
}

// Before the end of a response head (the first one's, or a redirect
// target's).
constexpr bool IsBeforeHeadEnd(TransferState s) {
  return s == TransferState::kConnecting || s == TransferState::kAwaitingResponse ||
         s == TransferState::kReadingHead;
}

}  // namespace vantu::http
