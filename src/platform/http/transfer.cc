#include "platform/http/transfer.h"

#include <cctype>
#include <new>

#include "platform/text.h"

namespace vantu::http {

bool Transfer::InBody() const {
  return state_ == TransferState::kReceivingBody || state_ == TransferState::kBodyCut ||
         state_ == TransferState::kBodyRefused || state_ == TransferState::kBodyNotStored;
}

void Transfer::OnSocketOpened() {
  if (state_ == TransferState::kConnecting) state_ = TransferState::kAwaitingResponse;
}

void Transfer::OnSocketFailed(int errnum) {
  if (state_ == TransferState::kConnecting) socketErrno_ = errnum;
}

void Transfer::OnHeaderLine(std::string_view line) {
  // curl hands over the body of the final response only, so the lines after
  // it are a chunked body's trailers.
  if (InBody()) return;
  if (line.starts_with("HTTP/")) {
    // A new response (the first, a redirect's target or one after a 1xx).
    state_ = TransferState::kReadingHead;
    status_ = 0;
    location_.reset();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') return;
        code = code * 10 + (c - '0');
      }
      status_ = code;
    }
    return;
  }
  if (state_ != TransferState::kReadingHead) return;
  if (line == "\r\n" || line == "\n") {
    // An interim 1xx answer is followed by the real one.
    if (status_ < 200) {
      state_ = TransferState::kAwaitingResponse;
    } else if (status_ < 400 && status_ >= 300 && location_) {
      state_ = TransferState::kFollowing;
    } else {
      state_ = TransferState::kHeadDone;
    }
  } else if (line.size() > 9 && EqualsIgnoringAsciiCase(line.substr(0, 9), "location:")) {
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
      value.remove_suffix(1);
    location_.emplace();
    try {
      location_->assign(value);
    } catch (const std::bad_alloc&) {
      location_->clear();  // only error texts use it
    }
  }
}

bool Transfer::OnProgress(std::uint64_t downloaded) {
  if (state_ == TransferState::kFollowing && downloaded > kMaxDrainBytes) {
    state_ = TransferState::kRedirectBodyCut;
    return false;
  }
  return true;
}

bool Transfer::BeginBody(std::optional<std::uint64_t> announced) {
  state_ = sink_.Begin(status_, announced);
  return state_ == TransferState::kReceivingBody;
}

bool Transfer::TakeBody(std::string_view chunk) {
  state_ = sink_.Take(chunk);
  return state_ == TransferState::kReceivingBody;
}

}  // namespace vantu::http
