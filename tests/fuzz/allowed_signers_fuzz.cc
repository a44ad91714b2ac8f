// Any allowed_signers text: the syntax check never crashes, a refusal names
// its line, and the lines kept for a namespace are lines of the text that
// check on their own, with the line count unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "task/signing/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto checked = vantu::signing::CheckAllowedSigners(text);
  if (!checked) {
    const std::string& m = checked.error().Message();
    vantu::fuzz::Check(m.starts_with("line ") || m == "holds a NUL byte", "refusal names its line");
    return 0;
  }
  std::string kept = vantu::signing::LinesForNamespace(text, "vantu-task");
  vantu::fuzz::Check(vantu::signing::CheckAllowedSigners(kept).has_value(), "kept lines check");
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) lines += text[i] == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  size_t keptLines = 0;
  for (char c : kept) keptLines += c == '\n';
  vantu::fuzz::Check(keptLines == lines, "line count kept");
  return 0;
}
