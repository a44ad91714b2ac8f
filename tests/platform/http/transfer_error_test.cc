#include "platform/http/transfer_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/http/state_printer.h"

namespace vantu::http {
namespace {

using S = TransferState;

// One ended transfer to "http://h/a" (a GET unless the row says otherwise)
// and the error it is worded as.
struct Case {
  std::string name;
  TransferEnd end;
  ErrorCode wantCode;
  std::string wantMessage;
};

TransferEnd Ended(std::optional<CURLcode> result, S state) {
  TransferEnd end;
  end.method = "GET";
  end.url = "http://h/a";
  end.result = result;
  end.state = state;
  end.effectiveUrl = "http://h/a";
  return end;
}

template <typename F>
TransferEnd With(TransferEnd end, F change) {
  change(end);
  return end;
}

TEST(TransferErrorTest, WordsEachEnding) {
  const std::vector<Case> cases = {
      {"curl's error buffer",
       With(Ended(CURLE_COULDNT_CONNECT, S::kAwaitingResponse),
            [](TransferEnd& e) { e.curlText = "Failed to connect to h port 80: refused"; }),
       ErrorCode::kUnavailable, "Get \"http://h/a\": Failed to connect to h port 80: refused"},
      {"curl's text for the code when the buffer is empty",
       Ended(CURLE_RECV_ERROR, S::kReceivingBody), ErrorCode::kUnavailable,
       "Get \"http://h/a\": Failure when receiving data from the peer"},
      {"the time limit", Ended(CURLE_OPERATION_TIMEDOUT, S::kAwaitingResponse),
       ErrorCode::kDeadlineExceeded, "Get \"http://h/a\": Timeout was reached"},
      {"the method named as the texts name it",
       With(Ended(CURLE_GOT_NOTHING, S::kAwaitingResponse),
            [](TransferEnd& e) { e.method = "pOST"; }),
       ErrorCode::kUnavailable,
       "Post \"http://h/a\": Server returned nothing (no headers, no data)"},
      {"after redirects, the URL that failed",
       With(Ended(CURLE_TOO_MANY_REDIRECTS, S::kFollowing),
            [](TransferEnd& e) {
              e.method = "POST";
              e.redirects = 10;
              e.effectiveUrl = "http://h/loop";
            }),
       ErrorCode::kUnavailable, "Post \"http://h/loop\": Number of redirects hit maximum amount"},
      {"no redirect: the request's URL whatever curl has",
       With(Ended(CURLE_GOT_NOTHING, S::kAwaitingResponse),
            [](TransferEnd& e) { e.effectiveUrl = "http://h/other"; }),
       ErrorCode::kUnavailable,
       "Get \"http://h/a\": Server returned nothing (no headers, no data)"},
      {"a refused 2xx body",
       With(Ended(CURLE_WRITE_ERROR, S::kBodyRefused),
            [](TransferEnd& e) {
              e.successLimit = 999;
              e.curlText = "Failure writing output to destination";
            }),
       ErrorCode::kFailedPrecondition, "Get \"http://h/a\": response body larger than 999 bytes"},
      {"a body memory could not hold",
       With(Ended(CURLE_WRITE_ERROR, S::kBodyNotStored),
            [](TransferEnd& e) { e.curlText = "Failure writing output to destination"; }),
       ErrorCode::kUnavailable, "Get \"http://h/a\": out of memory storing the response body"},
      {"a followed body that went on too long",
       With(Ended(CURLE_ABORTED_BY_CALLBACK, S::kRedirectBodyCut),
            [](TransferEnd& e) { e.curlText = "Callback aborted"; }),
       ErrorCode::kUnavailable,
       "Get \"http://h/a\": redirect response body larger than 65536 bytes"},
      {"a header line over curl's limit", Ended(CURLE_OUT_OF_MEMORY, S::kReadingHead),
       ErrorCode::kUnavailable, "Get \"http://h/a\": response header too large"},
      {"before any status line", Ended(CURLE_OUT_OF_MEMORY, S::kAwaitingResponse),
       ErrorCode::kUnavailable, "Get \"http://h/a\": response header too large"},
      {"out of memory after the head is curl's", Ended(CURLE_OUT_OF_MEMORY, S::kHeadDone),
       ErrorCode::kUnavailable, "Get \"http://h/a\": Out of memory"},
      {"out of memory with curl's own words",
       With(Ended(CURLE_OUT_OF_MEMORY, S::kReadingHead),
            [](TransferEnd& e) { e.curlText = "failed to allocate"; }),
       ErrorCode::kUnavailable, "Get \"http://h/a\": failed to allocate"},
      {"no socket at all",
       With(Ended(CURLE_COULDNT_CONNECT, S::kConnecting),
            [](TransferEnd& e) {
              e.socketErrno = EMFILE;
              e.curlText = "Failed to connect to h port 80";
            }),
       ErrorCode::kUnavailable, "Get \"http://h/a\": socket: too many open files"},
      {"a socket opened, then a failed one",
       With(Ended(CURLE_COULDNT_CONNECT, S::kAwaitingResponse),
            [](TransferEnd& e) {
              e.socketErrno = EMFILE;
              e.curlText = "Failed to connect to h port 80";
            }),
       ErrorCode::kUnavailable, "Get \"http://h/a\": Failed to connect to h port 80"},
      {"no socket, another failure",
       With(Ended(CURLE_COULDNT_RESOLVE_HOST, S::kConnecting),
            [](TransferEnd& e) {
              e.socketErrno = EMFILE;
              e.curlText = "Could not resolve host: h";
            }),
       ErrorCode::kUnavailable, "Get \"http://h/a\": Could not resolve host: h"},
      {"a redirect to a scheme compiled out",
       With(Ended(CURLE_UNSUPPORTED_PROTOCOL, S::kFollowing),
            [](TransferEnd& e) {
              e.location = "ftp://files/x";
              e.curlText = "Unsupported protocol";
            }),
       ErrorCode::kUnavailable,
       "Get \"ftp://files/x\": Protocol \"ftp\" not supported or disabled in libcurl"},
      {"after a redirect, from the URL that failed",
       With(Ended(CURLE_URL_MALFORMAT, S::kFollowing),
            [](TransferEnd& e) {
              e.redirects = 1;
              e.effectiveUrl = "http://h/b";
              e.location = "ftps://files/x";
            }),
       ErrorCode::kUnavailable,
       "Get \"ftps://files/x\": Protocol \"ftps\" not supported or disabled in libcurl"},
      {"a redirect to a scheme no libcurl knows stays curl's",
       With(Ended(CURLE_UNSUPPORTED_PROTOCOL, S::kFollowing),
            [](TransferEnd& e) {
              e.location = "foo://x/";
              e.curlText = "Protocol \"foo\" not supported or disabled in libcurl";
            }),
       ErrorCode::kUnavailable,
       "Get \"http://h/a\": Protocol \"foo\" not supported or disabled in libcurl"},
      {"a scheme compiled out, but no Location",
       With(Ended(CURLE_UNSUPPORTED_PROTOCOL, S::kHeadDone),
            [](TransferEnd& e) { e.curlText = "Unsupported protocol"; }),
       ErrorCode::kUnavailable, "Get \"http://h/a\": Unsupported protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = TransferError(c.end);
    EXPECT_EQ(err.Message(), c.wantMessage);
    EXPECT_EQ(err.Code(), c.wantCode);
  }
}

TEST(TransferErrorTest, CancellationIsTheContextsError) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  for (S state : {S::kConnecting, S::kReceivingBody}) {
    TransferEnd end = Ended(std::nullopt, state);
    end.contextError = ctx.Err();
    end.redirects = 1;
    end.effectiveUrl = "http://h/b";
    Error err = TransferError(end);
    EXPECT_EQ(err.Message(), "Get \"http://h/b\": context canceled");
    EXPECT_TRUE(err.Is(Canceled()));
    EXPECT_EQ(err.Code(), ErrorCode::kCancelled);
  }
  // A deadline keeps its code.
  TransferEnd end = Ended(std::nullopt, S::kAwaitingResponse);
  end.contextError = DeadlineExceeded();
  Error err = TransferError(end);
  EXPECT_TRUE(err.Is(DeadlineExceeded()));
  EXPECT_EQ(err.Code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(err.Message(), "Get \"http://h/a\": context deadline exceeded");
  // Stopped with no error recorded reads as cancelled all the same.
  Error none = TransferError(Ended(std::nullopt, S::kConnecting));
  EXPECT_TRUE(none.Is(Canceled()));
}

TEST(TransferErrorTest, WhatIsAnAnswer) {
  EXPECT_TRUE(EndedWithAnswer(CURLE_OK, S::kReceivingBody));
  EXPECT_TRUE(EndedWithAnswer(CURLE_OK, S::kHeadDone));
  EXPECT_TRUE(EndedWithAnswer(CURLE_WRITE_ERROR, S::kBodyCut));
  for (S state : {S::kBodyRefused, S::kBodyNotStored, S::kReceivingBody}) {
    EXPECT_FALSE(EndedWithAnswer(CURLE_WRITE_ERROR, state)) << testing::PrintToString(state);
  }
  EXPECT_FALSE(EndedWithAnswer(CURLE_RECV_ERROR, S::kBodyCut));
}

}  // namespace
}  // namespace vantu::http
