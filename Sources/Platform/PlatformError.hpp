#pragma once

// An error reported by the desktop itself (window server, capture, workspace),
// as opposed to a HelperFailure the helper raises. Services pass these up
// unchanged; the helper service reports them as "native_failure".

#include <stdexcept>
#include <string>

namespace mirl::platform {

class PlatformError : public std::runtime_error {
  public:
    PlatformError(std::string domain, long code, const std::string& message)
        : std::runtime_error(message), domain(std::move(domain)), code(code) {}

    bool operator==(const PlatformError& other) const {
        return domain == other.domain && code == other.code && std::string(what()) == other.what();
    }

    // Which part of the desktop reported it ("capture", "workspace", ...).
    std::string domain;
    // The desktop's own error number; negative numbers follow the platform's
    // convention for the domain.
    long code;
};

}  // namespace mirl::platform
