#include "task/client/poll_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json_reader.h"
#include "task/client/task_fixtures.h"

namespace vantu::task {
namespace {

using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Decoding of poll bodies.

TEST(PollDecodeTest, Accepted) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<Task> want;
  };
  const Case cases[] = {
      {"envelope", kEnvelope, {kUptime}},
      {"bare array", kBareArray, {kUptime}},
      {"keys in any letter case",
       R"({"CODE":0,"Message":"ok","DATA":[{"Task_ID":"t1","TYPE":"command","Command":"uptime","TimeOut":30}]})",
       {kUptime}},
      {"escaped key", R"([{"task\u005fid":"t1"}])", {{"t1", "", "", 0}}},
      {"unknown keys of every kind ignored",
       R"({"extra":{"a":[1,{"b":null}],"c":1e400},"data":[{"task_id":"t1","x":"y","big":123456789012345678901234567890}],"z":true})",
       {{"t1", "", "", 0}}},
      {"null and missing fields stay empty",
       R"({"code":null,"message":null,"data":[{"task_id":null,"timeout":null,"type":"script"}]})",
       {{"", "script", "", 0}}},
      {"last of repeated keys counts",
       R"([{"timeout":1,"TIMEOUT":2,"task_id":"a","task_id":"b"}])",
       {{"b", "", "", 2}}},
      {"repeated data replaces the list",
       R"({"data":[{"task_id":"a"},{"task_id":"b"}],"data":[{"task_id":"c"}]})",
       {{"c", "", "", 0}}},
      {"null element is an empty task", "[null]", {{"", "", "", 0}}},
      {"int64 limits",
       R"([{"timeout":9223372036854775807},{"timeout":-9223372036854775808},{"timeout":-0}])",
       {{"", "", "", INT64_MAX}, {"", "", "", INT64_MIN}, {"", "", "", 0}}},
      {"white space around", " \r\n\t[ ]\n ", {}},
      {"body null", "null", {}},
      {"data null", R"({"code":0,"data":null})", {}},
      {"no data", R"({"code":1,"message":"nothing"})", {}},
      {"empty array", "[]", {}},
      {"empty", "", {}},
      {"line feed", "\n", {}},
      {"blanks", " \t\r\n\v\f", {}},
      {"unicode blanks", "\u3000\u00a0\u2028\n", {}},
      {"escapes in text",
       R"([{"command":"a\"b\\c\/d\n\u4e2d\ud83d\ude00"}])",
       {{"", "", "a\"b\\c/d\n中\U0001F600", 0}}},
      // Bytes that are not UTF-8 and unpaired surrogates read as U+FFFD.
      {"invalid UTF-8 in text",
       "[{\"command\":\"a\xff\xe4\xb8 \xed\xa0\x80z\"}]",
       {{"", "", "a\uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFDz", 0}}},
      {"invalid UTF-8 in an ignored key",
       "[{\"\xc0\xaf\":1,\"task_id\":\"\xf5\"}]",
       {{"\uFFFD", "", "", 0}}},
      {"unpaired surrogates",
       R"([{"command":"\ud800x\udc00\ud800\u0041\ud83d\ude00"}])",
       {{"", "", "\uFFFDx\uFFFD\uFFFDA\U0001F600", 0}}},
      {"replacement literal in an ignored key",
       R"([{"n":0e0,"m":1e999,"task_id":"t"}])",
       {{"t", "", "", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodePollBody(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The signed-task fields never fail a body: each is absent, a string, or a
// value of another type, whatever the rest of the task holds.
TEST(PollDecodeTest, SignedFieldsTakeAnyValue) {
  using Kind = LooseText::Kind;
  struct Case {
    std::string name;
    std::string fields;  // inside the task object, after its four fields
    Kind nonce, expires, signature;
  };
  const Case cases[] = {
      {"strings", R"("nonce":"n","expires":"e","signature":"s")", Kind::kText, Kind::kText,
       Kind::kText},
      {"absent and null", R"("nonce":null)", Kind::kAbsent, Kind::kAbsent, Kind::kAbsent},
      {"number, boolean, fraction", R"("nonce":7,"expires":true,"signature":1e400)",
       Kind::kOtherType, Kind::kOtherType, Kind::kOtherType},
      {"object and array skipped whole",
       R"("nonce":{"a":[1,{"b":"c"}]},"expires":[["x"],{}],"signature":-99999999999999999999)",
       Kind::kOtherType, Kind::kOtherType, Kind::kOtherType},
      {"any letter case, last counts",
       R"("NONCE":1,"Nonce":"n","expires":"e","Expires":null,"SIGNATURE":"s")", Kind::kText,
       Kind::kAbsent, Kind::kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string task =
        R"({"task_id":"t1","type":"command","command":"uptime","timeout":30,)" + c.fields + "}";
    for (const std::string& body : {"[" + task + "]", R"({"code":0,"data":[)" + task + "]}"}) {
      auto got = DecodePollBody(body);
      ASSERT_TRUE(got) << body << ": " << got.error().Message();
      ASSERT_EQ(got->size(), 1u);
      const Task& t = (*got)[0];
      EXPECT_EQ(t, kUptime);
      EXPECT_EQ(t.nonce.kind, c.nonce);
      EXPECT_EQ(t.expires.kind, c.expires);
      EXPECT_EQ(t.signature.kind, c.signature);
      if (t.nonce.kind == Kind::kText) {
        EXPECT_EQ(t.nonce.text, "n");
      }
      if (t.expires.kind == Kind::kText) {
        EXPECT_EQ(t.expires.text, "e");
      }
      if (t.signature.kind == Kind::kText) {
        EXPECT_EQ(t.signature.text, "s");
      }
    }
  }
}

TEST(PollDecodeTest, Refused) {
  struct Case {
    std::string body;
    std::string reason;  // the text after "解析轮询响应失败: "
  };
  const Case cases[] = {
      // Wrong types fail the whole body; the envelope attempt's reason is kept.
      {R"({"data":[{"task_id":"t1","timeout":"30"}]})",
       "data[0].timeout: expected a 64-bit integer, got a string"},
      {R"({"data":[{"timeout":30.5}]})",
       "data[0].timeout: expected a 64-bit integer, got the number 30.5"},
      {R"({"data":[{"timeout":1e3}]})",
       "data[0].timeout: expected a 64-bit integer, got the number 1e3"},
      {R"({"data":[{"timeout":9223372036854775808}]})",
       "data[0].timeout: expected a 64-bit integer, got the number 9223372036854775808"},
      {R"({"data":[{"timeout":-9223372036854775809}]})",
       "data[0].timeout: expected a 64-bit integer, got the number -9223372036854775809"},
      {R"({"data":[{"timeout":1e400}]})",
       "data[0].timeout: expected a 64-bit integer, got the number 1e400"},
      {R"({"data":[{"a":2e999,"timeout":0e0}]})",
       "data[0].timeout: expected a 64-bit integer, got the number 0e0"},
      {R"({"data":[{"timeout":true}]})",
       "data[0].timeout: expected a 64-bit integer, got a boolean"},
      {R"({"data":[{"task_id":1}]})", "data[0].task_id: expected a string, got a number"},
      {R"({"data":[{"command":{"x":1}}]})", "data[0].command: expected a string, got an object"},
      {R"({"data":[{"type":["script"]}]})", "data[0].type: expected a string, got an array"},
      {R"({"data":{"task_id":"t1"}})", "data: expected an array of tasks, got an object"},
      {R"({"data":["t1"]})", "data[0]: expected a task object, got a string"},
      {R"({"message":7})", "message: expected a string, got a number"},
      // The code is wrong although the data is well formed.
      {R"({"code":"0","message":"ok","data":[{"task_id":"t1","type":"command","command":"uptime","timeout":30}]})",
       "code: expected a 64-bit integer, got a string"},
      {R"({"code":1.5})", "code: expected a 64-bit integer, got the number 1.5"},
      // A bad array is named as the task list it is, with where the bad
      // value starts.
      {R"([{"timeout":"30"}])",
       "[0].timeout: expected a 64-bit integer, got a string at offset 12"},
      {R"([{"task_id":"t1","type":"command","command":"uptime","timeout":30},)"
       R"({"task_id":"t2","timeout":1.5}])",
       "[1].timeout: expected a 64-bit integer, got the number 1.5 at offset 93"},
      {R"([{"task_id":true}])", "[0].task_id: expected a string, got a boolean at offset 12"},
      {R"([{"command":{"x":1}}])", "[0].command: expected a string, got an object at offset 12"},
      {R"([ 7])", "[0]: expected a task object, got a number at offset 2"},
      {R"("tasks")", "expected an object, got a string"},
      {"42", "expected an object, got a number"},
      {"true", "expected an object, got a boolean"},
      // Syntax.
      {"{} x", "unexpected 'x' at offset 3 after the top-level value"},
      {kEnvelope + "]", "unexpected ']' at offset 100 after the top-level value"},
      {"[] []", "unexpected '[' at offset 3 after the top-level value"},
      {"{", "input ends before the JSON value is complete"},
      {R"({"data":[{"task_id":"t1")", "input ends before the JSON value is complete"},
      {"x", "unexpected 'x' at offset 0 where a value should start"},
      {"\xEF\xBB\xBF[]", "unexpected '\\xef' at offset 0 where a value should start"},
      {"<html>", "unexpected '<' at offset 0 where a value should start"},
      {R"({"a" 1})", "unexpected '1' at offset 5 after an object key (expected ':')"},
      {R"({"a":1 "b":2})",
       R"(unexpected '"' at offset 7 after an object member (expected ',' or '}'))"},
      {R"({1:2})", "unexpected '1' at offset 1 where an object key should start"},
      {R"({"a":1,})", "unexpected '}' at offset 7 where an object key should start"},
      {"[1,]", "unexpected ']' at offset 3 where a value should start"},
      {"[1 2]", "unexpected '2' at offset 3 after an array element (expected ',' or ']')"},
      {"[01]", "unexpected '1' at offset 2 after an array element (expected ',' or ']')"},
      {"[-]", "unexpected ']' at offset 2 in a number (expected a digit)"},
      {"[1.]", "unexpected ']' at offset 3 after the decimal point (expected a digit)"},
      {"[1e]", "unexpected ']' at offset 3 in an exponent (expected a digit)"},
      {"1.", "input ends after the decimal point (expected a digit)"},
      {"[trux]", "unexpected 'x' at offset 4 in literal true (expected 'e')"},
      {"nul", "input ends in literal null (expected 'l')"},
      {"[\"a\x01\"]",
       "unexpected '\\x01' at offset 3 in a string (control characters must be escaped)"},
      {"[\"a\nb\"]",
       "unexpected '\\n' at offset 3 in a string (control characters must be escaped)"},
      {R"(["\x"])", "unexpected 'x' at offset 3 in a string escape"},
      {R"(["\u12G4"])", "unexpected 'G' at offset 6 in a \\u escape (expected a hex digit)"},
      {"[\xe4\xb8\xad]", "unexpected '\\xe4' at offset 1 where a value should start"},
      {"[\x80]", "unexpected '\\x80' at offset 1 where a value should start"},
      {"['a']", "unexpected '\\'' at offset 1 where a value should start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodePollBody(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "解析轮询响应失败: " + c.reason);
    EXPECT_EQ(got.error().Code(), ErrorCode::kInvalidData);
  }
}

TEST(PollDecodeTest, EachAttemptOnItsOwn) {
  auto envelope = DecodePollResponse(R"({"code":3,"message":"hi","data":[]})");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->code, 3);
  EXPECT_EQ(envelope->message, "hi");
  EXPECT_TRUE(envelope->data.empty());

  auto list = DecodeTaskList(R"([{"task_id":"t1","timeout":"x"}])");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), "[0].timeout: expected a 64-bit integer, got a string");
  list = DecodeTaskList("[7]");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), "[0]: expected a task object, got a number");
  list = DecodeTaskList("null");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST(PollDecodeTest, NestingLimit) {
  auto nested = [](size_t depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"data":[]})";
  };
  EXPECT_TRUE(DecodePollBody(nested(json::kMaxDepth)).has_value());
  auto deep = DecodePollBody(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(),
            "解析轮询响应失败: nesting deeper than 10000 levels at offset 10004");

  auto brackets = DecodePollBody(std::string(100000, '['));
  ASSERT_FALSE(brackets.has_value());
  EXPECT_EQ(brackets.error().Message(),
            "解析轮询响应失败: nesting deeper than 10000 levels at offset 10000");
  auto objects = DecodePollBody(std::string(100000, '{'));
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().Message(),
            "解析轮询响应失败: unexpected '{' at offset 1 where an object key should start");
}

TEST(PollDecodeTest, HugeBodies) {
  std::mt19937 rng(7);
  std::string garbage(50 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  garbage[0] = '[';  // get past the first byte at least sometimes
  EXPECT_FALSE(DecodePollBody(garbage).has_value());

  // A well-formed body of 50 MB: a long command and a long ignored number.
  std::string command(50 << 20, 'a');
  command[1000] = '\xff';
  std::string body = R"([{"task_id":"t1","n":)" + std::string(1 << 20, '9') + R"(,"command":")" +
                     command + R"("}])";
  auto got = DecodePollBody(body);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].command.size(), command.size() + 2);  // one byte became three
  EXPECT_EQ((*got)[0].command.substr(1000, 3), "\uFFFD");
}

// Mutations of valid bodies: each one decodes or fails, never crashes (run
// under the sanitizers to make this meaningful).
TEST(PollDecodeTest, MutatedBodiesNeverCrash) {
  const std::string seeds[] = {kEnvelope, kBareArray,
                               R"({"data":[{"command":"\ud83d\ude00 \u00e9","timeout":-1e2}]})"};
  const char alphabet[] = "[]{}\",:\\u0123456789.eE+-tfnl \xff\xed\xa0";
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::string body = seeds[rng() % std::size(seeds)];
    for (int edits = 1 + rng() % 4; edits > 0; --edits) {
      size_t at = rng() % (body.size() + 1);
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          body.insert(body.begin() + at, c);
          break;
        case 1:
          if (at < body.size()) body.erase(at, 1);
          break;
        default:
          if (at < body.size()) body[at] = c;
          break;
      }
    }
    auto got = DecodePollBody(body);
    if (!got) {
      EXPECT_THAT(got.error().Message(), StartsWith("解析轮询响应失败: ")) << body;
    }
  }
}

}  // namespace
}  // namespace vantu::task
