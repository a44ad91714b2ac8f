#include "task/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/raw_tcp_server.h"
#include "support/test_server.h"
#include "task/client/json_scan.h"
#include "task/client/poll_decode.h"
#include "task/client/url_escape.h"

namespace vantu::task {

static bool operator==(const Task& a, const Task& b) {
  return a.TaskID == b.TaskID && a.Type == b.Type && a.Command == b.Command &&
         a.Timeout == b.Timeout;
}

[[maybe_unused]] static void PrintTo(const Task& t, std::ostream* os) {
  *os << "{" << t.TaskID << ", " << t.Type << ", " << t.Command << ", " << t.Timeout << "}";
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const Task kUptime{"t1", "command", "uptime", 30};
const std::string kEnvelope =
    R"({"code":0,"message":"ok","data":[{"task_id":"t1","type":"command","command":"uptime","timeout":30}]})";
const std::string kBareArray =
    R"([{"task_id":"t1","type":"command","command":"uptime","timeout":30}])";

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
    auto got = decodePollBody(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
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
       "json: cannot unmarshal string into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"timeout":30.5}]})",
       "json: cannot unmarshal number 30.5 into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"timeout":1e3}]})",
       "json: cannot unmarshal number 1e3 into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"timeout":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Task.data.timeout "
       "of "
       "type int64"},
      {R"({"data":[{"timeout":-9223372036854775809}]})",
       "json: cannot unmarshal number -9223372036854775809 into Go struct field Task.data.timeout "
       "of "
       "type int64"},
      {R"({"data":[{"timeout":1e400}]})",
       "json: cannot unmarshal number 1e400 into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"a":2e999,"timeout":0e0}]})",
       "json: cannot unmarshal number 0e0 into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"timeout":true}]})",
       "json: cannot unmarshal bool into Go struct field Task.data.timeout of type int64"},
      {R"({"data":[{"task_id":1}]})",
       "json: cannot unmarshal number into Go struct field Task.data.task_id of type string"},
      {R"({"data":[{"command":{"x":1}}]})",
       "json: cannot unmarshal object into Go struct field Task.data.command of type string"},
      {R"({"data":[{"type":["script"]}]})",
       "json: cannot unmarshal array into Go struct field Task.data.type of type string"},
      {R"({"data":{"task_id":"t1"}})",
       "json: cannot unmarshal object into Go struct field pollResponse.data of type []task.Task"},
      {R"({"data":["t1"]})",
       "json: cannot unmarshal string into Go struct field pollResponse.data of type task.Task"},
      {R"({"message":7})",
       "json: cannot unmarshal number into Go struct field pollResponse.message of type string"},
      // The code is wrong although the data is well formed.
      {R"({"code":"0","message":"ok","data":[{"task_id":"t1","type":"command","command":"uptime","timeout":30}]})",
       "json: cannot unmarshal string into Go struct field pollResponse.code of type int64"},
      {R"({"code":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field pollResponse.code of type int64"},
      // A bad array fails both attempts; the envelope attempt's reason is kept.
      {R"([{"timeout":"30"}])",
       "json: cannot unmarshal array into Go value of type task.pollResponse"},
      {R"("tasks")", "json: cannot unmarshal string into Go value of type task.pollResponse"},
      {"42", "json: cannot unmarshal number into Go value of type task.pollResponse"},
      {"true", "json: cannot unmarshal bool into Go value of type task.pollResponse"},
      // Syntax.
      {"{} x", "invalid character 'x' after top-level value"},
      {kEnvelope + "]", "invalid character ']' after top-level value"},
      {"[] []", "invalid character '[' after top-level value"},
      {"{", "unexpected end of JSON input"},
      {R"({"data":[{"task_id":"t1")", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF[]", "invalid character 'ï' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[trux]", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"[\"a\x01\"]", "invalid character '\\x01' in string literal"},
      {"[\"a\nb\"]", "invalid character '\\n' in string literal"},
      {R"(["\x"])", "invalid character 'x' in string escape code"},
      {R"(["\u12G4"])", "invalid character 'G' in \\u hexadecimal character escape"},
      {"[\xe4\xb8\xad]", "invalid character 'ä' looking for beginning of value"},
      {"[\x80]", "invalid character '\\u0080' looking for beginning of value"},
      {"['a']", "invalid character '\\'' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodePollBody(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "解析轮询响应失败: " + c.reason);
    EXPECT_EQ(got.error().Code(), ErrorCode::kInvalidData);
  }
}

TEST(PollDecodeTest, EachAttemptOnItsOwn) {
  auto envelope = decodePollResponse(R"({"code":3,"message":"hi","data":[]})");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->Code, 3);
  EXPECT_EQ(envelope->Message, "hi");
  EXPECT_TRUE(envelope->Data.empty());

  auto list = decodeTaskList(R"([{"task_id":"t1","timeout":"x"}])");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(),
            "json: cannot unmarshal string into Go struct field Task.timeout of type int64");
  list = decodeTaskList("[7]");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(),
            "json: cannot unmarshal number into Go value of type task.Task");
  list = decodeTaskList("null");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST(PollDecodeTest, NestingLimit) {
  auto nested = [](size_t depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"data":[]})";
  };
  EXPECT_TRUE(decodePollBody(nested(kMaxJSONDepth)).has_value());
  auto deep = decodePollBody(nested(kMaxJSONDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "解析轮询响应失败: invalid character '[' exceeded max depth");

  auto brackets = decodePollBody(std::string(100000, '['));
  ASSERT_FALSE(brackets.has_value());
  EXPECT_EQ(brackets.error().Message(),
            "解析轮询响应失败: invalid character '[' exceeded max depth");
  auto objects = decodePollBody(std::string(100000, '{'));
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().Message(),
            "解析轮询响应失败: invalid character '{' looking for beginning of object key string");
}

TEST(PollDecodeTest, HugeBodies) {
  std::mt19937 rng(7);
  std::string garbage(50 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  garbage[0] = '[';  // get past the first byte at least sometimes
  EXPECT_FALSE(decodePollBody(garbage).has_value());

  // A well-formed body of 50 MB: a long command and a long ignored number.
  std::string command(50 << 20, 'a');
  command[1000] = '\xff';
  std::string body = R"([{"task_id":"t1","n":)" + std::string(1 << 20, '9') + R"(,"command":")" +
                     command + R"("}])";
  auto got = decodePollBody(body);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Command.size(), command.size() + 2);  // one byte became three
  EXPECT_EQ((*got)[0].Command.substr(1000, 3), "\uFFFD");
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
    auto got = decodePollBody(body);
    if (!got) EXPECT_THAT(got.error().Message(), StartsWith("解析轮询响应失败: ")) << body;
  }
}

// ---------------------------------------------------------------------------
// URL escaping.

TEST(UrlEscapeTest, Table) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"web-01_a.b~Z9", "web-01_a.b~Z9", "web-01_a.b~Z9"},
      {"web 01", "web+01", "web%2001"},
      {"a/b c", "a%2Fb+c", "a%2Fb%20c"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {";,?#%/", "%3B%2C%3F%23%25%2F", "%3B%2C%3F%23%25%2F"},
      {"中\xff\x01", "%E4%B8%AD%FF%01", "%E4%B8%AD%FF%01"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.query);
    EXPECT_EQ(pathEscape(c.in), c.path);
  }
}

// ---------------------------------------------------------------------------
// The client against a loopback backend.

struct Seen {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // as received, minus the server's own
  std::string body;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One request per connection, so stopping the server never waits for an
    // idle keep-alive connection to time out.
    server_.http().set_keep_alive_max_count(1);
    server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      answer(req, res);
    });
    server_.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      answer(req, res);
    });
    server_.Start();
  }

  void record(const httplib::Request& req) {
    Seen s{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      s.headers.emplace(name, value);
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }

  void answer(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.status = status_;
    if (!body_.empty()) res.set_content(body_, "application/json");
  }

  void respond(int status, std::string body = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  Client client(std::string token = "", std::string hostname = "web 01") {
    return NewClient(server_.BaseUrl() + "///", std::move(token), std::move(hostname),
                     log_.logger());
  }

  vantu::testing::TestServer server_;
  vantu::testing::CapturedLog log_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Seen> seen_;
};

TEST_F(ClientTest, PollBothShapes) {
  for (const std::string& body : {kEnvelope, kBareArray}) {
    SCOPED_TRACE(body);
    respond(200, body);
    auto tasks = client().Poll(Context::Background());
    ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
    EXPECT_EQ(*tasks, std::vector<Task>{kUptime});
  }
  auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/agent/tasks/poll?hostname=web+01");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ClientTest, PollWithoutTasks) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{204, ""},         {200, ""},     {200, "\n"},
                        {200, "  \r\n\t"}, {201, "null"}, {200, R"({"code":0,"data":[]})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    respond(c.status, c.body);
    auto tasks = client().Poll(Context::Background());
    ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
    EXPECT_TRUE(tasks->empty());
  }
}

TEST_F(ClientTest, PollBadStatusShowsAtMost512BytesOfTheBody) {
  // The cut may fall inside a character: the bytes are shown as they came.
  std::string page =
      "<html><body>" + std::string(497, 'x') + "服务器内部错误" + std::string(5000, 'y');
  respond(500, page);
  auto tasks = client().Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().Message(), "轮询响应异常: HTTP 500, body=" + page.substr(0, 512));

  respond(404, "not found");
  tasks = client().Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().Message(), "轮询响应异常: HTTP 404, body=not found");

  respond(302);
  tasks = client().Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().Message(), "轮询响应异常: HTTP 302, body=");
}

TEST_F(ClientTest, PollBodyThatDoesNotDecode) {
  respond(
      200,
      R"({"code":"0","data":[{"task_id":"t1","type":"command","command":"uptime","timeout":30}]})");
  auto tasks = client().Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(
      tasks.error().Message(),
      "解析轮询响应失败: json: cannot unmarshal string into Go struct field pollResponse.code of "
      "type int64");
}

TEST_F(ClientTest, Headers) {
  struct Case {
    std::string token;
    bool withAuthorization;
  };
  for (const Case& c : {Case{"", false}, Case{"s3cret", true}}) {
    SCOPED_TRACE(c.token);
    respond(200);
    Client cl = client(c.token);
    ASSERT_TRUE(cl.Poll(Context::Background()).has_value());
    ASSERT_TRUE(cl.Submit(Context::Background(), {"t1", 0, "ok", "success"}).has_value());
    auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    for (const Seen& s : requests) {
      SCOPED_TRACE(s.method);
      std::multimap<std::string, std::string> want = {
          {"Host", "127.0.0.1:" + std::to_string(server_.port())},
          {"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"User-Agent", "vantu-agent/1.0"},
      };
      if (c.withAuthorization) want.emplace("Authorization", "Bearer s3cret");
      if (s.method == "POST") want.emplace("Content-Length", std::to_string(s.body.size()));
      EXPECT_EQ(s.headers, want);
    }
    std::lock_guard lock(mu_);
    seen_.clear();
  }
}

TEST_F(ClientTest, SubmitPathAndBody) {
  respond(200, "ignored");
  struct Case {
    Result result;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {{"t1", -1, "任务执行超时（2s），已输出:\n", "timeout"},
       "/api/v1/agent/tasks/t1/result",
       R"({"task_id":"t1","exit_code":-1,"result":"任务执行超时（2s），已输出:\n","status":"timeout"})"},
      {{"42", 0, "", "success"},
       "/api/v1/agent/tasks/42/result",
       R"({"task_id":"42","exit_code":0,"result":"","status":"success"})"},
      {{"a/b c", 3, "<a&b>\x01\xff", "failed"},
       "/api/v1/agent/tasks/a%2Fb%20c/result",
       R"({"task_id":"a/b c","exit_code":3,"result":"\u003ca\u0026b\u003e\u0001\ufffd","status":"failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto sent = client().Submit(Context::Background(), c.result);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    auto requests = seen();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, c.target);
    EXPECT_EQ(requests.back().body, c.body);
  }
}

TEST_F(ClientTest, SubmitSendsTheWritersBytesForALargeResult) {
  // The body is written while it is sent; it must be what the JSON writer
  // makes of the result, byte for byte, wherever the upload's pieces fall.
  respond(200);
  std::string output;
  const std::string pieces[] = {std::string("\0\0\0", 3), "plain text ", "中文\xe2\x80\xa8",
                                "<&>\"\\\n\t", "\xff\xe4\xb8", "\x01\x1f"};
  for (size_t i = 0; output.size() < (3u << 20); ++i) output += pieces[(i * 7 + i / 3) % 6];
  const Result result{"big/1", 0, output, "success"};
  auto want = encodeResult(result);
  ASSERT_TRUE(want.has_value());
  auto sent = client().Submit(Context::Background(), result);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/agent/tasks/big%2F1/result");
  EXPECT_EQ(requests[0].headers.find("Content-Length")->second, std::to_string(want->size()));
  EXPECT_TRUE(requests[0].body == *want)
      << "sent " << requests[0].body.size() << " bytes, the writer " << want->size();
}

TEST_F(ClientTest, SubmitStatus) {
  for (int status : {200, 201, 204, 299}) {
    SCOPED_TRACE(status);
    respond(status, status == 204 ? "" : std::string(100000, 'z'));
    EXPECT_TRUE(client().Submit(Context::Background(), {"t1", 0, "", "success"}).has_value());
  }
  for (int status : {500, 404, 302, 429}) {
    SCOPED_TRACE(status);
    respond(status, "oops");
    auto sent = client().Submit(Context::Background(), {"t1", 0, "", "success"});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Message(), "回传响应异常: HTTP " + std::to_string(status));
  }
  EXPECT_EQ(seen().size(), 8u);  // no retries
}

TEST_F(ClientTest, CancelledContextSendsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto tasks = client().Poll(ctx);
  ASSERT_FALSE(tasks.has_value());
  EXPECT_TRUE(tasks.error().Is(Canceled()));
  EXPECT_EQ(tasks.error().Message(), "context canceled");
  auto sent = client().Submit(ctx, {"t1", 0, "", "success"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(Canceled()));
  EXPECT_TRUE(seen().empty());
}

TEST_F(ClientTest, BadServerAddress) {
  // Every trailing "/" goes, leaving "http:" and a URL without a host.
  Client cl = NewClient("http:///", "", "h", log_.logger());
  auto tasks = cl.Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_THAT(tasks.error().Message(),
              StartsWith("构造轮询请求失败: parse \"http:/api/v1/agent/tasks/poll?hostname=h\": "));
  auto sent = cl.Submit(Context::Background(), {"t1", 0, "", "success"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().Message(),
              StartsWith("构造回传请求失败: parse \"http:/api/v1/agent/tasks/t1/result\": "));
}

TEST(ClientTransportTest, RefusedConnection) {
  int port;
  {
    vantu::testing::TestServer gone;
    gone.Start();
    port = gone.port();
  }
  vantu::testing::CapturedLog log;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Client cl = NewClient(base, "tok", "web 01", log.logger());
  auto tasks = cl.Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_THAT(tasks.error().Message(), StartsWith("轮询请求失败: Get \"" + base +
                                                  "/api/v1/agent/tasks/poll?hostname=web+01\": "));
  auto sent = cl.Submit(Context::Background(), {"a/b", 0, "", "success"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().Message(),
              StartsWith("回传请求失败: Post \"" + base + "/api/v1/agent/tasks/a%2Fb/result\": "));
}

TEST(ClientTransportTest, DotSegmentIdsKeepTheirPath) {
  // The request line carries the path exactly as escaped: "." and ".." are
  // not removed as dot segments, which would post to another endpoint.
  vantu::testing::RawTcpServer server([](vantu::testing::RawTcpServer::Connection& c) {
    while (!c.ReadRequest().empty()) {
      if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
    }
  });
  vantu::testing::CapturedLog log;
  Client cl = NewClient(server.BaseUrl(), "", "h", log.logger());
  struct Case {
    std::string id;
    std::string requestLine;
  };
  const Case cases[] = {
      {".", "POST /api/v1/agent/tasks/./result HTTP/1.1"},
      {"..", "POST /api/v1/agent/tasks/../result HTTP/1.1"},
      {"a/../b", "POST /api/v1/agent/tasks/a%2F..%2Fb/result HTTP/1.1"},
      {"%2e%2e", "POST /api/v1/agent/tasks/%252e%252e/result HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    size_t before = server.Requests().size();
    auto sent = cl.Submit(Context::Background(), {c.id, 0, "", "success"});
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().substr(0, requests.back().find("\r\n")), c.requestLine);
  }
}

TEST(ClientTransportTest, BodyCutShort) {
  vantu::testing::RawTcpServer server([](vantu::testing::RawTcpServer::Connection& c) {
    c.ReadRequest();
    c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        "1000\r\n\r\n[{\"task_id\"");
    c.Reset();
  });
  vantu::testing::CapturedLog log;
  Client cl = NewClient(server.BaseUrl(), "", "h", log.logger());
  auto tasks = cl.Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_THAT(tasks.error().Message(), StartsWith("读取轮询响应失败: "));
}

}  // namespace
}  // namespace vantu::task
