// alloc_counter.h: counts heap allocations in a benchmark binary, reported as
// per-call counters.
//
// Replaces the global operator new and delete, so it must be included by
// exactly one source file of each benchmark executable.
//
//   AllocScope allocs;
//   for (auto _ : state) work();
//   allocs.Report(state);  // adds "allocs" and "bytes", averaged per call
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vantu::bench {

inline std::atomic<uint64_t> allocCount{0};
inline std::atomic<uint64_t> allocBytes{0};

class AllocScope {
 public:
  AllocScope() : count_(allocCount.load()), bytes_(allocBytes.load()) {}
  void Report(benchmark::State& state) const {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocCount.load() - count_),
                                                  benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(allocBytes.load() - bytes_),
                                                 benchmark::Counter::kAvgIterations);
  }

 private:
  uint64_t count_;
  uint64_t bytes_;
};

inline void* countedAlloc(std::size_t size) {
  allocCount.fetch_add(1, std::memory_order_relaxed);
  allocBytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace vantu::bench

void* operator new(std::size_t size) { return vantu::bench::countedAlloc(size); }
void* operator new[](std::size_t size) { return vantu::bench::countedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vantu::bench::countedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
