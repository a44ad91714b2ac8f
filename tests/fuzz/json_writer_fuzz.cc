// Arbitrary strings, doubles and integers written by the JSON writer always
// read back through nlohmann-json to the same values, with each invalid
// UTF-8 byte read back as U+FFFD; a NaN or infinity fails the document.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_util.h"
#include "platform/json_writer.h"

namespace {

using Value = std::variant<std::string, double, int64_t, bool, std::nullptr_t>;

struct Member {
  std::string key;  // empty with inObject false: a bare array element
  bool inObject = false;
  Value value;
};

void Write(vantu::json::Writer& w, const Value& v) {
  if (auto* s = std::get_if<std::string>(&v))
    w.String(*s);
  else if (auto* d = std::get_if<double>(&v))
    w.Double(*d);
  else if (auto* i = std::get_if<int64_t>(&v))
    w.Int(*i);
  else if (auto* b = std::get_if<bool>(&v))
    w.Bool(*b);
  else
    w.Null();
}

void CheckSame(const nlohmann::json& j, const Value& v) {
  using vantu::fuzz::Check;
  if (auto* s = std::get_if<std::string>(&v)) {
    Check(j.is_string() && j.get<std::string>() == vantu::fuzz::ReplaceInvalidUTF8(*s),
          "string reads back");
  } else if (auto* d = std::get_if<double>(&v)) {
    Check(j.is_number() && j.get<double>() == *d, "double reads back");
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    Check(j.is_number_integer() && j.get<int64_t>() == *i, "integer reads back");
  } else if (auto* b = std::get_if<bool>(&v)) {
    Check(j.is_boolean() && j.get<bool>() == *b, "bool reads back");
  } else {
    Check(j.is_null(), "null reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Member> members;
  bool finite = true;
  while (in.remaining_bytes() > 0 && members.size() < 64) {
    Member m;
    m.inObject = in.ConsumeBool();
    if (m.inObject) m.key = in.ConsumeRandomLengthString(64);
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        m.value = in.ConsumeRandomLengthString(256);
        break;
      case 1:
        m.value = in.ConsumeFloatingPoint<double>();
        break;
      case 2: {
        // Raw bits reach subnormals, NaNs and infinities too.
        uint64_t bits = in.ConsumeIntegral<uint64_t>();
        double d;
        static_assert(sizeof d == sizeof bits);
        __builtin_memcpy(&d, &bits, sizeof d);
        m.value = d;
        break;
      }
      case 3:
        m.value = in.ConsumeIntegral<int64_t>();
        break;
      case 4:
        m.value = in.ConsumeBool();
        break;
      default:
        m.value = nullptr;
        break;
    }
    if (auto* d = std::get_if<double>(&m.value); d && !std::isfinite(*d)) finite = false;
    members.push_back(std::move(m));
  }

  vantu::json::Writer w;
  w.BeginArray();
  for (const auto& m : members) {
    if (m.inObject) {
      w.BeginObject();
      w.Key(m.key);
    }
    Write(w, m.value);
    if (m.inObject) w.EndObject();
  }
  w.EndArray();
  auto text = w.Finish();
  if (!finite) {
    vantu::fuzz::Check(!text.has_value(), "a non-finite double fails the document");
    return 0;
  }
  vantu::fuzz::Check(text.has_value(), "a finite document is written");
  // Compact, control characters escaped, nothing but valid UTF-8.
  for (unsigned char c : *text) vantu::fuzz::Check(c >= 0x20, "no raw control character");
  vantu::fuzz::Check(vantu::fuzz::IsValidUTF8(*text), "output is UTF-8");
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  vantu::fuzz::Check(!doc.is_discarded(), "output parses");
  vantu::fuzz::Check(doc.is_array() && doc.size() == members.size(), "one element per value");
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const nlohmann::json& e = doc[i];
    if (m.inObject) {
      vantu::fuzz::Check(e.is_object() && e.size() == 1, "one-member object");
      auto it = e.begin();
      vantu::fuzz::Check(it.key() == vantu::fuzz::ReplaceInvalidUTF8(m.key), "key reads back");
      CheckSame(it.value(), m.value);
    } else {
      CheckSame(e, m.value);
    }
  }
  return 0;
}
