// An expiring key-value cache safe for concurrent use: each entry lives a fixed time from when it
// was stored (never extended), and a sweep every ten minutes drops expired entries without
// closing anything they hold.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace toolbox {

template <class V>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit ExpiringCache(Clock::duration lifetime = std::chrono::minutes(60),
                         Clock::duration sweep_every = std::chrono::minutes(10),
                         Now now = [] { return Clock::now(); })
      : lifetime_(lifetime), sweep_every_(sweep_every), now_(std::move(now)) {
    next_sweep_ = now_() + sweep_every_;
  }

  // Stores value under key with the default lifetime, replacing any earlier entry.
  void Set(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    auto now = Sweep();
    items_.insert_or_assign(key, Item{std::move(value), now + lifetime_});
  }

  std::optional<V> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto now = Sweep();
    auto it = items_.find(key);
    if (it == items_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    items_.erase(key);
  }

  // Deletes the entry under key only while it still holds value, so a task that cleans up
  // after itself never removes a newer entry stored under the same key.
  void DeleteIf(const std::string& key, const V& value) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end() && it->second.value == value) items_.erase(it);
  }

  // Entries stored, expired ones not yet swept included.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value;
    Clock::time_point expires;
  };

  Clock::time_point Sweep() {
    auto now = now_();
    if (now < next_sweep_) return now;
    for (auto it = items_.begin(); it != items_.end();) {
      it = it->second.expires <= now ? items_.erase(it) : std::next(it);
    }
    next_sweep_ = now + sweep_every_;
    return now;
  }

  mutable std::mutex mu_;
  Clock::duration lifetime_;
  Clock::duration sweep_every_;
  Now now_;
  Clock::time_point next_sweep_;
  std::unordered_map<std::string, Item> items_;
};

}  // namespace toolbox
