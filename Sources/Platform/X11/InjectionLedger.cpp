#include "InjectionLedger.hpp"

#include <climits>
#include <cstdlib>

namespace mirl::platform::x11 {

void InjectionLedger::record(const Entry& entry) {
    std::lock_guard lock(mutex_);
    expire(entry.atMs);
    entries_.push_back(entry);
}

std::optional<std::int64_t> InjectionLedger::match(Kind kind, int detail, int x, int y,
                                                   double nowMs) {
    std::lock_guard lock(mutex_);
    expire(nowMs);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->kind != kind || it->detail != detail) {
            continue;
        }
        if (kind == Kind::motion && ((x != INT_MIN && std::abs(it->x - x) > 1) ||
                                     (y != INT_MIN && std::abs(it->y - y) > 1))) {
            continue;
        }
        std::int64_t userData = it->userData;
        entries_.erase(it);
        return userData;
    }
    return std::nullopt;
}

std::size_t InjectionLedger::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void InjectionLedger::expire(double nowMs) {
    while (!entries_.empty() && nowMs - entries_.front().atMs > windowMs_) {
        entries_.pop_front();
    }
}

}  // namespace mirl::platform::x11
