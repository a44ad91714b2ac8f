// Tokens per host and per operator, the dashboard's login and the task
// trail, through a real server over loopback HTTP on each store engine.
#include "tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "engine_fixture.h"
#include "in_process_server.h"
#include "report_fixture.h"
#include "server.h"

namespace vantu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::FullReport;
using vantu::testsupport::InProcessServer;
using namespace std::chrono_literals;

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string resultBody(const std::string& id, const std::string& output = "up") {
  return json{{"task_id", id}, {"exit_code", 0}, {"result", output}, {"status", "success"}}.dump();
}

class TokenServerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto store = OpenStore(url_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
  }

  std::unique_ptr<InProcessServer> Start(ServerOptions options = {}) {
    options.Storage = store_;
    return std::make_unique<InProcessServer>(std::move(options));
  }

  std::string Issue(TokenKind kind, const std::string& name,
                    OperatorRole role = OperatorRole::kRead) {
    auto token = IssueToken(*store_, kind, name, role, Clock::now());
    EXPECT_TRUE(token) << token.error().Message();
    return token ? *token : "";
  }

  int Status(httplib::Result r) { return r ? r->status : -1; }

  std::shared_ptr<Store> store_;
};

TEST_P(TokenServerTest, AHostsTokenActsForItsOwnHostOnly) {
  auto server = Start({.MaxResultBytes = 1024});
  std::string web1 = Issue(TokenKind::kHost, "web-01");
  std::string web2 = Issue(TokenKind::kHost, "web-02");
  std::string own = *store_->QueueTask({"web-01", "command", "uptime", 30}, Clock::now());
  std::string others = *store_->QueueTask({"web-02", "command", "id", 30}, Clock::now());
  auto c = server->Client();
  auto report = [&](const std::string& token, const std::string& host) {
    return Status(c.Post("/api/v1/agent/report", bearer(token),
                         FullReport({{"/hostname", host}}).dump(), "application/json"));
  };
  EXPECT_EQ(report(web1, "web-01"), 200);
  EXPECT_EQ(report(web1, "web-02"), 403) << "another host's name";
  EXPECT_EQ(Status(c.Get("/api/v1/agent/tasks/poll?hostname=web-02", bearer(web1))), 403);
  EXPECT_EQ((*store_->Task(others))->State, TaskState::kPending) << "nothing handed out";
  EXPECT_EQ(Status(c.Get("/api/v1/agent/tasks/poll?hostname=web-01", bearer(web1))), 200);
  ASSERT_EQ(Status(c.Get("/api/v1/agent/tasks/poll?hostname=web-02", bearer(web2))), 200);

  // Another host's task: its result is refused and the task keeps waiting
  // for its own host's.
  auto forged = c.Post("/api/v1/agent/tasks/" + others + "/result", bearer(web1),
                       resultBody(others, "forged"), "application/json");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_THAT(forged->body, HasSubstr("is not for host web-01"));
  EXPECT_EQ((*store_->Task(others))->State, TaskState::kDispatched);
  // Too large a result from another host fails nothing either.
  auto large = c.Post("/api/v1/agent/tasks/" + others + "/result", bearer(web1),
                      std::string(2048, 'x'), "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ((*store_->Task(others))->State, TaskState::kDispatched);
  EXPECT_EQ(Status(c.Post("/api/v1/agent/tasks/" + own + "/result", bearer(web1), resultBody(own),
                          "application/json")),
            200);
  EXPECT_EQ(Status(c.Post("/api/v1/agent/tasks/" + others + "/result", bearer(web2),
                          resultBody(others), "application/json")),
            200);
  EXPECT_EQ((*store_->Task(others))->Result->Output, "up");

  // A host's token is no operator's, and a revoked one is no token.
  EXPECT_EQ(Status(c.Get("/api/v1/tasks", bearer(web1))), 403);
  EXPECT_EQ(Status(c.Post("/api/v1/tasks", bearer(web1), R"({"hostname":"web-02","command":"x"})",
                          "application/json")),
            403);
  ASSERT_TRUE(*store_->RevokeToken(TokenKind::kHost, "web-01", Clock::now()));
  EXPECT_EQ(report(web1, "web-01"), 401);
  EXPECT_EQ(Status(c.Get("/api/v1/agent/tasks/poll?hostname=web-01", bearer(web1))), 401);
  // Once tokens were issued, none at all is no longer enough, even after
  // the last one was revoked.
  ASSERT_TRUE(*store_->RevokeToken(TokenKind::kHost, "web-02", Clock::now()));
  EXPECT_EQ(Status(c.Post("/api/v1/agent/report", FullReport().dump(), "application/json")), 401);
  EXPECT_EQ(Status(c.Get("/api/v1/hosts")), 401);
}

TEST_P(TokenServerTest, OperatorRolesAndTheSharedTokenBesideThem) {
  auto server = Start({.Token = "fleet-s3cret"});
  std::string reader = Issue(TokenKind::kOperator, "rita", OperatorRole::kRead);
  std::string runner = Issue(TokenKind::kOperator, "rob", OperatorRole::kRun);
  auto c = server->Client();
  const std::string task = R"({"hostname":"web-01","command":"uptime"})";
  for (const char* path : {"/", "/api/v1/hosts", "/api/v1/tasks", "/metrics"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Status(c.Get(path, bearer(reader))), 200);
    EXPECT_EQ(Status(c.Get(path, bearer(runner))), 200);
  }
  auto refused = c.Post("/api/v1/tasks", bearer(reader), task, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_THAT(refused->body, HasSubstr("operator rita has the read role"));
  auto queued = c.Post("/api/v1/tasks", bearer(runner), task, "application/json");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 201);
  std::string id = json::parse(queued->body)["task_id"];
  EXPECT_EQ(Status(c.Delete("/api/v1/tasks/" + id, bearer(reader))), 403);
  EXPECT_EQ(Status(c.Post("/api/v1/tasks/" + id + "/requeue", bearer(reader), "", "text/plain")),
            403);
  EXPECT_EQ((*store_->Task(id))->State, TaskState::kPending);
  // The browser's prompt takes an operator's token as its password too.
  httplib::Client basic = server->Client();
  basic.set_basic_auth("any", runner);
  EXPECT_EQ(Status(basic.Delete("/api/v1/tasks/" + id)), 204);

  // An operator's token does not act as an agent.
  EXPECT_EQ(Status(c.Post("/api/v1/agent/report", bearer(runner), FullReport().dump(),
                          "application/json")),
            403);
  EXPECT_EQ(Status(c.Get("/api/v1/agent/tasks/poll?hostname=web-01", bearer(runner))), 403);
  // The shared token stays good for every host and as an operator.
  EXPECT_EQ(Status(c.Post("/api/v1/agent/report", bearer("fleet-s3cret"),
                          FullReport({{"/hostname", "any-host"}}).dump(), "application/json")),
            200);
  EXPECT_EQ(Status(c.Post("/api/v1/tasks", bearer("fleet-s3cret"), task, "application/json")), 201);
  EXPECT_EQ(Status(c.Get("/api/v1/tasks", bearer("wrong"))), 401);
}

std::string csrfOf(const std::string& page) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(page, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")));
  return m.size() > 1 ? m[1].str() : "";
}

TEST_P(TokenServerTest, TheDashboardLogsInWithAnOperatorTokenIntoASession) {
  auto server = Start({.TrustedProxies = {"127.0.0.1"}});
  std::string runner = Issue(TokenKind::kOperator, "rob", OperatorRole::kRun);
  std::string host = Issue(TokenKind::kHost, "web-01");
  auto c = server->Client();

  auto gate = c.Get("/");
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->status, 401);
  EXPECT_THAT(gate->body, HasSubstr("action=\"/login\""));
  EXPECT_EQ(gate->get_header_value("WWW-Authenticate"), "Bearer")
      << "no browser prompt without -token";

  const char* form = "application/x-www-form-urlencoded";
  for (const std::string& wrong : {std::string("nope"), host, std::string()}) {
    auto r = c.Post("/login", "token=" + wrong, form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << "a host's token, or none, opens no session";
    EXPECT_FALSE(r->has_header("Set-Cookie"));
  }
  EXPECT_EQ(Status(c.Post("/login", {{"Origin", "http://evil.example"}}, "token=" + runner, form)),
            403);

  auto login = c.Post("/login", {{"X-Forwarded-Proto", "https"}}, "token=" + runner, form);
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 303);
  EXPECT_EQ(login->get_header_value("Location"), "/");
  std::string cookie = login->get_header_value("Set-Cookie");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cookie, m, std::regex("^vantu_session=([0-9a-f]{64});")));
  std::string session = m[1];
  EXPECT_NE(session, runner);
  EXPECT_THAT(cookie, HasSubstr("; HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("; SameSite=Strict"));
  EXPECT_THAT(cookie, HasSubstr("; Secure")) << "a trusted proxy said https";
  EXPECT_THAT(cookie, Not(HasSubstr(runner)));

  httplib::Headers withCookie{{"Cookie", "other=1; vantu_session=" + session}};
  auto page = c.Get("/", withCookie);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  std::string csrf = csrfOf(page->body);
  EXPECT_EQ(csrf, SessionFormSecret(session));

  std::string fields = "csrf=" + csrf + "&hostname=web-01&type=command&command=uptime";
  httplib::Headers foreign = withCookie;
  foreign.emplace("Origin", "http://evil.example");
  EXPECT_EQ(Status(c.Post("/ui/tasks", foreign, fields, form)), 403);
  EXPECT_EQ(Status(c.Post("/ui/tasks", withCookie, "csrf=00&hostname=web-01&command=x", form)),
            403);
  EXPECT_TRUE(store_->RecentTasks(10)->empty());
  httplib::Headers own = withCookie;
  own.emplace("Origin", "http://127.0.0.1:" + std::to_string(server->port()));
  auto queued = c.Post("/ui/tasks", own, fields, form);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 303);
  auto tasks = store_->RecentTasks(10);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*store_->Task(tasks->front().TaskID))->Events.front().By.Name, "rob");

  // Revoking the token ends its session; logging out ends one by itself.
  ASSERT_TRUE(*store_->RevokeToken(TokenKind::kOperator, "rob", Clock::now()));
  auto ended = c.Get("/", withCookie);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 401);
  EXPECT_THAT(ended->body, HasSubstr("Your session has ended."));
  std::string again = Issue(TokenKind::kOperator, "rob", OperatorRole::kRead);
  login = c.Post("/login", "token=" + again, form);
  ASSERT_EQ(login->status, 303);
  EXPECT_THAT(login->get_header_value("Set-Cookie"), Not(HasSubstr("Secure")))
      << "no proxy said https";
  cookie = login->get_header_value("Set-Cookie");
  ASSERT_TRUE(std::regex_search(cookie, m, std::regex("^vantu_session=([0-9a-f]{64});")));
  withCookie = {{"Cookie", "vantu_session=" + m[1].str()}};
  EXPECT_EQ(Status(c.Get("/", withCookie)), 200);
  EXPECT_EQ(Status(c.Post("/logout", withCookie, "csrf=" + SessionFormSecret(m[1].str()), form)),
            303);
  EXPECT_EQ(Status(c.Get("/", withCookie)), 401);
}

// The audit trail end to end: queued by one operator from an address behind
// a trusted proxy, handed out, answered by the agent, then a second
// operator's cancel of the finished task refused; the task's GET shows it
// all in order.
TEST_P(TokenServerTest, TheTrailShowsWhoQueuedFromWhereEveryChangeAndARefusedCancel) {
  auto server = Start({.TrustedProxies = {"127.0.0.1"}});
  std::string alice = Issue(TokenKind::kOperator, "alice", OperatorRole::kRun);
  std::string bob = Issue(TokenKind::kOperator, "bob", OperatorRole::kRun);
  std::string agent = Issue(TokenKind::kHost, "web-01");
  auto c = server->Client();

  httplib::Headers asAlice = bearer(alice);
  asAlice.emplace("X-Forwarded-For", "198.51.100.9, 203.0.113.7");
  auto queued = c.Post("/api/v1/tasks", asAlice,
                       R"({"hostname":"web-01","command":"id","nonce":"n0nce-n0nce-n0nce",)"
                       R"("expires":"2099-01-01T00:00:00Z","signature":"SIG"})",
                       "application/json");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 201);
  std::string id = json::parse(queued->body)["task_id"];
  ASSERT_EQ(Status(c.Get("/api/v1/agent/tasks/poll?hostname=web-01", bearer(agent))), 200);
  auto posted = c.Post("/api/v1/agent/tasks/" + id + "/result", bearer(agent),
                       json{{"exit_code", -1},
                            {"result", "任务签名拒绝: signature: no key of the policy"},
                            {"status", "failed"}}
                           .dump(),
                       "application/json");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200);

  // Bob comes through the proxy too, from another address.
  httplib::Headers asBob = bearer(bob);
  asBob.emplace("X-Forwarded-For", "192.0.2.44");
  auto cancel = c.Delete("/api/v1/tasks/" + id, asBob);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 409);
  EXPECT_THAT(cancel->body, HasSubstr("is done"));
  auto forged = c.Post("/api/v1/agent/tasks/" + id + "/result", bearer(agent), resultBody(id),
                       "application/json");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 409) << "a finished task's result never changes";

  auto shown = c.Get("/api/v1/tasks/" + id, bearer(bob));
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->status, 200);
  json t = json::parse(shown->body);
  EXPECT_EQ(t["state"], "done");
  EXPECT_EQ(t["result"], "任务签名拒绝: signature: no key of the policy");
  json audit = t["audit"];
  EXPECT_EQ(audit["queued_by"], "alice");
  EXPECT_EQ(audit["queued_from"], "203.0.113.7") << "the address the trusted proxy saw";
  EXPECT_EQ(audit["queued_at"], t["created_at"]);
  EXPECT_EQ(audit["signed"], true);
  EXPECT_EQ(audit["signature"], "refused");
  EXPECT_EQ(audit["signature_refusal"], "signature: no key of the policy");
  EXPECT_TRUE(audit["cancelled_by"].is_null());
  json events = t["events"];
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0]["state"], "pending");
  EXPECT_EQ(events[0]["by"], "alice");
  EXPECT_EQ(events[0]["from"], "203.0.113.7");
  EXPECT_EQ(events[0]["at"], t["created_at"]);
  EXPECT_EQ(events[1]["state"], "dispatched");
  EXPECT_EQ(events[1]["by"], "host:web-01");
  EXPECT_EQ(events[1]["from"], "127.0.0.1");
  EXPECT_EQ(events[1]["at"], t["dispatched_at"]);
  EXPECT_EQ(events[2]["state"], "done");
  EXPECT_EQ(events[2]["by"], "host:web-01");
  EXPECT_EQ(events[2]["at"], t["done_at"]);
  EXPECT_EQ(events[2]["signature"], "refused: signature: no key of the policy");
  EXPECT_LE(events[0]["at"].get<std::string>(), events[1]["at"].get<std::string>());
  EXPECT_LE(events[1]["at"].get<std::string>(), events[2]["at"].get<std::string>());

  // A pending task Bob cancels names him.
  std::string other = *store_->QueueTask({"web-01", "command", "true", 0}, Clock::now());
  ASSERT_EQ(Status(c.Delete("/api/v1/tasks/" + other, asBob)), 204);
  json cancelled = json::parse(c.Get("/api/v1/tasks/" + other, bearer(bob))->body);
  EXPECT_EQ(cancelled["audit"]["cancelled_by"], "bob");
  EXPECT_EQ(cancelled["audit"]["cancelled_from"], "192.0.2.44");
  EXPECT_EQ(cancelled["audit"]["signed"], false);
  EXPECT_TRUE(cancelled["audit"]["signature"].is_null());
}

TEST_P(TokenServerTest, XForwardedForCountsOnlyFromATrustedProxy) {
  struct Case {
    std::string name;
    std::vector<std::string> trusted;
    std::vector<std::string> forwarded;  // X-Forwarded-For headers
    std::string want;
  };
  const Case cases[] = {
      {"no proxy trusted", {}, {"203.0.113.7"}, "127.0.0.1"},
      {"the peer trusted", {"127.0.0.1"}, {"203.0.113.7"}, "203.0.113.7"},
      {"the last untrusted hop",
       {"127.0.0.1", "10.0.0.2"},
       {"1.2.3.4, 203.0.113.7", "10.0.0.2"},
       "203.0.113.7"},
      {"no header", {"127.0.0.1"}, {}, "127.0.0.1"},
      {"not an address", {"127.0.0.1"}, {"203.0.113.7, junk"}, "127.0.0.1"},
      {"IPv6", {"127.0.0.1"}, {"2001:db8::1"}, "2001:db8::1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = Start({.TrustedProxies = tc.trusted});
    auto c = server->Client();
    httplib::Headers headers;
    for (const std::string& h : tc.forwarded) headers.emplace("X-Forwarded-For", h);
    auto r =
        c.Post("/api/v1/tasks", headers, R"({"hostname":"h","command":"x"})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201);
    auto task = store_->Task(json::parse(r->body)["task_id"]);
    EXPECT_EQ((*task)->Events.front().By.Name, "anonymous");
    EXPECT_EQ((*task)->Events.front().By.From, tc.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TokenServerTest, kEngines, EngineName);

}  // namespace
}  // namespace vantu::server
