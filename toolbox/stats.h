// Live counters for run-time diagnostics: connections and UDP exchanges per mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace toolbox {

class Gauge {
 public:
  void Add(int64_t d) { value_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// The gauge registered under name; made on first use, lives for the process.
Gauge& GetGauge(const std::string& name);

// A snapshot of every gauge, sorted by name.
std::vector<std::pair<std::string, int64_t>> Gauges();

// Counts one live thing for as long as it exists.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& g) : gauge_(&g) { gauge_->Add(1); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold() { gauge_->Add(-1); }

 private:
  Gauge* gauge_;
};

}  // namespace toolbox
