// state_printer.h: TransferState by name in the http tests' messages.
#pragma once

#include <ostream>

#include "platform/http/transfer_state.h"

namespace vantu::http {

inline void PrintTo(TransferState s, std::ostream* os) {
  switch (s) {
    case TransferState::kConnecting:
      *os << "kConnecting";
      return;
    case TransferState::kAwaitingResponse:
      *os << "kAwaitingResponse";
      return;
    case TransferState::kReadingHead:
      *os << "kReadingHead";
      return;
    case TransferState::kFollowing:
      *os << "kFollowing";
      return;
    case TransferState::kHeadDone:
      *os << "kHeadDone";
      return;
    case TransferState::kReceivingBody:
      *os << "kReceivingBody";
      return;
    case TransferState::kBodyCut:
      *os << "kBodyCut";
      return;
    case TransferState::kBodyRefused:
      *os << "kBodyRefused";
      return;
    case TransferState::kBodyNotStored:
      *os << "kBodyNotStored";
      return;
    case TransferState::kRedirectBodyCut:
      *os << "kRedirectBodyCut";
      return;
  }
  *os << static_cast<int>(s);
}

}  // namespace vantu::http
