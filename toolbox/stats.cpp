// The gauge registry.
#include "toolbox/stats.h"

#include <map>
#include <memory>
#include <mutex>

namespace toolbox {
namespace {

// Holds one process-wide, mutex-guarded map from name to gauge: GetGauge makes a gauge on first
// request and returns a reference that stays valid because entries are never erased, and Gauges
// copies each value in name order.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Gauge>> gauges;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: gauges outlive every task
  return *r;
}

}  // namespace

Gauge& GetGauge(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // A new name gets an empty slot here, filled below, so repeated names share one gauge.
  auto& slot = r.gauges[name];
  if (!slot) slot = std::make_unique<Gauge>();
  return *slot;
}

std::vector<std::pair<std::string, int64_t>> Gauges() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::pair<std::string, int64_t>> out;
  for (auto& [name, g] : r.gauges) out.emplace_back(name, g->Value());
  return out;
}

}  // namespace toolbox
