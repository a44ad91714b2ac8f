// The JSON string escaping of a large text (a task's output) as the result
// upload uses it: the size pre-scan (QuotedSize) and the piecewise escaping
// (QuotedReader, read in 64 KiB pieces as curl asks for them), and
// AppendQuoted; each beside the implementation it replaced ("before"), which
// found every escape by a step of its own. Bytes per second are of the input.
//
//   bench/json_escape_bench [--benchmark_filter=Size]
//
// Inputs (64 MiB each): NUL bytes (every byte escapes to \u0000, the worst
// case), plain ASCII text (nothing escapes), random bytes (a mix of controls,
// plain bytes, invalid and a few valid UTF-8 sequences) and Chinese text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "platform/json_writer.h"
#include "platform/text.h"

namespace vantu::bench {
namespace {

// The replaced implementation, kept as it was for the comparison.
namespace legacy {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kShortFrom = "\"\\\b\f\n\r\t";
constexpr std::string_view kShortTo = "\"\\bfnrt";

size_t unicodeEscape(char32_t rune, char* out) {
  out[0] = '\\';
  out[1] = 'u';
  for (int k = 0; k < 4; ++k) out[2 + k] = kHexDigits[(rune >> (12 - 4 * k)) & 0xF];
  return 6;
}

struct QuoteStep {
  size_t copyEnd = 0;
  size_t next = 0;
  char escape[6] = {};
  size_t escapeSize = 0;
};

QuoteStep NextQuoteStep(std::string_view value, size_t pos) {
  QuoteStep step;
  for (size_t i = pos; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      const bool safe = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      if (safe) {
        ++i;
        continue;
      }
      step.copyEnd = i;
      step.next = i + 1;
      if (size_t k = kShortFrom.find(static_cast<char>(c)); k != std::string_view::npos) {
        step.escape[0] = '\\';
        step.escape[1] = kShortTo[k];
        step.escapeSize = 2;
      } else {
        step.escapeSize = unicodeEscape(c, step.escape);
      }
      return step;
    }
    const DecodedRune d = DecodeRune(value, i);
    if (d.rune == kRuneError && d.size == 1) {
      step.copyEnd = i;
      step.next = i + 1;
      step.escapeSize = unicodeEscape(kRuneError, step.escape);
      return step;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      step.copyEnd = i;
      step.next = i + d.size;
      step.escapeSize = unicodeEscape(d.rune, step.escape);
      return step;
    }
    i += d.size;
  }
  step.copyEnd = step.next = value.size();
  return step;
}

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (size_t pos = 0;;) {
    const QuoteStep step = NextQuoteStep(value, pos);
    out.append(value, pos, step.copyEnd - pos);
    if (step.escapeSize == 0) break;
    out.append(step.escape, step.escapeSize);
    pos = step.next;
  }
  out.push_back('"');
}

uint64_t QuotedSize(std::string_view value) {
  uint64_t size = 2;
  for (size_t pos = 0;;) {
    const QuoteStep step = NextQuoteStep(value, pos);
    size += step.copyEnd - pos + step.escapeSize;
    if (step.escapeSize == 0) return size;
    pos = step.next;
  }
}

class QuotedReader {
 public:
  explicit QuotedReader(std::string_view value) : value_(value) { Rewind(); }

  void Rewind() {
    next_ = copyPos_ = copyEnd_ = 0;
    pending_[0] = '"';
    pendingPos_ = 0;
    pendingSize_ = 1;
    closed_ = false;
  }

  size_t Read(char* out, size_t cap) {
    size_t n = 0;
    while (n < cap) {
      if (copyPos_ < copyEnd_) {
        const size_t k = std::min(cap - n, copyEnd_ - copyPos_);
        std::memcpy(out + n, value_.data() + copyPos_, k);
        copyPos_ += k;
        n += k;
        continue;
      }
      if (pendingPos_ < pendingSize_) {
        while (n < cap && pendingPos_ < pendingSize_) out[n++] = pending_[pendingPos_++];
        continue;
      }
      if (closed_) break;
      const QuoteStep step = NextQuoteStep(value_, next_);
      const size_t run = step.copyEnd - next_;
      if (step.escapeSize != 0 && cap - n >= run + sizeof step.escape) {
        if (run != 0) std::memcpy(out + n, value_.data() + next_, run);
        std::memcpy(out + n + run, step.escape, sizeof step.escape);
        n += run + step.escapeSize;
        next_ = step.next;
        continue;
      }
      copyPos_ = next_;
      copyEnd_ = step.copyEnd;
      if (step.escapeSize == 0) {
        pending_[0] = '"';
        pendingSize_ = 1;
        closed_ = true;
      } else {
        std::memcpy(pending_, step.escape, sizeof pending_);
        pendingSize_ = step.escapeSize;
        next_ = step.next;
      }
      pendingPos_ = 0;
    }
    return n;
  }

 private:
  std::string_view value_;
  size_t next_ = 0;
  size_t copyPos_ = 0;
  size_t copyEnd_ = 0;
  char pending_[6] = {};
  size_t pendingPos_ = 0;
  size_t pendingSize_ = 0;
  bool closed_ = false;
};

}  // namespace legacy

constexpr size_t kInputBytes = size_t{64} << 20;

const std::string& input(int kind) {
  static const std::string nul(kInputBytes, '\0');
  static const std::string ascii = [] {
    std::string s;
    const std::string_view line = "the quick brown fox jumps over the lazy dog 0123456789 ";
    while (s.size() < kInputBytes) s.append(line);
    s.resize(kInputBytes);
    return s;
  }();
  static const std::string random = [] {
    std::string s(kInputBytes, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < s.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  static const std::string chinese = [] {
    std::string s;
    const std::string_view line = "任务执行成功，输出如下：磁盘使用率正常。\n";
    while (s.size() + line.size() <= kInputBytes) s.append(line);
    return s;
  }();
  switch (kind) {
    case 0:
      return nul;
    case 1:
      return ascii;
    case 2:
      return random;
    default:
      return chinese;
  }
}

const char* kindName(int kind) {
  static const char* const kNames[] = {"nul", "ascii", "random", "chinese"};
  return kNames[kind];
}

template <uint64_t (*Size)(std::string_view)>
void BM_Size(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  state.SetLabel(kindName(static_cast<int>(state.range(0))));
  uint64_t size = 0;
  for (auto _ : state) {
    size = Size(text);
    benchmark::DoNotOptimize(size);
  }
  state.counters["quoted_mib"] = static_cast<double>(size) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

template <typename Reader>
void BM_Reader(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  state.SetLabel(kindName(static_cast<int>(state.range(0))));
  std::string buf(64 * 1024, '\0');
  Reader reader(text);
  uint64_t total = 0;
  for (auto _ : state) {
    reader.Rewind();
    total = 0;
    while (size_t n = reader.Read(buf.data(), buf.size())) total += n;
    benchmark::DoNotOptimize(total);
  }
  state.counters["quoted_mib"] = static_cast<double>(total) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

template <void (*Append)(std::string&, std::string_view)>
void BM_Append(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  state.SetLabel(kindName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::string out;
    Append(out, text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

void kinds(benchmark::internal::Benchmark* b) {
  b->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Size<legacy::QuotedSize>)->Name("QuotedSize/before")->Apply(kinds);
BENCHMARK(BM_Size<json::QuotedSize>)->Name("QuotedSize/after")->Apply(kinds);
BENCHMARK(BM_Reader<legacy::QuotedReader>)->Name("QuotedReader/before")->Apply(kinds);
BENCHMARK(BM_Reader<json::QuotedReader>)->Name("QuotedReader/after")->Apply(kinds);
BENCHMARK(BM_Append<legacy::AppendQuoted>)->Name("AppendQuoted/before")->Apply(kinds);
BENCHMARK(BM_Append<json::AppendQuoted>)->Name("AppendQuoted/after")->Apply(kinds);

}  // namespace
}  // namespace vantu::bench

BENCHMARK_MAIN();
