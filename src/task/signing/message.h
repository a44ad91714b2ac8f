// message.h: the bytes an operator signs for one task, and the checks on the
// fields that travel beside it.
//
// The signed message of a task is
//
//   vantu-task-v1\n
//   host: <host>\n
//   nonce: <nonce>\n
//   expires: <expires, exactly as sent>\n
//   type: <type>\n
//   timeout: <timeout in decimal>\n
//   \n
//   <command, exactly>
//
// The agent builds it from its own host name and the task's fields;
// vantu-task-sign builds it from the operator's. The task id is not part of
// it: the backend assigns that.
//
// Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vantu::signing {

// The namespace of every task signature (ssh-keygen -n).
inline constexpr std::string_view kNamespace = "vantu-task";
// How far ahead a task's expiry may lie.
inline constexpr std::chrono::hours kMaxValidity{7 * 24};
// A nonce's length in characters.
inline constexpr size_t kMinNonceLength = 16;
inline constexpr size_t kMaxNonceLength = 64;

struct MessageFields {
  std::string_view host{};
  std::string_view nonce{};
  std::string_view expires{};
  std::string_view type{};
  int64_t timeout = 0;
  std::string_view command{};
};

// The message above. Fails with kInvalidArgument naming the field ("nonce:
// holds a line break or NUL") when host, nonce, expires or type holds CR,
// LF or NUL, which would let one field pass for another.
[[nodiscard]] std::expected<std::string, Error> BuildMessage(const MessageFields& fields);

// True for 16 to 64 characters of A-Z a-z 0-9 _ -.
[[nodiscard]] bool ValidNonce(std::string_view nonce);

// An RFC 3339 time ("2024-05-01T08:30:00Z", "2024-05-01T10:30:00.5+02:00")
// as a point in time. Fails with kInvalidData for anything else, an
// impossible date included. A time outside what the system clock can hold
// (before 1678 or after 2261) is its first or last whole second there.
[[nodiscard]] std::expected<std::chrono::system_clock::time_point, Error> ParseRFC3339(
    std::string_view text);

}  // namespace vantu::signing
