#include "curl_pool.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <new>

namespace vantu::http {

void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Pool::Impl::Impl() {
  EnsureCurlInitialized();
  share = curl_share_init();
  // Without a share handle (out of memory) requests still work, unshared.
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShared);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShared);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::Impl::~Impl() {
  for (const Idle& idle : idle_) curl_multi_cleanup(idle.multi);
  // Every easy handle is gone by now (each call cleans up its own), so the
  // share is no longer in use.
  if (share != nullptr) curl_share_cleanup(share);
}

void Pool::Impl::lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Impl*>(user)->locks_[static_cast<size_t>(data)].Lock();
}

void Pool::Impl::unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<Impl*>(user)->locks_[static_cast<size_t>(data)].Unlock();
}

CURLM* Pool::Impl::Acquire() {
  const std::thread::id self = std::this_thread::get_id();
  {
    MutexLock lock(idleMu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->owner != self) continue;
      CURLM* multi = it->multi;
      idle_.erase(std::next(it).base());
      return multi;
    }
  }
  return curl_multi_init();
}

void Pool::Impl::Release(CURLM* multi) {
  CURLM* dropped = multi;
  {
    MutexLock lock(idleMu_);
    try {
      idle_.push_back({multi, std::this_thread::get_id()});
      dropped = nullptr;
      if (idle_.size() > kMaxIdle) {
        dropped = idle_.front().multi;
        idle_.erase(idle_.begin());
      }
    } catch (const std::bad_alloc&) {
      // Drop it.
    }
  }
  if (dropped != nullptr) curl_multi_cleanup(dropped);
}

Pool::Pool() : impl_(std::make_unique<Impl>()) {}

Pool::~Pool() = default;

std::shared_ptr<Pool> DefaultPool() {
  // Never destroyed: the task worker may still be inside a request while the
  // process exits, so the pool must outlive static destruction.
  static auto* const pool = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *pool;
}

}  // namespace vantu::http
