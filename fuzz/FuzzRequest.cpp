// Frame header plus request decoding, as the connection reads them: the first
// four bytes are the header, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        mirl::Framing::length(input.substr(0, 4));
    } catch (const mirl::HelperFailure&) {
    }
    std::string_view body = input.size() > 4 ? input.substr(4) : std::string_view();
    try {
        mirl::Request request = mirl::Framing::decodeRequest(body);
        // Whatever decodes must encode again and decode to the same request.
        std::string frame = mirl::Framing::encode(request);
        mirl::Request again = mirl::Framing::decodeRequest(std::string_view(frame).substr(4));
        if (again.requestId != request.requestId || again.method != request.method) {
            __builtin_trap();
        }
    } catch (const mirl::HelperFailure&) {
    } catch (const mirl::JSONError&) {
        // Non-finite numbers inside params decode but cannot be written back.
    }
    return 0;
}
