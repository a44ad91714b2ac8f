#include "platform/http/body_sink.h"

#include <algorithm>
#include <new>

namespace vantu::http {
namespace {

// A body that grows past this is given the room of its whole limit at once,
// so that it is never copied again while it grows (a copy would hold it
// twice for a moment).
constexpr std::size_t kGrowStep = 1 << 20;

// Room for `n` bytes of body, or nothing when there is none to spare: the
// body then grows as usual, and fails on its own if memory runs out.
void reserveBody(std::string& body, std::size_t n) {
  if (n <= body.capacity() || n > body.max_size()) return;
  try {
    body.reserve(n);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

TransferState BodySink::Begin(int status, std::optional<std::uint64_t> announced) {
  success_ = status >= 200 && status <= 299;
  if (announced) {
    if (refuses() && *announced > keep()) {
      truncated_ = true;
      return TransferState::kBodyRefused;
    }
    reserveBody(body_, static_cast<std::size_t>(std::min<std::uint64_t>(*announced, keep())));
  }
  return TransferState::kReceivingBody;
}

TransferState BodySink::Take(std::string_view chunk) {
  const std::size_t n = chunk.size();
  const std::size_t room = keep() - std::min(keep(), body_.size());
  const std::size_t take = std::min(room, n);
  if (take < n) {
    truncated_ = true;
    if (refuses()) return TransferState::kBodyRefused;
  }
  if (body_.size() + take > body_.capacity() && body_.size() + take > kGrowStep) {
    reserveBody(body_, keep());
  }
  try {
    body_.append(chunk.data(), take);
  } catch (const std::bad_alloc&) {
    return TransferState::kBodyNotStored;
  }
  dropped_ += n - take;
  if (dropped_ > kMaxDrainBytes) return TransferState::kBodyCut;
  return TransferState::kReceivingBody;
}

}  // namespace vantu::http
