// signed_task.h: tasks signed the way vantu-task-sign signs them, for the
// tests of signed tasks (header-only: its users link vantu_signing).
//
//   SignedTaskJson t{.taskId = "t1", .command = "uptime", .timeout = 30,
//                    .nonce = NewNonce(), .expires = ExpiresIn(1h)};
//   SignTask(t, key, "web-01");  // t.signature set
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/ssh_keys.h"
#include "task/signing/message.h"

namespace vantu::testsupport {

// The signature of the message built from `fields` (signing::BuildMessage,
// as vantu-task-sign builds it), made by `key` in the namespace
// "vantu-task". Fields the message cannot hold fail the calling test.
inline std::string SignTask(const SshKey& key, const signing::MessageFields& fields) {
  auto message = signing::BuildMessage(fields);
  EXPECT_TRUE(message) << message.error().Message();
  return message ? key.Sign(*message) : std::string();
}

// `task` signed by `key` for `host`: its signature set from its fields.
inline void SignTask(SignedTaskJson& task, const SshKey& key, std::string_view host) {
  task.signature = SignTask(key, {.host = host,
                                  .nonce = task.nonce,
                                  .expires = task.expires,
                                  .type = task.type,
                                  .timeout = task.timeout,
                                  .command = task.command});
}

}  // namespace vantu::testsupport
