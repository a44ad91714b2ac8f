#include "collector/cpu/cpu_collector.h"

#include <sched.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "collector/line_scanner.h"
#include "collector/number_parse.h"
#include "collector/read_file.h"
#include "model/report_json.h"
#include "platform/text.h"

namespace vantu::collector {

namespace {

[[nodiscard]] Error statFormatError() {
  return Error(ErrorCode::kInvalidData, "/proc/stat 数据格式异常");
}

[[nodiscard]] std::expected<CPUSample, Error> parseStatLines(LineScanner& scanner) {
  std::string_view line;
  while (scanner.Next(line)) {
    // "cpu " and not "cpu0": the aggregate line sums all CPUs.
    if (!line.starts_with("cpu ")) continue;
    std::string_view rest = line;
    std::string_view field;
    size_t count = 0;
    while (NextField(rest, field)) ++count;
    if (count < 5) return std::unexpected(statFormatError());

    CPUSample sample;
    rest = line;
    (void)NextField(rest, field);  // the "cpu" label
    for (size_t i = 0; NextField(rest, field); ++i) {
      auto value = ParseUint64(field);
      if (!value) continue;  // a column that does not parse counts for nothing
      sample.total += *value;
      if (i == 3 || i == 4) sample.idle += *value;  // idle, iowait
    }
    return sample;
  }
  if (scanner.Err()) return std::unexpected(*scanner.Err());
  return std::unexpected(Error(ErrorCode::kInvalidData, "/proc/stat 中未找到聚合 CPU 行"));
}

// A cursor over /proc/loadavg that scans numbers the way a "%f %f %f"
// format does: a space in the format needs at least one space in the input,
// a newline anywhere before the third number is a mismatch.
class FloatScanner {
 public:
  explicit FloatScanner(std::string_view text) : text_(text) {}

  bool Separator() {
    if (atEnd() || !IsSpace(peek())) return false;
    while (!atEnd() && peek() != '\n' && IsSpace(peek())) ++pos_;
    return atEnd() || peek() != '\n';
  }

  std::optional<double> Number() {
    // Leading spaces; a line break before the number is a mismatch.
    while (!atEnd()) {
      char c = peek();
      if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        ++pos_;
        continue;
      }
      if (c == '\n') return std::nullopt;
      if (!IsSpace(c)) break;
      ++pos_;
    }
    if (atEnd()) return std::nullopt;
    return convert(token());
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool accept(std::string_view set) {
    if (atEnd() || set.find(peek()) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }

  std::string_view token() {
    size_t start = pos_;
    auto taken = [&] { return text_.substr(start, pos_ - start); };
    if (accept("nN") && accept("aA") && accept("nN")) return taken();
    accept("+-");
    if (accept("iI") && accept("nN") && accept("fF")) return taken();
    while (accept("0123456789")) {
    }
    if (accept(".")) {
      while (accept("0123456789")) {
      }
    }
    if (accept("eEp")) {
      accept("+-");
      while (accept("0123456789")) {
      }
    }
    return taken();
  }

  static std::optional<double> parseFloat(std::string_view s) {
    if (!s.empty() && s[0] == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s[0] == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
  }

  static std::optional<double> convert(std::string_view tok) {
    size_t p = tok.find('p');
    if (p == std::string_view::npos) return parseFloat(tok);
    // A binary exponent: mantissa times 2 to the power.
    auto mantissa = parseFloat(tok.substr(0, p));
    auto exp = ParseInt64(tok.substr(p + 1));
    if (!mantissa || !exp) return std::nullopt;
    int e = *exp > 100000 ? 100000 : (*exp < -100000 ? -100000 : static_cast<int>(*exp));
    return std::ldexp(*mantissa, e);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

int64_t countAffinity() {
  constexpr int kMaxCPUs = 64 * 1024;
  cpu_set_t* set = CPU_ALLOC(kMaxCPUs);
  if (set == nullptr) return 1;
  size_t size = CPU_ALLOC_SIZE(kMaxCPUs);
  CPU_ZERO_S(size, set);
  int64_t n = 1;
  if (sched_getaffinity(0, size, set) == 0) n = CPU_COUNT_S(size, set);
  CPU_FREE(set);
  return n > 0 ? n : 1;
}

// Counted when the program starts, like the runtime's own view of it.
const int64_t kStartCPUCount = countAffinity();

}  // namespace

std::expected<CPUSample, Error> ParseStat(std::string_view text) {
  LineScanner scanner(text, kProcLineLimit);
  return parseStatLines(scanner);
}

std::expected<LoadAvg, Error> ParseLoadAvg(std::string_view text) {
  FloatScanner scan(text);
  double values[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && !scan.Separator()) {
      return std::unexpected(
          Error(ErrorCode::kInvalidData, "/proc/loadavg: not three numbers separated by spaces"));
    }
    auto v = scan.Number();
    // NaN and infinities parse, but no load is either, and they could not be
    // written into a report.
    if (!v || !std::isfinite(*v)) {
      return std::unexpected(Error(ErrorCode::kInvalidData, "/proc/loadavg: bad number"));
    }
    values[i] = *v;
  }
  return LoadAvg{values[0], values[1], values[2]};
}

int64_t LogicalCPUCount() { return kStartCPUCount; }

CPUCollector::CPUCollector(const std::filesystem::path& procRoot)
    : statPath_((procRoot / "stat").string()), loadAvgPath_((procRoot / "loadavg").string()) {}

std::expected<CPUSample, Error> CPUCollector::readCPUSample() const {
  auto fd = OpenForRead(statPath_);
  if (!fd) return std::unexpected(fd.error());
  LineScanner scanner(fd->Get(), statPath_, kProcLineLimit);
  return parseStatLines(scanner);
}

std::expected<LoadAvg, Error> CPUCollector::readLoadAvg() const {
  auto fd = OpenForRead(loadAvgPath_);
  if (!fd) return std::unexpected(fd.error());
  auto text = ReadAll(fd->Get(), loadAvgPath_);
  if (!text) return std::unexpected(text.error());
  return ParseLoadAvg(*text);
}

std::expected<model::CPUStat, Error> CPUCollector::Collect() {
  MutexLock lock(mu_);
  model::CPUStat stat;
  stat.coreCount = LogicalCPUCount();

  auto sample = readCPUSample();
  if (!sample) return std::unexpected(Error::Wrap("读取 CPU 采样失败", sample.error()));

  if (prev_) {
    uint64_t totalDelta = sample->total - prev_->total;
    uint64_t idleDelta = sample->idle - prev_->idle;
    if (totalDelta != 0) {
      stat.usagePercent =
          static_cast<double>(totalDelta - idleDelta) / static_cast<double>(totalDelta) * 100;
      if (stat.usagePercent < 0) stat.usagePercent = 0;
    }
  }
  prev_ = *sample;

  if (auto load = readLoadAvg()) {
    stat.load1 = load->load1;
    stat.load5 = load->load5;
    stat.load15 = load->load15;
  }
  return stat;
}

bool CPUSection::Prime() {
  (void)collector_.Collect();
  return true;
}

void CPUSection::Collect(const Context&, model::Report& report,
                         std::vector<SectionFailure>& failures) {
  if (auto cpu = collector_.Collect()) {
    report.cpu = *cpu;
  } else {
    failures.push_back(Failure("CPU 采集异常: ", cpu.error()));
  }
}

void CPUSection::WriteJSON(json::Writer& w, const model::Report& report) const {
  model::WriteCPU(w, report.cpu);
}

}  // namespace vantu::collector
