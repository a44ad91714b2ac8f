#include "platform/http/transfer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/http/state_printer.h"

namespace vantu::http {
namespace {

using S = TransferState;

// What curl's callbacks hand over, in order.
struct Event {
  enum Kind { kSocket, kLine, kBody, kProgress } kind;
  std::string text;      // a header line or a body chunk
  long number = 0;       // the socket's errno, or the bytes downloaded
  bool wantGoOn = true;  // for kBody and kProgress: the transfer goes on
};
Event Socket(int errnum) { return {Event::kSocket, "", errnum}; }
Event Line(std::string line) { return {Event::kLine, std::move(line)}; }
Event Chunk(std::string chunk, bool goOn = true) {
  return {Event::kBody, std::move(chunk), 0, goOn};
}
Event Progress(long downloaded, bool goOn = true) {
  return {Event::kProgress, "", downloaded, goOn};
}

struct Case {
  std::string name;
  std::vector<Event> events;
  S wantState;
  int wantStatus;
  std::optional<std::string> wantLocation;
  int wantSocketErrno = 0;
};

TEST(TransferTest, StatesFollowWhatCurlHandsOver) {
  const Event opened = Socket(0);
  const Event ok = Line("HTTP/1.1 200 OK\r\n");
  const Event end = Line("\r\n");
  const Event found = Line("HTTP/1.1 302 Found\r\n");
  const Event location = Line("Location: /next \r\n");
  const std::vector<Case> cases = {
      {"nothing yet", {}, S::kConnecting, 0, std::nullopt},
      {"no socket could be had",
       {Socket(EMFILE), Socket(ENFILE)},
       S::kConnecting,
       0,
       std::nullopt,
       ENFILE},
      {"a later socket failure after one opened",
       {opened, Socket(EMFILE)},
       S::kAwaitingResponse,
       0,
       std::nullopt},
      {"a kept-alive connection opens no socket", {ok}, S::kReadingHead, 200, std::nullopt},
      {"head being read",
       {opened, ok, Line("Content-Length: 5\r\n")},
       S::kReadingHead,
       200,
       std::nullopt},
      {"head done", {opened, ok, end}, S::kHeadDone, 200, std::nullopt},
      {"a bare LF ends a head too", {opened, ok, Line("\n")}, S::kHeadDone, 200, std::nullopt},
      {"after a 1xx the real status line is awaited",
       {opened, Line("HTTP/1.1 100 Continue\r\n"), end},
       S::kAwaitingResponse,
       100,
       std::nullopt},
      {"1xx then the final answer",
       {opened, Line("HTTP/1.1 100 Continue\r\n"), end, Line("HTTP/1.1 201 Created\r\n"), end},
       S::kHeadDone,
       201,
       std::nullopt},
      {"a status line without a code ends no head",
       {opened, Line("HTTP/1.1 2x0 OK\r\n"), end},
       S::kAwaitingResponse,
       0,
       std::nullopt},
      {"a redirect is followed", {opened, found, location, end}, S::kFollowing, 302, "/next"},
      {"Location in any case, spaces trimmed",
       {opened, found, Line("lOcAtIoN:\t /x\t\r\n"), end},
       S::kFollowing,
       302,
       "/x"},
      {"an empty Location still redirects",
       {opened, found, Line("Location: \r\n"), end},
       S::kFollowing,
       302,
       ""},
      {"a 3xx without Location is final", {opened, found, end}, S::kHeadDone, 302, std::nullopt},
      {"a 4xx with Location is final",
       {opened, Line("HTTP/1.1 404 Not Found\r\n"), location, end},
       S::kHeadDone,
       404,
       "/next"},
      {"the redirect's target starts afresh",
       {opened, found, location, end, opened, Line("HTTP/1.1 200 OK\r\n")},
       S::kReadingHead,
       200,
       std::nullopt},
      {"a followed body is drained up to the limit",
       {opened, found, location, end, Progress(kMaxDrainBytes)},
       S::kFollowing,
       302,
       "/next"},
      {"a followed body past the limit is cut",
       {opened, found, location, end, Progress(kMaxDrainBytes + 1, false)},
       S::kRedirectBodyCut,
       302,
       "/next"},
      {"a final body is never cut by its progress",
       {opened, ok, end, Chunk("a"), Progress(1 << 30)},
       S::kReceivingBody,
       200,
       std::nullopt},
      {"a 3xx whose body curl hands over is final",
       {opened, found, location, end, Chunk("moved")},
       S::kReceivingBody,
       302,
       "/next"},
      {"trailers change nothing",
       {opened, ok, end, Chunk("a"), Line("Location: /t\r\n"), Line("HTTP/1.1 500 X\r\n"), end},
       S::kReceivingBody,
       200,
       std::nullopt},
      {"the body's own stop",
       {opened, ok, end, Chunk(std::string(kMaxDrainBytes + 1, 'x'), false)},
       S::kBodyCut,
       200,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t({});
    for (size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      const Event& e = c.events[i];
      switch (e.kind) {
        case Event::kSocket:
          if (e.number == 0) {
            t.OnSocketOpened();
          } else {
            t.OnSocketFailed(static_cast<int>(e.number));
          }
          break;
        case Event::kLine:
          t.OnHeaderLine(e.text);
          break;
        case Event::kBody: {
          bool goOn = t.InBody() || t.BeginBody(std::nullopt);
          goOn = goOn && t.TakeBody(e.text);
          EXPECT_EQ(goOn, e.wantGoOn);
          break;
        }
        case Event::kProgress:
          EXPECT_EQ(t.OnProgress(static_cast<std::uint64_t>(e.number)), e.wantGoOn);
          break;
      }
    }
    EXPECT_EQ(t.State(), c.wantState);
    EXPECT_EQ(t.Status(), c.wantStatus);
    EXPECT_EQ(t.Location(), c.wantLocation);
    EXPECT_EQ(t.SocketErrno(), c.wantSocketErrno);
  }
}

// The body's status is the final response's: a 2xx over a refusing limit is
// refused, an error answer is kept in part.
TEST(TransferTest, BodyIsKeptByTheFinalStatus) {
  for (auto [line, wantState, wantKept] :
       {std::tuple{"HTTP/1.1 200 OK\r\n", S::kBodyRefused, ""},
        std::tuple{"HTTP/1.1 500 Oops\r\n", S::kReceivingBody, "ab"}}) {
    SCOPED_TRACE(line);
    Transfer t({.success = 1, .other = 2, .refuseLongerSuccess = true});
    t.OnHeaderLine(line);
    t.OnHeaderLine("\r\n");
    ASSERT_FALSE(t.InBody());
    EXPECT_EQ(t.BeginBody(5), wantState == S::kReceivingBody);
    EXPECT_EQ(t.State(), wantState);
    if (wantState == S::kReceivingBody) {
      EXPECT_TRUE(t.InBody());
      EXPECT_TRUE(t.TakeBody("abcde"));
    }
    EXPECT_EQ(t.Sink().Body(), wantKept);
    EXPECT_TRUE(t.Sink().Truncated());
  }
}

}  // namespace
}  // namespace vantu::http
