// Any poll answer body, its signed fields checked as the gate checks them
// before any ssh-keygen run: never a crash; what passes has a sound nonce, a
// signature within the cap and a message of the fixed form ending in the
// command; what is refused says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "task/client/poll_decode.h"
#include "task/signing/message.h"
#include "task/signing/task_gate.h"

namespace {

const std::string* textOf(const vantu::task::LooseText& field) {
  return field.kind == vantu::task::LooseText::Kind::kText ? &field.text : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto tasks = vantu::task::DecodePollBody(body);
  if (!tasks) return 0;
  for (const auto& t : *tasks) {
    vantu::signing::SignedTask view{.type = t.type,
                                    .command = t.command,
                                    .timeout = t.timeout,
                                    .nonce = textOf(t.nonce),
                                    .expires = textOf(t.expires),
                                    .signature = textOf(t.signature)};
    auto checked = vantu::signing::CheckSignedFields("web-01", view);
    if (!checked) {
      vantu::fuzz::Check(
          !checked.error().Message().empty() &&
              vantu::signing::RefusalOf(checked.error()) != vantu::signing::Refusal::kNone,
          "a refusal says why");
      continue;
    }
    vantu::fuzz::Check(view.signature->size() <= vantu::signing::kMaxSignatureBytes, "cap");
    vantu::fuzz::Check(vantu::signing::ValidNonce(*view.nonce), "nonce");
    const std::string& m = checked->message;
    vantu::fuzz::Check(m.starts_with("vantu-task-v1\nhost: web-01\nnonce: " + *view.nonce +
                                     "\nexpires: " + *view.expires + "\ntype: "),
                       "message head");
    vantu::fuzz::Check(m.ends_with("\n\n" + t.command), "message ends with the command");
    // The header is exactly six lines: no field added one.
    size_t breaks = 0;
    for (char c : std::string_view(m).substr(0, m.size() - t.command.size())) breaks += c == '\n';
    vantu::fuzz::Check(breaks == 7, "six header lines and the blank line");
  }
  return 0;
}
