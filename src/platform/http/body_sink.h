// body_sink.h: what a transfer keeps of a response body (only the http
// module includes this).
//
// The sink takes the body's chunks as they arrive and keeps what the
// request's BodyLimit allows: at most `success` bytes of a 2xx body, at most
// `other` of any other. The rest is dropped, and up to kMaxDrainBytes of it
// is read so that a short answer leaves its connection ready for the next
// request; past that, or when a refusing limit refuses a 2xx body, the sink
// tells the transfer to stop. Room for what is kept is taken at once (before
// the first byte when the length is known, else once the body passes 1 MiB),
// so that a large body is never copied while it grows.
// No curl: one sink per transfer, on the thread that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_client.h"
#include "platform/http/transfer_state.h"

namespace vantu::http {

class BodySink {
 public:
  explicit BodySink(BodyLimit limit) : limit_(limit) {}
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // The body of a response with `status` starts; `announced` is its
  // Content-Length when it has one. kReceivingBody, or kBodyRefused when
  // the length already says that a refusing limit refuses it (nothing is
  // then read).
  [[nodiscard]] TransferState Begin(int status, std::optional<std::uint64_t> announced);

  // Takes the next chunk, after Begin: keeps what still fits, drops the
  // rest. kReceivingBody to go on; kBodyCut when the dropped bytes passed
  // kMaxDrainBytes (an answer all the same), kBodyRefused when a refusing
  // limit was passed (nothing of the chunk kept), kBodyNotStored when memory
  // ran out: the transfer stops at those three.
  [[nodiscard]] TransferState Take(std::string_view chunk);

  // The bytes kept, and whether any were dropped or refused.
  std::string& Body() { return body_; }
  bool Truncated() const { return truncated_; }

 private:
  // The most of this body that is kept.
  std::size_t keep() const { return success_ ? limit_.success : limit_.other; }
  bool refuses() const { return success_ && limit_.refuseLongerSuccess; }

  BodyLimit limit_;
  bool success_ = false;  // a 2xx body
  std::string body_;
  std::size_t dropped_ = 0;  // bytes read past the kept ones
  bool truncated_ = false;
};

}  // namespace vantu::http
