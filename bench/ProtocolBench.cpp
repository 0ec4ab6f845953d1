// Figures for the wire protocol and the channel:
//   seal_open_6mib_vs_hmac  sealing then opening a response that carries a
//                           6 MiB base64-like string, over one HMAC-SHA256
//                           pass across the same 6 MiB
//   decode_request_small_us decodeRequest of a typical 200-byte request
#include <string>

#include "Figures.hpp"
#include "HelperChannel.hpp"
#include "Protocol.hpp"

namespace {

// Builds a string of `size` characters from the 64-character base64 alphabet, so the large
// response has the bulk and character mix of image data while staying the same from run to run.
std::string base64Like(std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(size, 'A');
    std::uint32_t state = 12345;
    for (auto& c : out) {
        // A fixed seed and a linear congruential step; bits 16 to 21 of the state pick one of the
        // 64 characters.
        state = state * 1103515245u + 12345u;
        c = alphabet[(state >> 16) & 63];
    }
    return out;
}

// Encoded once on first use and kept, so the timed loop measures only sealing and opening; 6 << 20
// is 6,291,456 characters of payload.
const std::string& largeResponse() {
    static const std::string text =
        mirl::Response("req-1", mirl::JSONValue::Object{{"imageBase64", base64Like(6 << 20)},
                                                        {"width", 1568},
                                                        {"height", 980}})
            .toJSON()
            .encode();
    return text;
}

void sealOpen6MiB(benchmark::State& state) {
    const std::string& message = largeResponse();
    // Both channels use the same 64-byte key, so the client side can open what the server side
    // sealed.
    std::string key(64, 'b');
    mirl::HelperChannel server(key, "server");
    mirl::HelperChannel client(key, "client");
    for (auto _ : state) {
        std::string frame = server.seal(message);
        // The first 4 bytes of the sealed frame are cut off, and open is given the rest.
        std::string opened = client.open(std::string_view(frame).substr(4));
        benchmark::DoNotOptimize(opened.data());
    }
}
BENCHMARK(sealOpen6MiB)->Name("seal_open_6mib")->Unit(benchmark::kMillisecond);

void hmac6MiB(benchmark::State& state) {
    std::string payload = base64Like(6 << 20);
    std::string key(64, 'b');
    for (auto _ : state) {
        // One HMAC pass over the same 6 MiB with a key of the same size gives the baseline that
        // the seal-and-open time is divided by.
        benchmark::DoNotOptimize(mirl::HelperChannel::hmacSha256Hex(key, {payload}));
    }
}
BENCHMARK(hmac6MiB)->Name("hmac_6mib")->Unit(benchmark::kMillisecond);

void decodeSmallRequest(benchmark::State& state) {
    std::string body =
        R"({"version":1,"requestId":"6f1c2a9e-2b7d-4c55-9a51-0d6c7f3e8b21","method":"click",)"
        R"("params":{"sessionId":"s-41d2","actionId":"a-000017","x":412,"y":188,)"
        R"("button":"left","clickCount":1,"frameId":"f-9"}})";
    for (auto _ : state) {
        benchmark::DoNotOptimize(mirl::Framing::decodeRequest(body));
    }
}
BENCHMARK(decodeSmallRequest)->Name("decode_request_small");

}  // namespace

int main(int argc, char** argv) {
    return mirl::bench::runAndReport(argc, argv, [](const auto& ns) {
        mirl::bench::print("seal_open_6mib_vs_hmac", ns.at("seal_open_6mib") / ns.at("hmac_6mib"));
        // No unit is set for decode_request_small, so its time arrives in nanoseconds, and
        // dividing by 1000 gives microseconds.
        mirl::bench::print("decode_request_small_us", ns.at("decode_request_small") / 1000.0);
    });
}
