// store_fixture.h: a real SQLite store in a temporary directory, for the
// tests that need somewhere to keep things.
//
//   TempStore store;                 // or TempStore store({.HistoryLimit = 2});
//   ASSERT_TRUE(store.AddReport(report, now));
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "store.h"
#include "support/temp_dir.h"

namespace vantu::testsupport {

// A store that is its own database file, removed with it.
class TempStore final : public server::Store {
 public:
  explicit TempStore(server::StoreOptions options = {}) {
    auto store =
        server::OpenStore("sqlite:" + (dir_.path() / "vantu.db").string(), std::move(options));
    if (!store) throw std::runtime_error(store.error().Message());
    store_ = std::move(*store);
  }

  // The store, to hand to a server.
  std::shared_ptr<server::Store> Shared() const { return store_; }

  using Store::Hosts;
  std::expected<void, Error> AddReport(const model::Report& r,
                                       const server::ReportMeta& m) override {
    return store_->AddReport(r, m);
  }
  std::expected<void, Error> RecordPoll(const std::string& h,
                                        server::Clock::time_point t) override {
    return store_->RecordPoll(h, t);
  }
  std::expected<std::string, Error> QueueTask(const server::NewTask& task,
                                              server::Clock::time_point t) override {
    return store_->QueueTask(task, t);
  }
  std::expected<server::Claim, Error> ClaimPending(const std::string& h,
                                                   server::Clock::time_point t) override {
    return store_->ClaimPending(h, t);
  }
  std::expected<void, Error> CommitClaim(const server::Claim& c,
                                         server::Clock::time_point t) override {
    return store_->CommitClaim(c, t);
  }
  std::expected<void, Error> ReleaseClaim(const server::Claim& c) override {
    return store_->ReleaseClaim(c);
  }
  std::expected<void, Error> CompleteTask(const std::string& id, const server::TaskResult& r,
                                          server::Clock::time_point t) override {
    return store_->CompleteTask(id, r, t);
  }
  std::expected<void, Error> FailTooLarge(const std::string& id,
                                          server::Clock::time_point t) override {
    return store_->FailTooLarge(id, t);
  }
  std::expected<void, Error> CancelTask(const std::string& id,
                                        server::Clock::time_point t) override {
    return store_->CancelTask(id, t);
  }
  std::expected<std::string, Error> RequeueTask(const std::string& id,
                                                server::Clock::time_point t) override {
    return store_->RequeueTask(id, t);
  }
  std::expected<size_t, Error> ExpireLeases(server::Clock::time_point t) override {
    return store_->ExpireLeases(t);
  }
  std::expected<void, Error> Flush() override { return store_->Flush(); }
  std::expected<std::vector<server::HostSnapshot>, Error> Hosts(
      const server::HostQuery& q) const override {
    return store_->Hosts(q);
  }
  std::expected<size_t, Error> HostCount(const std::string& filter) const override {
    return store_->HostCount(filter);
  }
  std::expected<std::optional<server::HostSnapshot>, Error> Host(
      const std::string& h) const override {
    return store_->Host(h);
  }
  std::expected<std::optional<server::TaskRecord>, Error> Task(
      const std::string& id) const override {
    return store_->Task(id);
  }
  std::expected<std::vector<server::TaskRecord>, Error> Tasks(
      const server::TaskQuery& q) const override {
    return store_->Tasks(q);
  }
  std::expected<std::vector<server::TaskCount>, Error> TaskCounts() const override {
    return store_->TaskCounts();
  }
  std::expected<std::vector<server::FinishedCount>, Error> FinishedCounts() const override {
    return store_->FinishedCounts();
  }
  std::expected<std::vector<std::pair<std::string, size_t>>, Error> PendingCounts() const override {
    return store_->PendingCounts();
  }

  // ---- The fleet view and retention ----
  std::expected<server::FleetCounts, Error> CountFleet(server::Clock::time_point t) const override {
    return store_->CountFleet(t);
  }
  std::expected<server::FleetPage, Error> FleetHosts(const server::FleetQuery& q) const override {
    return store_->FleetHosts(q);
  }
  std::expected<server::PruneCounts, Error> Prune(server::Clock::time_point t, size_t batch,
                                                  size_t maxBatches) override {
    return store_->Prune(t, batch, maxBatches);
  }
  // Tokens, sessions and the audit trail.
  std::expected<void, Error> AddToken(server::TokenKind k, const std::string& n,
                                      server::OperatorRole r, const std::string& h,
                                      server::Clock::time_point t) override {
    return store_->AddToken(k, n, r, h, t);
  }
  std::expected<bool, Error> RevokeToken(server::TokenKind k, const std::string& n,
                                         server::Clock::time_point t) override {
    return store_->RevokeToken(k, n, t);
  }
  std::expected<std::optional<server::TokenRecord>, Error> FindToken(
      const std::string& h) const override {
    return store_->FindToken(h);
  }
  std::expected<std::vector<server::TokenRecord>, Error> ListTokens() const override {
    return store_->ListTokens();
  }
  std::expected<bool, Error> AnyTokens() const override { return store_->AnyTokens(); }
  std::expected<void, Error> AddSession(const std::string& h, int64_t id,
                                        server::Clock::time_point t,
                                        server::Clock::time_point until) override {
    return store_->AddSession(h, id, t, until);
  }
  std::expected<std::optional<server::TokenRecord>, Error> FindSession(
      const std::string& h, server::Clock::time_point t) const override {
    return store_->FindSession(h, t);
  }
  std::expected<void, Error> EndSession(const std::string& h) override {
    return store_->EndSession(h);
  }
  std::expected<void, Error> CompleteTaskBy(const std::string& id, const server::TaskResult& r,
                                            server::Clock::time_point t,
                                            const server::Actor& by) override {
    return store_->CompleteTaskBy(id, r, t, by);
  }
  std::expected<void, Error> FailTooLargeBy(const std::string& id, server::Clock::time_point t,
                                            const server::Actor& by) override {
    return store_->FailTooLargeBy(id, t, by);
  }
  std::expected<void, Error> CancelTaskBy(const std::string& id, server::Clock::time_point t,
                                          const server::Actor& by) override {
    return store_->CancelTaskBy(id, t, by);
  }
  std::expected<std::string, Error> RequeueTaskBy(const std::string& id,
                                                  server::Clock::time_point t,
                                                  const server::Actor& by) override {
    return store_->RequeueTaskBy(id, t, by);
  }

 private:
  TempDir dir_;
  std::shared_ptr<server::Store> store_;
};

}  // namespace vantu::testsupport
