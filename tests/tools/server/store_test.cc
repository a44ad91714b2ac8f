// The store on both engines, the same tests: a SQLite file in a temporary
// directory, and a database on a PostgreSQL server the test starts itself.
// Several store objects on one database stand for several server processes.
#include "store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "store_sql.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace vantu::server {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class StoreTest : public EngineTest {};

const Clock::time_point t0 = Clock::from_time_t(1'800'000'000);

model::Report report(const std::string& host, double cpu) {
  model::Report r;
  r.hostname = host;
  r.timestamp = "2027-01-15T08:00:00Z";
  r.cpu = {cpu, 4, 0.5, 0.25, 0.125};
  r.memory = {8, 2, 1, 25};
  r.disks = std::vector<model::DiskStat>{{"/", "/dev/sda1", 50, 10, 20}};
  r.ports = std::vector<model::PortStat>{{22, "tcp", "sshd", 812}};
  return r;
}

int64_t number(const std::string& id) { return std::stoll(id.substr(2)); }

TEST_P(StoreTest, WhatWasKeptSurvivesAReopenAndIdsAreNeverReused) {
  const TaskSigning signing{"n0nce-n0nce-n0nce", "2027-01-16T00:00:00Z", "-----SIG-----\n"};
  std::string done, cancelled, pending;
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AddReport(report("web-01", 12.5), {t0, "1.0"}));
    done = *s->QueueTask({"web-01", "command", "uptime", 30, signing}, t0);
    ASSERT_EQ(s->TakePending("web-01", t0 + 1s)->size(), 1u);
    ASSERT_TRUE(s->CompleteTask(done, {0, "up 3 days\n", "success"}, t0 + 2s));
    cancelled = *s->QueueTask({"web-01", "script", "id", 0}, t0 + 3s);
    ASSERT_TRUE(s->CancelTask(cancelled, t0 + 4s));
    pending = *s->QueueTask({"web-01", "command", "df", 0}, t0 + 5s);
    ASSERT_TRUE(s->RecordPoll("web-01", t0 + 6s));  // batched; written when the store closes
  }
  auto s = Open();
  ASSERT_TRUE(s);
  auto host = s->Host("web-01");
  ASSERT_TRUE(host && *host);
  EXPECT_EQ((*host)->LastPollAt, t0 + 6s);
  ASSERT_TRUE((*host)->LastReport);
  EXPECT_EQ((*host)->LastReport->ReceivedAt, t0);
  EXPECT_EQ((*host)->LastReport->Report.cpu.usagePercent, 12.5);
  EXPECT_EQ((*host)->LastReport->Report.ports->at(0).process, "sshd");
  EXPECT_EQ((*host)->AgentVersion, "1.0");
  EXPECT_EQ((*host)->ReportsReceived, 1u);

  auto task = s->Task(done);
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->State, TaskState::kDone);
  EXPECT_EQ((*task)->Signing.Signature, signing.Signature);
  ASSERT_TRUE((*task)->Result);
  EXPECT_EQ((*task)->Result->Output, "up 3 days\n");
  std::vector<std::pair<TaskState, Clock::time_point>> events;
  for (const TaskEvent& e : (*task)->Events) events.emplace_back(e.State, e.At);
  EXPECT_EQ(events,
            (std::vector<std::pair<TaskState, Clock::time_point>>{{TaskState::kPending, t0},
                                                                  {TaskState::kDispatched, t0 + 1s},
                                                                  {TaskState::kDone, t0 + 2s}}));
  EXPECT_EQ((**s->Task(cancelled)).State, TaskState::kCancelled);
  EXPECT_EQ((**s->Task(pending)).State, TaskState::kPending);

  // The next id is a new one, and a late second result for the old task
  // changes nothing.
  std::string next = *s->QueueTask({"web-01", "command", "w", 0}, t0 + 7s);
  EXPECT_GT(number(next), number(pending));
  auto late = s->CompleteTask(done, {1, "another host's output", "failed"}, t0 + 8s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code(), ErrorCode::kFailedPrecondition);
  EXPECT_EQ((**s->Task(done)).Result->Output, "up 3 days\n");

  std::map<std::string, uint64_t> counts;
  auto taskCountsList = s->TaskCounts();
  for (const TaskCount& c : *taskCountsList) counts[std::string(TaskStateName(c.State))] = c.Count;
  EXPECT_EQ(counts, (std::map<std::string, uint64_t>{
                        {"pending", 4}, {"dispatched", 1}, {"done", 1}, {"cancelled", 1}}));
  std::map<std::string, uint64_t> finished;
  auto finishedCountsList = s->FinishedCounts();
  for (const FinishedCount& f : *finishedCountsList) finished[f.Status] = f.Count;
  EXPECT_EQ(finished, (std::map<std::string, uint64_t>{{"success", 1}, {"cancelled", 1}}));
  EXPECT_EQ(*s->PendingCounts(), (std::vector<std::pair<std::string, size_t>>{{"web-01", 2}}));
}

// Pollers in several store objects (as in several server processes) take
// tasks while they are being queued: every task goes out once.
TEST_P(StoreTest, EveryTaskIsHandedOutOnceWhateverPollsAtOnce) {
  if (!testsupport::Emulator().empty()) {
    // Under qemu-aarch64-static this test spins at 100 % of one core without
    // a system call and never ends, even with one store object; every other
    // store test passes there. Left to the native and sanitizer runs.
    GTEST_SKIP() << "hangs under the emulator (" << testsupport::Emulator().front() << ")";
  }
  constexpr int kTasks = 120, kStores = 3, kPollersPerStore = 2;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kStores; ++i) {
    stores.push_back(Open());
    ASSERT_TRUE(stores.back());
  }
  std::atomic<bool> queued{false};
  std::mutex mu;
  std::multiset<std::string> handed;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kTasks; ++i) {
      auto id = stores[0]->QueueTask({"web-01", "command", std::to_string(i), 0}, Clock::now());
      EXPECT_TRUE(id) << id.error().Message();
    }
    queued = true;
  });
  for (int p = 0; p < kStores * kPollersPerStore; ++p) {
    threads.emplace_back([&, p] {
      Store& s = *stores[static_cast<size_t>(p % kStores)];
      for (bool last = false; !last;) {
        last = queued;  // one more round after the last task was queued
        auto claim = s.ClaimPending("web-01", Clock::now());
        ASSERT_TRUE(claim) << claim.error().Message();
        auto committed = s.CommitClaim(*claim, Clock::now());
        ASSERT_TRUE(committed) << committed.error().Message();
        std::lock_guard lock(mu);
        for (const TaskRecord& t : claim->Tasks) handed.insert(t.TaskID);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(handed.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), handed.size())
      << "a task was handed out twice";
  auto dispatched = stores[1]->Tasks({.State = TaskState::kDispatched, .Limit = 1000});
  EXPECT_EQ(dispatched->size(), static_cast<size_t>(kTasks));
}

TEST_P(StoreTest, AClaimHoldsItsTasksUntilCommittedReleasedOrRunOut) {
  auto s = Open({.LeaseGrace = 5s, .ClaimLifetime = 30s});
  ASSERT_TRUE(s);
  std::string a = *s->QueueTask({"web-01", "command", "a", 30}, t0);
  std::string b = *s->QueueTask({"web-01", "command", "b", 40}, t0);
  auto first = s->ClaimPending("web-01", t0);
  ASSERT_EQ(first->Tasks.size(), 2u);
  EXPECT_EQ(first->Tasks[0].TaskID, a) << "oldest first";
  EXPECT_TRUE(s->ClaimPending("web-01", t0 + 1s)->Tasks.empty()) << "held by the first claim";
  auto cancel = s->CancelTask(a, t0 + 1s);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Message(), "task " + a + " is being handed out");

  // The client went away: released, the tasks go to the next poll.
  ASSERT_TRUE(s->ReleaseClaim(*first));
  auto second = s->ClaimPending("web-01", t0 + 2s);
  ASSERT_EQ(second->Tasks.size(), 2u);
  // Neither committed nor released (its process died, perhaps after its
  // answer went out): never claimed again, however long it waits...
  EXPECT_TRUE(s->ClaimPending("web-01", t0 + 33s)->Tasks.empty());
  EXPECT_EQ(s->ExpireLeases(t0 + 31s), 0u);
  EXPECT_EQ((**s->Task(b)).State, TaskState::kPending);
  EXPECT_EQ(s->ExpireLeases(t0 + 33s), 0u);
  // ...dispatched as of its claim once it ran out, under its lease: a's
  // ends at 2 + 30 + 5 s, b's after a's 30 s and its own 40 s.
  EXPECT_EQ((**s->Task(b)).State, TaskState::kDispatched);
  EXPECT_EQ((**s->Task(b)).DispatchedAt, t0 + 2s);
  auto cancelled = s->CancelTask(b, t0 + 33s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "task " + b + " is dispatched");
  // The dead claim's late commit changes nothing; its agent's result is taken.
  ASSERT_TRUE(s->CommitClaim(*second, t0 + 34s));
  EXPECT_EQ((**s->Task(b)).DispatchedAt, t0 + 2s);
  ASSERT_TRUE(s->CompleteTask(a, {0, "a\n", "success"}, t0 + 35s));
  EXPECT_EQ(s->ExpireLeases(t0 + 76s), 0u);
  EXPECT_EQ(s->ExpireLeases(t0 + 78s), 1u);
  EXPECT_EQ((**s->Task(b)).State, TaskState::kLost);
  TaskRecord lostTask = **s->Task(b);
  std::vector<TaskState> states;
  for (const TaskEvent& e : lostTask.Events) states.push_back(e.State);
  EXPECT_EQ(states,
            (std::vector<TaskState>{TaskState::kPending, TaskState::kDispatched, TaskState::kLost}))
      << "dispatched once";
  EXPECT_TRUE(s->ClaimPending("web-01", t0 + 99s)->Tasks.empty());
  EXPECT_EQ((**s->Task(a)).State, TaskState::kDone);
}

// Two store objects on one database stand for two server processes behind a
// load balancer: the agent's result for a task one claimed arrives at the
// other before the claim was committed.
TEST_P(StoreTest, AResultForAClaimedTaskIsTakenWhereverItArrives) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  std::string id = *a->QueueTask({"web-01", "command", "uptime", 30}, t0);
  auto claim = a->ClaimPending("web-01", t0);
  ASSERT_EQ(claim->Tasks.size(), 1u);
  ASSERT_TRUE(b->CompleteTask(id, {0, "up\n", "success"}, t0 + 1s));
  ASSERT_TRUE(a->CommitClaim(*claim, t0 + 2s));  // the commit comes after: it changes nothing
  ASSERT_TRUE(a->ReleaseClaim(*claim));          // nor would a release
  auto task = **b->Task(id);
  EXPECT_EQ(task.State, TaskState::kDone);
  EXPECT_EQ(task.Result->Output, "up\n");
  std::vector<TaskState> states;
  for (const TaskEvent& e : task.Events) states.push_back(e.State);
  EXPECT_EQ(states, (std::vector<TaskState>{TaskState::kPending, TaskState::kDispatched,
                                            TaskState::kDone}));
  std::map<std::string, uint64_t> entered;
  auto counts = a->TaskCounts();
  for (const TaskCount& c : *counts) entered[std::string(TaskStateName(c.State))] = c.Count;
  EXPECT_EQ(entered,
            (std::map<std::string, uint64_t>{{"pending", 1}, {"dispatched", 1}, {"done", 1}}));
}

// Every process runs the maintenance: a claim that ran out, and a lease that
// ended, are each turned once, whichever store gets there first.
TEST_P(StoreTest, MaintenanceInSeveralStoresAtOnceChangesEachTaskOnce) {
  constexpr int kStores = 4, kTasks = 60;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kStores; ++i) {
    stores.push_back(Open({.LeaseGrace = 1s, .ClaimLifetime = 5s}));
    ASSERT_TRUE(stores.back());
  }
  for (int i = 0; i < kTasks; ++i) {
    std::string host = "h" + std::to_string(i % 6);
    ASSERT_TRUE(stores[0]->QueueTask({host, "command", "x", 1}, t0));
  }
  for (int i = 0; i < 6; ++i) {
    // Half claimed by a process that dies, half dispatched.
    std::string host = "h" + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_FALSE(stores[1]->ClaimPending(host, t0)->Tasks.empty());
    } else {
      ASSERT_FALSE(stores[1]->TakePending(host, t0)->empty());
    }
  }
  std::atomic<size_t> lost{0};
  std::vector<std::thread> threads;
  for (auto& s : stores) {
    threads.emplace_back([&, store = s.get()] {
      for (int round = 0; round < 5; ++round) {
        auto n = store->ExpireLeases(t0 + 60s);
        ASSERT_TRUE(n) << n.error().Message();
        lost += *n;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost.load(), static_cast<size_t>(kTasks));
  auto all = stores[2]->Tasks({.Limit = 1000});
  for (const TaskRecord& t : *all) {
    auto full = **stores[2]->Task(t.TaskID);
    EXPECT_EQ(full.State, TaskState::kLost) << t.TaskID;
    EXPECT_EQ(full.Events.size(), 3u) << t.TaskID << ": queued, dispatched and lost, once each";
  }
  std::map<std::string, uint64_t> finished;
  auto counts = stores[3]->FinishedCounts();
  for (const FinishedCount& f : *counts) finished[f.Status] += f.Count;
  EXPECT_EQ(finished, (std::map<std::string, uint64_t>{{"lost", kTasks}}));
}

TEST_P(StoreTest, AResultIsTakenOnlyForADispatchedTaskAndNeverChanges) {
  auto s = Open({.LeaseGrace = 1s});
  ASSERT_TRUE(s);
  std::string pending = *s->QueueTask({"h", "command", "p", 0}, t0);
  std::string cancelled = *s->QueueTask({"other", "command", "c", 0}, t0);
  ASSERT_TRUE(s->CancelTask(cancelled, t0));
  std::string lost = *s->QueueTask({"lost", "command", "l", 1}, t0);
  ASSERT_TRUE(s->TakePending("lost", t0));
  ASSERT_EQ(s->ExpireLeases(t0 + 3s), 1u);
  ASSERT_TRUE(s->TakePending("h", t0));  // pending is handed out here...
  std::string late = *s->QueueTask({"h", "command", "late", 0}, t0);  // ...this one is not
  std::string dispatched = pending;

  struct Case {
    std::string name, id, status;
    std::optional<ErrorCode> error;
  };
  const Case cases[] = {
      {"unknown id", "t-999999", "success", ErrorCode::kNotFound},
      {"not an id of ours", "../report", "success", ErrorCode::kNotFound},
      {"not dispatched", late, "success", ErrorCode::kFailedPrecondition},
      {"cancelled", cancelled, "success", ErrorCode::kFailedPrecondition},
      {"lost", lost, "success", ErrorCode::kFailedPrecondition},
      {"status outside the three", dispatched, "ok", ErrorCode::kInvalidArgument},
      {"dispatched", dispatched, "failed", std::nullopt},
      {"a second result", dispatched, "success", ErrorCode::kFailedPrecondition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = s->CompleteTask(c.id, {7, "out of " + c.name, c.status}, t0 + 5s);
    if (!c.error) {
      EXPECT_TRUE(done) << done.error().Message();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Code(), *c.error) << done.error().Message();
    }
  }
  auto kept = **s->Task(dispatched);
  EXPECT_EQ(kept.Result->Status, "failed");
  EXPECT_EQ(kept.Result->Output, "out of dispatched");
  EXPECT_EQ((**s->Task(late)).State, TaskState::kPending);
  EXPECT_FALSE((**s->Task(lost)).Result);
  EXPECT_FALSE(s->FailTooLarge(late, t0 + 6s)) << "as a result: only for a dispatched task";
}

TEST_P(StoreTest, ADispatchedTaskWithoutAResultIsLostAfterItsLeaseAndQueuedAgainOnlyByHand) {
  auto s = Open({.LeaseGrace = 5s, .LeaseWithoutLimit = 100s});
  ASSERT_TRUE(s);
  const TaskSigning signing{"n0nce-n0nce-n0nce", "2027-01-16T00:00:00Z", "-----SIG-----\n"};
  std::string a = *s->QueueTask({"web-01", "command", "a", 10, signing}, t0);
  std::string b = *s->QueueTask({"web-01", "command", "b", 20}, t0);
  std::string c = *s->QueueTask({"web-01", "command", "c", 0}, t0);
  ASSERT_EQ(s->TakePending("web-01", t0)->size(), 3u);  // one answer: run one after another
  // a: its 10 s and the grace; b: after a's 10 s, its 20 s and the grace; c:
  // no limit in it, the longer lease.
  EXPECT_EQ(s->ExpireLeases(t0 + 14s), 0u);
  EXPECT_EQ(s->ExpireLeases(t0 + 16s), 1u);
  EXPECT_EQ((**s->Task(a)).State, TaskState::kLost);
  EXPECT_EQ((**s->Task(a)).LostAt, t0 + 16s);
  EXPECT_EQ(s->ExpireLeases(t0 + 34s), 0u);
  EXPECT_EQ(s->ExpireLeases(t0 + 36s), 1u);
  EXPECT_EQ(s->ExpireLeases(t0 + 99s), 0u);
  EXPECT_EQ(s->ExpireLeases(t0 + 101s), 1u);
  EXPECT_EQ(s->ExpireLeases(t0 + 1000s), 0u) << "lost once";
  EXPECT_TRUE(s->ClaimPending("web-01", t0 + 1000s)->Tasks.empty()) << "never re-run by itself";
  std::map<std::string, uint64_t> finished;
  auto finishedCountsList = s->FinishedCounts();
  for (const FinishedCount& f : *finishedCountsList) finished[f.Status] = f.Count;
  EXPECT_EQ(finished, (std::map<std::string, uint64_t>{{"lost", 3}}));

  auto again = s->RequeueTask(a, t0 + 2000s);
  ASSERT_TRUE(again) << again.error().Message();
  auto copy = **s->Task(*again);
  EXPECT_EQ(copy.State, TaskState::kPending);
  EXPECT_EQ(copy.Command, "a");
  EXPECT_EQ(copy.Timeout, 10);
  EXPECT_EQ(copy.Signing.Nonce, signing.Nonce) << "as it was signed";
  EXPECT_EQ(copy.Signing.Signature, signing.Signature);
  EXPECT_EQ(copy.RequeuedFrom, a);
  EXPECT_EQ((**s->Task(a)).RequeuedAs, *again);
  EXPECT_EQ((**s->Task(a)).State, TaskState::kLost);
  for (const std::string& id : {a, *again}) {
    auto refused = s->RequeueTask(id, t0 + 2001s);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().Code(), ErrorCode::kFailedPrecondition);
  }
  auto unknown = s->RequeueTask("t-999999", t0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), ErrorCode::kNotFound);
}

TEST_P(StoreTest, HistoryIsBoundedAndHostsListInNameOrderWithTextsByteForByte) {
  {
    auto s = Open({.HistoryLimit = 3});
    ASSERT_TRUE(s);
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(s->AddReport(report("web-02", i * 10), t0 + i * 10s));
    }
    ASSERT_TRUE(s->AddReport(report("db-01", 1), t0));
    // Texts as they came: a NUL, bytes that are not UTF-8.
    std::string odd("h\xff\x01", 3);
    ASSERT_TRUE(s->RecordPoll(odd, t0));
    std::string command("printf '\\0'\n\xfe", 13);
    auto id = s->QueueTask({odd, "script", command, 0}, t0);
    ASSERT_TRUE(id) << id.error().Message();
    auto taken = s->TakePending(odd, t0);
    ASSERT_TRUE(taken) << taken.error().Message();
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ(taken->at(0).Command, command);
    std::string output("a\0b\xc3(", 5);
    ASSERT_TRUE(s->CompleteTask(*id, {0, output, "success"}, t0));
    auto task = s->Task(*id);
    ASSERT_TRUE(task && *task);
    EXPECT_EQ((*task)->Result->Output, output);
    EXPECT_EQ((*task)->Hostname, odd);
  }
  auto s = Open({.HistoryLimit = 3});
  ASSERT_TRUE(s);
  auto found = s->Host("web-02");
  ASSERT_TRUE(found && *found) << (found ? "not found" : found.error().Message());
  HostSnapshot host = **found;
  std::vector<double> cpu;
  for (const HistoryPoint& p : host.History) cpu.push_back(p.CPUPercent);
  EXPECT_EQ(cpu, (std::vector<double>{30, 40, 50})) << "the last three, oldest first";
  EXPECT_EQ(host.History.back().ReceivedAt, t0 + 50s);
  EXPECT_EQ(host.HistoryKept, 3u);
  EXPECT_EQ(host.ReportsReceived, 5u);
  EXPECT_EQ(host.ReportInterval, std::chrono::duration_cast<Clock::duration>(10s));

  std::vector<std::string> names;
  auto hostsList = s->Hosts();
  for (const HostSnapshot& h : *hostsList) names.push_back(h.Hostname);
  EXPECT_EQ(names, (std::vector<std::string>{"db-01", "h\xff\x01", "web-02"}));
  auto page = s->Hosts({.Offset = 1, .Limit = 1});
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->at(0).Hostname, "h\xff\x01");
  EXPECT_TRUE(page->at(0).History.empty()) << "only where asked for";
  auto filtered = s->Hosts({.Filter = "b-0"});
  ASSERT_EQ(filtered->size(), 2u);
  EXPECT_EQ(filtered->at(1).Hostname, "web-02");
  EXPECT_EQ(filtered->at(1).History.size(), 0u);
  EXPECT_EQ(*s->HostCount(), 3u);
  EXPECT_EQ(*s->HostCount("web"), 1u);
}

TEST_P(StoreTest, ADatabaseOfANewerSchemaIsRefused) {
  ASSERT_TRUE(Open());
  {
    auto db =
        GetParam() == Engine::kSqlite ? sql::OpenSqlite(url_.substr(7)) : sql::OpenPostgres(url_);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Write(
        [](sql::Session& s) { return s.Script("UPDATE schema_version SET version = 99"); }));
  }
  auto refused = OpenStore(url_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), ErrorCode::kFailedPrecondition);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("the database's schema is version 99, newer than this vantu-server's " +
                        std::to_string(CurrentSchemaVersion())));
}

TEST_P(StoreTest, TokensAreFoundByHashOneLivePerNameAndSessionsEndWithTheirToken) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto other = Open();  // another server process on the same database
  ASSERT_TRUE(other);
  EXPECT_FALSE(*s->AnyTokens());
  ASSERT_TRUE(s->AddToken(TokenKind::kHost, "web-01", OperatorRole::kRead, "h1", t0));
  ASSERT_TRUE(s->AddToken(TokenKind::kOperator, "alice", OperatorRole::kRun, "o1", t0));
  // A host and an operator may share a name; one name has one live token of a kind.
  ASSERT_TRUE(s->AddToken(TokenKind::kOperator, "web-01", OperatorRole::kRead, "o2", t0));
  auto twice = other->AddToken(TokenKind::kHost, "web-01", OperatorRole::kRead, "h2", t0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Code(), ErrorCode::kFailedPrecondition);
  EXPECT_EQ(twice.error().Message(), "host web-01 has a token already");

  auto host = other->FindToken("h1");
  ASSERT_TRUE(host && *host);
  EXPECT_EQ((*host)->Kind, TokenKind::kHost);
  EXPECT_EQ((*host)->Name, "web-01");
  auto alice = other->FindToken("o1");
  ASSERT_TRUE(alice && *alice);
  EXPECT_EQ((*alice)->Kind, TokenKind::kOperator);
  EXPECT_EQ((*alice)->Role, OperatorRole::kRun);
  EXPECT_FALSE(*other->FindToken("h2"));
  EXPECT_FALSE(*other->FindToken("H1")) << "hashes match exactly";

  ASSERT_TRUE(s->AddSession("sess", (*alice)->ID, t0, t0 + 1h));
  auto session = other->FindSession("sess", t0 + 59min);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->Name, "alice");
  EXPECT_FALSE(*other->FindSession("sess", t0 + 1h)) << "ended by its time";
  // A host's token opens no session, whatever the row says.
  ASSERT_TRUE(s->AddSession("hostsess", (*host)->ID, t0, t0 + 1h));
  EXPECT_FALSE(*s->FindSession("hostsess", t0));

  EXPECT_TRUE(*other->RevokeToken(TokenKind::kOperator, "alice", t0 + 1min));
  EXPECT_FALSE(*s->RevokeToken(TokenKind::kOperator, "alice", t0 + 2min)) << "revoked already";
  EXPECT_FALSE(*s->FindToken("o1"));
  EXPECT_FALSE(*s->FindSession("sess", t0 + 2min)) << "a revoked token's sessions end with it";
  ASSERT_TRUE(s->AddSession("sess2", (*alice)->ID, t0, t0 + 1h));
  EXPECT_FALSE(*s->FindSession("sess2", t0));
  EXPECT_TRUE(*s->RevokeToken(TokenKind::kHost, "web-01", t0 + 3min));
  ASSERT_TRUE(s->AddToken(TokenKind::kHost, "web-01", OperatorRole::kRead, "h3", t0 + 4min))
      << "a new token once the old one is revoked";
  EXPECT_TRUE(*s->FindToken("h3"));
  EXPECT_FALSE(*s->FindToken("h1"));

  auto all = s->ListTokens();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u) << "revoked tokens stay listed";
  EXPECT_TRUE(*s->AnyTokens());
}

// The trail: every state change with who made it and from where, in order,
// the agent's word on the signature with the result, and nothing that
// changes a finished task.
TEST_P(StoreTest, TheTrailRecordsWhoChangedATaskFromWhereAndIsOnlyAppendedTo) {
  auto s = Open({.LeaseGrace = 10s});
  ASSERT_TRUE(s);
  const TaskSigning signing{"n0nce-n0nce-n0nce", "2027-01-16T00:00:00Z", "-----SIG-----\n"};
  NewTask task{"web-01", "command", "id", 5, signing, {"alice", "203.0.113.7"}};
  auto refusedID = s->QueueTask(task, t0);
  task.Command = "uptime";
  auto ranID = s->QueueTask(task, t0 + 1s);
  auto plainID = s->QueueTask({"web-01", "command", "true", 5, {}, {"bob", "::1"}}, t0 + 2s);
  ASSERT_TRUE(refusedID && ranID && plainID);
  auto claim = s->ClaimPending("web-01", t0 + 3s);
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->Tasks.size(), 3u);
  claim->By = {"host:web-01", "192.0.2.1"};
  ASSERT_TRUE(s->CommitClaim(*claim, t0 + 4s));
  const Actor agent{"host:web-01", "192.0.2.1"};
  ASSERT_TRUE(s->CompleteTaskBy(*refusedID, {-1, "任务签名拒绝: no key of the policy", "failed"},
                                t0 + 5s, agent));
  ASSERT_TRUE(s->CompleteTaskBy(*ranID, {0, "up 3 days", "success"}, t0 + 6s, agent));
  ASSERT_TRUE(s->CompleteTaskBy(*plainID, {0, "", "success"}, t0 + 7s, agent));

  // Nothing changes a finished task, whoever asks.
  const Actor carol{"carol", "198.51.100.2"};
  auto cancel = s->CancelTaskBy(*refusedID, t0 + 8s, carol);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Code(), ErrorCode::kFailedPrecondition);
  auto again = s->CompleteTaskBy(*refusedID, {0, "forged", "success"}, t0 + 8s, agent);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), ErrorCode::kFailedPrecondition);
  EXPECT_EQ(s->RequeueTaskBy(*refusedID, t0 + 8s, carol).error().Code(),
            ErrorCode::kFailedPrecondition);

  struct Want {
    TaskState state;
    Clock::time_point at;
    std::string by, from, signature;
  };
  auto trail = [&](const std::string& id) {
    auto t = s->Task(id);
    EXPECT_TRUE(t && *t);
    std::vector<Want> got;
    if (t && *t) {
      for (const TaskEvent& e : (*t)->Events) {
        got.push_back({e.State, e.At, e.By.Name, e.By.From, e.Signature});
      }
    }
    return got;
  };
  auto check = [](const std::vector<Want>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].state, want[i].state);
      EXPECT_EQ(got[i].at, want[i].at);
      EXPECT_EQ(got[i].by, want[i].by);
      EXPECT_EQ(got[i].from, want[i].from);
      EXPECT_EQ(got[i].signature, want[i].signature);
    }
  };
  {
    SCOPED_TRACE("refused");
    check(trail(*refusedID), {{TaskState::kPending, t0, "alice", "203.0.113.7", ""},
                              {TaskState::kDispatched, t0 + 4s, "host:web-01", "192.0.2.1", ""},
                              {TaskState::kDone, t0 + 5s, "host:web-01", "192.0.2.1",
                               "refused: no key of the policy"}});
  }
  {
    SCOPED_TRACE("signed and run");
    check(trail(*ranID), {{TaskState::kPending, t0 + 1s, "alice", "203.0.113.7", ""},
                          {TaskState::kDispatched, t0 + 4s, "host:web-01", "192.0.2.1", ""},
                          {TaskState::kDone, t0 + 6s, "host:web-01", "192.0.2.1", "not refused"}});
  }
  {
    SCOPED_TRACE("unsigned");
    check(trail(*plainID), {{TaskState::kPending, t0 + 2s, "bob", "::1", ""},
                            {TaskState::kDispatched, t0 + 4s, "host:web-01", "192.0.2.1", ""},
                            {TaskState::kDone, t0 + 7s, "host:web-01", "192.0.2.1", ""}});
  }

  // A cancellation and a requeue name who made them; a lease that ran out, no one.
  auto cancelled = s->QueueTask({"web-02", "command", "id", 0, {}, {"alice", "::1"}}, t0);
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(s->CancelTaskBy(*cancelled, t0 + 1s, carol));
  check(trail(*cancelled), {{TaskState::kPending, t0, "alice", "::1", ""},
                            {TaskState::kCancelled, t0 + 1s, "carol", "198.51.100.2", ""}});
  auto lost = s->QueueTask({"web-03", "command", "id", 1, {}, {"alice", "::1"}}, t0);
  ASSERT_TRUE(lost);
  ASSERT_EQ(s->TakePending("web-03", t0)->size(), 1u);
  ASSERT_EQ(*s->ExpireLeases(t0 + 1min), 1u);
  auto requeued = s->RequeueTaskBy(*lost, t0 + 2min, carol);
  ASSERT_TRUE(requeued);
  auto lostTrail = trail(*lost);
  ASSERT_EQ(lostTrail.size(), 4u);
  EXPECT_EQ(lostTrail[2].by, "") << "the lease check is the server's own";
  EXPECT_EQ(lostTrail[3].by, "carol");
  EXPECT_EQ(trail(*requeued).front().by, "carol");
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, kEngines, EngineName);

}  // namespace
}  // namespace vantu::server
