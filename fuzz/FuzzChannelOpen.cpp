// Opening hostile frame bodies on a server channel.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "HelperChannel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    mirl::HelperChannel channel(std::string(64, 'a'), "server");
    try {
        channel.open(body);
        // Only a correct MAC opens, which random input never carries.
        __builtin_trap();
    } catch (const mirl::HelperFailure&) {
    } catch (const mirl::JSONError&) {
    }
    if (channel.received() != 0) {
        __builtin_trap();
    }
    return 0;
}
