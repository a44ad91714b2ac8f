// transfer.h: what one transfer has received, as curl's callbacks report it
// (only the http module includes this).
//
// The callbacks of http_client.cc hand over what curl sees (the sockets it
// opens, each header line, each body chunk, the drained bytes of a response
// it follows) and pass back whether the transfer goes on; the Transfer keeps
// one TransferState and what the error text and the Response need (status,
// Location, the body). No curl: one Transfer per call, on the thread that
// runs the transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/body_sink.h"
#include "platform/http/http_client.h"
#include "platform/http/transfer_state.h"

namespace vantu::http {

class Transfer {
 public:
  explicit Transfer(BodyLimit limit) : sink_(limit) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  TransferState State() const { return state_; }
  // The status of the response whose head is being read or was read last;
  // 0 before any, or when its status line has no three-digit code.
  int Status() const { return status_; }
  // That response's Location value, when it has one (empty when it could
  // not be stored: only error texts use it).
  const std::optional<std::string>& Location() const { return location_; }
  // The errno of the last socket that could not be opened while none was
  // (0 for none): curl words that as "Couldn't connect to server".
  int SocketErrno() const { return socketErrno_; }
  // The body kept so far, and whether any of it was dropped or refused.
  BodySink& Sink() { return sink_; }

  // curl asked for a socket and got one, or the socket call failed with
  // `errnum`.
  void OnSocketOpened();
  void OnSocketFailed(int errnum);
  // One header line as curl hands it over, line end included: status lines
  // (of the first response, a redirect's target or one after a 1xx), header
  // fields, the blank line that ends a head, and trailers.
  void OnHeaderLine(std::string_view line);
  // `downloaded` body bytes of the current response so far. False when the
  // transfer is to stop: the body of a response being followed passed
  // kMaxDrainBytes.
  [[nodiscard]] bool OnProgress(std::uint64_t downloaded);
  // Whether the body has started: the next chunk is not the first.
  bool InBody() const;
  // The body starts, with its Content-Length when it has one. False when
  // the transfer is to stop (the length is refused).
  [[nodiscard]] bool BeginBody(std::optional<std::uint64_t> announced);
  // A body chunk, after BeginBody. False when the transfer is to stop
  // (State() tells why).
  [[nodiscard]] bool TakeBody(std::string_view chunk);

 private:
  TransferState state_ = TransferState::kConnecting;
  int status_ = 0;
  std::optional<std::string> location_;
  int socketErrno_ = 0;
  BodySink sink_;
};

}  // namespace vantu::http
