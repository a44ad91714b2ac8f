// curl_pool.h: the inside of http::Pool, internal to vantu_http (on its include path alone).
//
// curl can share DNS answers and TLS sessions between threads through a share
// handle, but its shared connection cache is not safe for transfers running
// on several threads at once (connections can be handed to two threads at the
// same time). So connections are kept the way curl keeps them for one thread:
// in the connection cache of a multi handle. The pool lends out idle multi
// handles, each with the connections its last transfer left open, to one call
// at a time, and each handle goes back to the thread that returned it: a
// thread's requests made one after the other reuse one TCP connection, and
// a thread whose connections the server closes (a backend that answers its
// polls with "Connection: close") never takes another thread's live one and
// leaves it empty. A thread with no idle handle of its own gets a new one.
#pragma once

#include <curl/curl.h>

#include <array>
#include <thread>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/mutex.h"

namespace vantu::http {

// Runs curl_global_init once per process; every entry point calls it first.
void EnsureCurlInitialized();

struct Pool::Impl {
  Impl();
  ~Impl();

  // The idle multi handle the calling thread returned last (possibly
  // holding kept-alive connections), or a new one; nullptr when curl cannot
  // make one. Give it back with Release, on the same thread.
  CURLM* Acquire() EXCLUDES(idleMu_);
  // Takes back a multi handle with no easy handle attached and keeps it for
  // the calling thread; beyond kMaxIdle the one returned longest ago is
  // cleaned up (closing its connections).
  void Release(CURLM* multi) EXCLUDES(idleMu_);

  // The share handle with DNS and TLS sessions; attach it to every easy
  // handle. Set once at construction, then only read.
  CURLSH* share = nullptr;

 private:
  // curl takes a kind's lock in one callback and lets go of it in another,
  // which the analysis cannot pair: these two are left out of it.
  static void lockShared(CURL* handle, curl_lock_data data, curl_lock_access access,
                         void* user) NO_THREAD_SAFETY_ANALYSIS;
  static void unlockShared(CURL* handle, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS;

  // More than the agent's two concurrent callers ever leave idle.
  static constexpr size_t kMaxIdle = 4;

  // One lock per kind of shared data, as curl asks, indexed by
  // curl_lock_data: the DNS cache's (CURL_LOCK_DATA_DNS), the TLS sessions'
  // (CURL_LOCK_DATA_SSL_SESSION) and the share handle's own
  // (CURL_LOCK_DATA_SHARE, around attaching an easy handle and cleaning one
  // up); curl takes each around its use on whichever thread runs a call.
  std::array<Mutex, CURL_LOCK_DATA_LAST> locks_;
  struct Idle {
    CURLM* multi;
    std::thread::id owner;  // the thread that returned it
  };
  Mutex idleMu_;
  std::vector<Idle> idle_ GUARDED_BY(idleMu_);  // most recently returned last
};

}  // namespace vantu::http
