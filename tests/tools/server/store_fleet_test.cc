// The fleet view and retention in the store, on both engines: the counts,
// a page of hosts in attention or natural order with a filter, the pruning
// of what retention no longer keeps (also by two stores at once, as two
// processes would), and outputs over the size limit kept cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine_fixture.h"
#include "fleet_store.h"
#include "store.h"
#include "store_sql.h"

namespace vantu::server {
namespace {

using namespace std::chrono_literals;

const Clock::time_point now = Clock::from_time_t(1'800'000'000);

model::Report report(const std::string& host, double disk, double memory) {
  model::Report r;
  r.hostname = host;
  r.timestamp = "2027-01-15T08:00:00Z";
  r.cpu = {10, 4, 0.5, 0.25, 0.125};
  r.memory = {8, 2, 1, memory};
  r.disks = std::vector<model::DiskStat>{{"/", "/dev/sda1", 50, 10, disk / 2},
                                         {"/srv", "/dev/sdb1", 50, 10, disk}};
  r.ports = std::vector<model::PortStat>{};
  return r;
}

class FleetStoreTest : public EngineTest {};

std::vector<std::string> names(const std::expected<FleetPage, Error>& page) {
  std::vector<std::string> out;
  if (!page) {
    ADD_FAILURE() << page.error().Message();
    return out;
  }
  for (const HostSnapshot& h : page->Hosts) out.push_back(h.Hostname);
  return out;
}

TEST(NaturalKey, DigitRunsCompareAsNumbers) {
  std::vector<std::string> sorted = {"h1",  "h2",   "h9",    "h10",   "h010a", "h11",
                                     "h99", "h100", "web-1", "web-2", "web-9", "web-10",
                                     "x",   "x1b2", "x1b10", "x2",    "xa",    "y"};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sql::NaturalKey(sorted[i]), sql::NaturalKey(sorted[i + 1]))
        << sorted[i] << " before " << sorted[i + 1];
  }
  EXPECT_EQ(sql::NaturalKey("a007"), sql::NaturalKey("a7"))
      << "leading zeros; the name breaks ties";
  EXPECT_EQ(sql::NaturalKey("a000"), sql::NaturalKey("a0"));
  EXPECT_EQ(sql::NaturalKey("h\xff"
                            "1"),
            std::string("h\xff"
                        "0011"));
}

TEST_P(FleetStoreTest, CountsAndPagesInAttentionAndNaturalOrder) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Fresh: h10 has the fullest disk; h2 and h9 the same disk, h2 more memory.
  ASSERT_TRUE(s->AddReport(report("h10", 40, 20), now - 15s));
  ASSERT_TRUE(s->AddReport(report("h10", 95, 20), now - 5s));
  ASSERT_TRUE(s->AddReport(report("h2", 50, 90), now - 5s));
  ASSERT_TRUE(s->AddReport(report("h9", 50, 10), now - 5s));
  // Stale: h3 a minute after its one report, h4 three 10 s intervals after
  // its last, which was longer ago.
  ASSERT_TRUE(s->AddReport(report("h3", 99, 99), now - 120s));
  ASSERT_TRUE(s->AddReport(report("h4", 1, 1), now - 200s));
  ASSERT_TRUE(s->AddReport(report("h4", 1, 1), now - 190s));
  ASSERT_TRUE(s->RecordPoll("h1", now));  // never reported

  std::vector<std::string> attention = {"h4", "h3", "h10", "h2", "h9", "h1"};
  EXPECT_EQ(names(s->FleetHosts({.Limit = 100, .Now = now})), attention);
  EXPECT_EQ(names(s->FleetHosts({.Order = FleetOrder::kName, .Limit = 100, .Now = now})),
            (std::vector<std::string>{"h1", "h2", "h3", "h4", "h9", "h10"}));
  // Pages across the runs of the attention order.
  for (size_t offset = 0; offset <= attention.size(); ++offset) {
    for (size_t limit : {1, 2, 3, 4}) {
      auto page = s->FleetHosts({.Offset = offset, .Limit = limit, .Now = now});
      std::vector<std::string> want(
          attention.begin() + static_cast<ptrdiff_t>(offset),
          attention.begin() + static_cast<ptrdiff_t>(std::min(offset + limit, attention.size())));
      EXPECT_EQ(names(page), want) << offset << "+" << limit;
      EXPECT_EQ(page->Matching, 6u);
    }
  }
  auto filtered = s->FleetHosts({.Filter = "h1", .Limit = 100, .Now = now});
  EXPECT_EQ(names(filtered), (std::vector<std::string>{"h10", "h1"}));
  EXPECT_EQ(filtered->Matching, 2u);
  auto byName = s->FleetHosts({.Filter = "h1", .Order = FleetOrder::kName, .Limit = 1, .Now = now});
  EXPECT_EQ(names(byName), (std::vector<std::string>{"h1"}));
  EXPECT_EQ(byName->Matching, 2u);
  auto withHistory = s->FleetHosts({.Filter = "h10", .WithHistory = true, .Now = now});
  ASSERT_EQ(withHistory->Hosts.size(), 1u);
  EXPECT_EQ(withHistory->Hosts[0].History.size(), 2u);
  ASSERT_TRUE(withHistory->Hosts[0].LastReport);
  EXPECT_EQ(withHistory->Hosts[0].LastReport->Report.disks->at(1).usagePercent, 95);
  // Later h10 (10 s interval) is stale too, after the two that went silent
  // before it; h2 and h9, with one report each, are not yet.
  EXPECT_EQ(names(s->FleetHosts({.Limit = 4, .Now = now + 50s})),
            (std::vector<std::string>{"h4", "h3", "h10", "h2"}));

  // Tasks: one lost two days ago, one lost an hour ago, one dispatched, one
  // pending.
  (void)*s->QueueTask({"h2", "command", "a", 10}, now - 72h);
  ASSERT_TRUE(s->TakePending("h2", now - 72h));
  ASSERT_EQ(s->ExpireLeases(now - 48h), 1u);
  (void)*s->QueueTask({"h2", "command", "b", 10}, now - 2h);
  ASSERT_TRUE(s->TakePending("h2", now - 2h));
  ASSERT_EQ(s->ExpireLeases(now - 1h), 1u);
  (void)*s->QueueTask({"h2", "command", "c", 10}, now);
  ASSERT_TRUE(s->TakePending("h2", now));
  (void)*s->QueueTask({"h9", "command", "d", 10}, now);

  auto counts = s->CountFleet(now);
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(counts->Hosts, 6u);
  EXPECT_EQ(counts->Reporting, 3u);
  EXPECT_EQ(counts->Stale, 2u);
  EXPECT_EQ(counts->NeverReported, 1u);
  EXPECT_EQ(counts->TasksPending, 1u);
  EXPECT_EQ(counts->TasksDispatched, 1u);
  EXPECT_EQ(counts->TasksLostLastDay, 1u);
}

TEST_P(FleetStoreTest, HostsOfAnOlderSchemaAreFilledInWhenTheStoreOpens) {
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AddReport(report("h10", 95, 20), now - 5s));
    ASSERT_TRUE(s->AddReport(report("h2", 50, 90), now - 300s));
    ASSERT_TRUE(s->RecordPoll("h1", now));
  }
  {
    auto db =
        GetParam() == Engine::kSqlite ? sql::OpenSqlite(url_.substr(7)) : sql::OpenPostgres(url_);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Write([](sql::Session& s) {
      return s.Script(
          "UPDATE hosts SET name_key = NULL, stale_at = NULL, disk_max_usage = NULL, "
          "memory_usage = NULL");
    }));
  }
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(names(s->FleetHosts({.Limit = 10, .Now = now})),
            (std::vector<std::string>{"h2", "h10", "h1"}));
  EXPECT_EQ(names(s->FleetHosts({.Order = FleetOrder::kName, .Limit = 10, .Now = now})),
            (std::vector<std::string>{"h1", "h2", "h10"}));
  EXPECT_EQ(s->CountFleet(now)->Stale, 1u);
}

TEST_P(FleetStoreTest, RetentionPrunesFinishedTasksAndOldHistoryAndKeepsTheRest) {
  auto s = Open({.Retention = 7 * 24h});
  ASSERT_TRUE(s);
  auto old = now - 8 * 24h;
  ASSERT_TRUE(s->AddReport(report("web-01", 10, 10), old));
  ASSERT_TRUE(s->AddReport(report("web-01", 10, 10), now - 1h));
  std::string oldDone = *s->QueueTask({"web-01", "command", "a", 0}, old);
  ASSERT_TRUE(s->TakePending("web-01", old));
  ASSERT_TRUE(s->CompleteTask(oldDone, {0, "old", "success"}, old));
  std::string oldCancelled = *s->QueueTask({"web-01", "command", "b", 0}, old);
  ASSERT_TRUE(s->CancelTask(oldCancelled, old));
  std::string oldLost = *s->QueueTask({"web-01", "command", "c", 5}, old - 1h);
  ASSERT_TRUE(s->TakePending("web-01", old - 1h));
  ASSERT_EQ(s->ExpireLeases(old), 1u);
  // Kept: queued long ago but not finished, or finished within the week.
  std::string oldPending = *s->QueueTask({"db-01", "command", "d", 0}, old);
  std::string oldDispatched = *s->QueueTask({"web-01", "command", "e", 0}, old);
  ASSERT_TRUE(s->TakePending("web-01", old));
  std::string recent = *s->QueueTask({"web-02", "command", "f", 0}, old);
  ASSERT_TRUE(s->TakePending("web-02", old));
  ASSERT_TRUE(s->CompleteTask(recent, {0, "recent", "success"}, now - 6 * 24h));

  auto pruned = s->Prune(now, 2, 100);
  ASSERT_TRUE(pruned) << pruned.error().Message();
  EXPECT_EQ(pruned->Tasks, 3u);
  EXPECT_EQ(pruned->HistoryPoints, 1u);
  for (const auto& id : {oldDone, oldCancelled, oldLost}) {
    auto task = s->Task(id);
    ASSERT_TRUE(task);
    EXPECT_FALSE(*task) << id << " pruned";
  }
  for (const auto& id : {oldPending, oldDispatched, recent}) {
    auto task = s->Task(id);
    ASSERT_TRUE(task && *task) << id << " kept";
    EXPECT_FALSE((*task)->Events.empty());
  }
  auto host = s->Host("web-01");
  ASSERT_TRUE(host && *host);
  ASSERT_EQ((*host)->History.size(), 1u);
  EXPECT_EQ((*host)->History[0].ReceivedAt, now - 1h);
  EXPECT_EQ(s->Prune(now, 2, 100)->Tasks, 0u) << "nothing left to prune";
  // Counters stay: /metrics's counters never go back.
  uint64_t finished = 0;
  auto finishedCounts = s->FinishedCounts();
  for (const FinishedCount& f : *finishedCounts) finished += f.Count;
  EXPECT_EQ(finished, 4u);

  // Without a retention nothing goes.
  auto keepAll = Open();
  ASSERT_TRUE(keepAll);
  EXPECT_EQ(keepAll->Prune(now + 365 * 24h, 2, 100)->Tasks, 0u);
  EXPECT_TRUE(*keepAll->Task(recent));
}

TEST_P(FleetStoreTest, TwoStoresPruneOneDatabaseTogether) {
  auto a = Open({.Retention = 24h});
  auto b = Open({.Retention = 24h});
  ASSERT_TRUE(a && b);
  auto old = now - 48h;
  constexpr size_t kTasks = 60;
  for (size_t i = 0; i < kTasks; ++i) {
    std::string id = *a->QueueTask({"web-01", "command", "x", 0}, old);
    ASSERT_TRUE(a->CancelTask(id, old));
  }
  std::expected<PruneCounts, Error> byA, byB;
  std::thread ta([&] { byA = a->Prune(now, 5, 100); });
  std::thread tb([&] { byB = b->Prune(now, 5, 100); });
  ta.join();
  tb.join();
  ASSERT_TRUE(byA) << byA.error().Message();
  ASSERT_TRUE(byB) << byB.error().Message();
  EXPECT_EQ(byA->Tasks + byB->Tasks, kTasks) << "each task pruned once";
  EXPECT_TRUE(a->RecentTasks(1000)->empty());
}

TEST(CutOutput, KeepsTheStartWithAMarkerAndNeverSplitsACharacter) {
  struct {
    const char* name;
    std::string output;
    size_t max;
    size_t kept;  // SIZE_MAX: unchanged
  } cases[] = {
      {"fits", "abc", 3, SIZE_MAX},
      {"no limit", std::string(100, 'a'), 0, SIZE_MAX},
      {"ASCII", std::string(100, 'a'), 10, 10},
      {"a 2-byte character at the cut", std::string(9, 'a') + "\xc3\xa9" + "zz", 10, 9},
      {"a 4-byte character at the cut", std::string(8, 'a') + "\xf0\x9f\x98\x80" + "zz", 10, 8},
      {"a character that ends at the cut", std::string(8, 'a') + "\xc3\xa9" + "zz", 10, 10},
      {"bytes that are not UTF-8", std::string(100, '\x80'), 10, 10},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string cut = sql::CutOutput(tc.output, tc.max);
    if (tc.kept == SIZE_MAX) {
      EXPECT_EQ(cut, tc.output);
      continue;
    }
    EXPECT_EQ(cut, tc.output.substr(0, tc.kept) + "\n[vantu-server: output cut here, " +
                       std::to_string(tc.kept) + " of " + std::to_string(tc.output.size()) +
                       " bytes kept]\n");
  }
}

TEST_P(FleetStoreTest, AResultOverTheLimitIsKeptCutWithTheMarker) {
  auto s = Open({.ResultMaxBytes = 1024});
  ASSERT_TRUE(s);
  std::string big = *s->QueueTask({"web-01", "command", "cat big", 0}, now);
  std::string small = *s->QueueTask({"web-01", "command", "cat small", 0}, now);
  ASSERT_TRUE(s->TakePending("web-01", now));
  std::string output = std::string(1023, 'x') + "\xc3\xa9" + std::string(1'000'000, 'y');
  ASSERT_TRUE(s->CompleteTask(big, {0, output, "success"}, now));
  ASSERT_TRUE(s->CompleteTask(small, {0, std::string(1024, 'z'), "success"}, now));
  auto kept = s->Task(big);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(
      (*kept)->Result->Output,
      std::string(1023, 'x') + "\n[vantu-server: output cut here, 1023 of 1001025 bytes kept]\n");
  EXPECT_EQ((**s->Task(small)).Result->Output, std::string(1024, 'z')) << "at the limit: whole";
}

INSTANTIATE_TEST_SUITE_P(Engines, FleetStoreTest, kEngines, EngineName);

}  // namespace
}  // namespace vantu::server
