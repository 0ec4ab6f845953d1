#include "OwnerInputPolicy.hpp"

namespace mirl::OwnerInputPolicy {

bool isPhysical(std::int64_t sourcePID, std::int64_t tag) {
    return sourcePID == 0 && tag != eventTag;
}

bool claimsControl(std::int64_t sourcePID, std::int64_t tag, bool pointerMotion, double nowMs,
                   double suppressMotionUntilMs) {
    if (!isPhysical(sourcePID, tag)) {
        return false;
    }
    return !pointerMotion || nowMs >= suppressMotionUntilMs;
}

}  // namespace mirl::OwnerInputPolicy
