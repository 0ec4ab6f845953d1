#include "Protocol.hpp"

// RapidJSON scans unescaped string runs with SIMD when told the target has it.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#elif defined(__ARM_NEON) && !defined(RAPIDJSON_NEON)
#define RAPIDJSON_NEON
#endif
#include <rapidjson/error/en.h>
#include <algorithm>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "Failures.hpp"

namespace mirl {

// ---------------------------------------------------------------------------
// UTF-8

bool isValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Mostly-ASCII text (JSON, base64 images) skips eight bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra) {
            return false;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past the last plane.
        bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
        bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        if (overlong || surrogate || cp > 0x10FFFF) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

namespace {

// Whether any of the eight bytes in `word` is below 0x20, a quote or a backslash.
bool needsEscape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t belowSpace = (word - ones * 0x20) & ~word & highs;
    return belowSpace || hasZero(word ^ (ones * '"')) || hasZero(word ^ (ones * '\\'));
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
    if (!isValidUTF8(text)) {
        throw JSONError("string is not valid UTF-8");
    }
    appendValidJSONString(out, text);
}

void appendValidJSONString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if (!needsEscape(word)) {
                i += 7;
                continue;
            }
        }
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(text.data() + runStart, text.size() - runStart);
    out.push_back('"');
}

// ---------------------------------------------------------------------------
// JSONValue

std::optional<double> JSONValue::rawNumber() const {
    if (const auto* d = std::get_if<double>(&storage_)) {
        return *d;
    }
    return std::nullopt;
}

std::optional<double> JSONValue::number() const {
    auto raw = rawNumber();
    if (raw && std::isfinite(*raw)) {
        return raw;
    }
    return std::nullopt;
}

const JSONValue* JSONValue::find(std::string_view key) const {
    const auto* members = object();
    if (members == nullptr) {
        return nullptr;
    }
    auto it = members->find(std::string(key));
    return it == members->end() ? nullptr : &it->second;
}

std::string JSONValue::takeString() {
    auto* text = std::get_if<std::string>(&storage_);
    return text == nullptr ? std::string() : std::exchange(*text, std::string());
}

namespace {

void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        throw JSONError("NaN or infinite number cannot be encoded");
    }
    // Shortest round-trip form; integral values come out without a fraction.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) {
        throw JSONError("number could not be formatted");
    }
    out.append(buffer, end);
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i > start;
    };
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) {
            return false;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return false;
        }
    }
    return i == text.size();
}

// The power of ten of the first significant digit of a JSON number, or
// nothing for a zero. Saturates far beyond the double range, which is all
// its caller needs to know.
std::optional<long> leadingPowerOfTen(std::string_view text) {
    std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
    long integerDigits = 0;
    long position = 0;
    std::optional<long> firstSignificant;
    bool fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            fraction = true;
            continue;
        }
        if (!fraction) {
            ++integerDigits;
        }
        if (text[i] != '0' && !firstSignificant) {
            firstSignificant = position;
        }
        ++position;
    }
    if (!firstSignificant) {
        return std::nullopt;
    }
    constexpr long limit = 1'000'000'000;
    long exponent = 0;
    bool negative = false;
    if (i < text.size()) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        for (; i < text.size(); ++i) {
            exponent = std::min(limit, exponent * 10 + (text[i] - '0'));
        }
    }
    return integerDigits - 1 - *firstSignificant + (negative ? -exponent : exponent);
}

// Converts a number already checked against the JSON grammar. from_chars,
// unlike strtod, ignores the process locale, so a decimal comma locale
// cannot misread "1.5". A number past the double range becomes an infinity
// of its sign and one below it a zero of its sign, as strtod would give.
std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) {
        return value;
    }
    if (ec != std::errc::result_out_of_range) {
        return std::nullopt;
    }
    const bool negative = text.front() == '-';
    std::optional<long> power = leadingPowerOfTen(text);
    double magnitude = power && *power > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// Builds JSONValue trees from RapidJSON's SAX events. The reader works in
// place on a private copy of the text; numbers are converted here from the
// original text at the same offset, so that an overflowing exponent becomes an
// infinity and an integer beyond 64 bits the nearest double. RapidJSON itself
// refuses numbers past the double range; for those the copy has every number
// masked (see parse).
class TreeBuilder {
public:
    TreeBuilder(std::string_view original, const char* buffer, int maxDepth)
        : original_(original), buffer_(buffer), maxDepth_(maxDepth) {}

    bool Null() { return add(JSONValue(nullptr)); }
    bool Bool(bool b) { return add(JSONValue(b)); }
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        // In-place parsing hands out the number where it stands in the buffer.
        auto start = static_cast<std::size_t>(text - buffer_);
        if (text < buffer_ || start > original_.size() || length > original_.size() - start) {
            return false;
        }
        std::string_view source = original_.substr(start, length);
        if (!isJSONNumber(source)) {
            return false;
        }
        std::optional<double> number = parseNumber(source);
        return number && add(JSONValue(*number));
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        std::string_view view(text, length);
        // The reader decodes \u escapes itself; a lone surrogate escape would
        // come out as an ill-formed sequence, which this check refuses.
        if (!isValidUTF8(view)) {
            return false;
        }
        return add(JSONValue(view));
    }
    bool StartObject() { return open(JSONValue(JSONValue::Object{})); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        std::string_view view(text, length);
        if (!isValidUTF8(view)) {
            return false;
        }
        keys_.back() = std::string(view);
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(JSONValue(JSONValue::Array{})); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    JSONValue take() { return std::move(root_); }

private:
    bool open(JSONValue container) {
        if (static_cast<int>(stack_.size()) >= maxDepth_) {
            return false;
        }
        stack_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }

    bool close() {
        JSONValue done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return add(std::move(done));
    }

    bool add(JSONValue value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        JSONValue& parent = stack_.back();
        if (parent.kind() == JSONValue::Kind::array) {
            const_cast<JSONValue::Array*>(parent.array())->push_back(std::move(value));
        } else {
            // A repeated key keeps its last value, as JavaScript's JSON.parse does.
            (*const_cast<JSONValue::Object*>(parent.object()))[keys_.back()] = std::move(value);
        }
        return true;
    }

    std::string_view original_;
    const char* buffer_;
    int maxDepth_;
    std::vector<JSONValue> stack_;
    std::vector<std::string> keys_;
    JSONValue root_;
};

// Replaces every run of number characters outside strings with a harmless
// number of the same length ("0.000..."), so RapidJSON checks the structure
// while the builder reads each number's real text at the same offsets.
std::string maskNumbers(std::string_view text) {
    std::string masked(text);
    bool inString = false;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        char c = masked[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            continue;
        }
        std::size_t end = i;
        while (end < masked.size() && std::string_view("0123456789+-.eE").find(masked[end]) !=
                                          std::string_view::npos) {
            ++end;
        }
        if (end - i >= 3) {
            masked[i] = '0';
            masked[i + 1] = '.';
            std::fill(masked.begin() + static_cast<std::ptrdiff_t>(i + 2),
                      masked.begin() + static_cast<std::ptrdiff_t>(end), '0');
        }
        i = end - 1;
    }
    return masked;
}

// RapidJSON's SIMD string scan reads aligned 16-byte blocks and may look up to
// 15 bytes past the terminating NUL; the in-place buffer carries that much
// zero padding so those reads stay inside it.
constexpr std::size_t scanPadding = 16;

std::string paddedCopy(std::string_view text) {
    std::string buffer;
    buffer.reserve(text.size() + scanPadding);
    buffer.append(text);
    buffer.append(scanPadding, '\0');
    return buffer;
}

// Parses `buffer` (a padded copy of `original`, possibly with numbers masked)
// in place.
rapidjson::ParseResult parseInto(std::string_view original, std::string& buffer, JSONValue& out) {
    // Encoding is checked by the builder on every string and key, more
    // strictly than the reader would (it also refuses encoded surrogates);
    // outside strings the grammar admits only ASCII.
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                               rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::InsituStringStream stream(buffer.data());
    rapidjson::Reader reader;
    TreeBuilder builder(original, buffer.data(), JSONValue::maxDepth);
    rapidjson::ParseResult result = reader.Parse<flags>(stream, builder);
    if (result.IsError()) {
        return result;
    }
    // The stream ends at the first NUL; one inside the text is not JSON.
    if (stream.Tell() != original.size()) {
        return rapidjson::ParseResult(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
    }
    out = builder.take();
    return result;
}

}  // namespace

JSONValue JSONValue::parse(std::string_view text) {
    JSONValue value;
    std::string buffer = paddedCopy(text);
    rapidjson::ParseResult result = parseInto(text, buffer, value);
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
        buffer = paddedCopy(maskNumbers(text));
        result = parseInto(text, buffer, value);
    }
    // Without kParseStopWhenDoneFlag the reader itself refuses trailing content.
    if (result.IsError()) {
        throw JSONError(std::string("invalid JSON: ") + rapidjson::GetParseError_En(result.Code()));
    }
    return value;
}

void JSONValue::encodeTo(std::string& out) const {
    switch (kind()) {
        case Kind::null: out.append("null"); return;
        case Kind::boolean: out.append(std::get<bool>(storage_) ? "true" : "false"); return;
        case Kind::number: appendNumber(out, std::get<double>(storage_)); return;
        case Kind::string: appendJSONString(out, std::get<std::string>(storage_)); return;
        case Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : std::get<Array>(storage_)) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                element.encodeTo(out);
            }
            out.push_back(']');
            return;
        }
        case Kind::object: {
            // std::map keeps keys in byte order, which is the sorted order we write.
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : std::get<Object>(storage_)) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                appendJSONString(out, key);
                out.push_back(':');
                member.encodeTo(out);
            }
            out.push_back('}');
            return;
        }
    }
}

std::string JSONValue::encode() const {
    std::string out;
    encodeTo(out);
    return out;
}

// ---------------------------------------------------------------------------
// Envelopes

JSONValue Request::toJSON() const {
    return JSONValue::Object{{"version", JSONValue(version)},
                             {"requestId", requestId},
                             {"method", method},
                             {"params", params}};
}

namespace {

const JSONValue& member(const JSONValue& value, std::string_view key) {
    const JSONValue* found = value.find(key);
    if (found == nullptr) {
        throw JSONError("missing member " + std::string(key));
    }
    return *found;
}

const std::string& stringMember(const JSONValue& value, std::string_view key) {
    const std::string* text = member(value, key).string();
    if (text == nullptr) {
        throw JSONError("member " + std::string(key) + " is not a string");
    }
    return *text;
}

}  // namespace

Request Request::fromJSON(const JSONValue& value) {
    if (value.object() == nullptr) {
        throw JSONError("request is not an object");
    }
    auto version = member(value, "version").number();
    // The version must be an integer that fits the field.
    constexpr double limit = 9007199254740992.0;  // 2^53
    if (!version || std::trunc(*version) != *version || std::fabs(*version) > limit) {
        throw JSONError("version is not an integer");
    }
    const auto* params = member(value, "params").object();
    if (params == nullptr) {
        throw JSONError("params is not an object");
    }
    Request request;
    request.version = static_cast<std::int64_t>(*version);
    request.requestId = stringMember(value, "requestId");
    request.method = stringMember(value, "method");
    request.params = *params;
    return request;
}

Response::Response(std::string requestId, JSONValue result)
    : requestId(std::move(requestId)), ok(true), result(std::move(result)) {}

Response::Response(std::string requestId, HelperFailure error)
    : requestId(std::move(requestId)), ok(false), error(std::move(error)) {}

JSONValue Response::toJSON() const {
    JSONValue::Object members{
        {"version", JSONValue(version)}, {"requestId", requestId}, {"ok", JSONValue(ok)}};
    if (result) {
        members.emplace("result", *result);
    }
    if (error) {
        members.emplace("error", mirl::toJSON(*error));
    }
    return members;
}

Response Response::fromJSON(const JSONValue& value) {
    if (value.object() == nullptr) {
        throw JSONError("response is not an object");
    }
    const std::string& requestId = stringMember(value, "requestId");
    const JSONValue& ok = member(value, "ok");
    if (!ok.isBool()) {
        throw JSONError("ok is not a boolean");
    }
    Response response(requestId, JSONValue());
    response.ok = ok.boolPayload();
    response.result.reset();
    if (const JSONValue* result = value.find("result")) {
        response.result = *result;
    }
    if (const JSONValue* error = value.find("error")) {
        response.error = failureFromJSON(*error);
    }
    return response;
}

JSONValue toJSON(const HelperFailure& failure) {
    return JSONValue::Object{{"code", failure.code}, {"message", failure.message}};
}

HelperFailure failureFromJSON(const JSONValue& value) {
    if (value.object() == nullptr) {
        throw JSONError("failure is not an object");
    }
    return HelperFailure(stringMember(value, "code"), stringMember(value, "message"));
}

std::string requireString(const JSONValue::Object& params, std::string_view key, std::size_t max) {
    auto it = params.find(std::string(key));
    const std::string* text = it == params.end() ? nullptr : it->second.string();
    if (text == nullptr || text->empty() || text->size() > max) {
        throw failure::invalidParam(key);
    }
    return *text;
}

double requireNumber(const JSONValue::Object& params, std::string_view key) {
    auto it = params.find(std::string(key));
    std::optional<double> value = it == params.end() ? std::nullopt : it->second.number();
    if (!value) {
        throw failure::invalidParam(key);
    }
    return *value;
}

// ---------------------------------------------------------------------------
// Framing

namespace Framing {

std::string encodePayload(std::string_view payload) {
    if (payload.empty() || payload.size() > maxBytes) {
        throw failure::frameTooLarge;
    }
    std::string frame;
    frame.reserve(headerBytes + payload.size());
    auto n = static_cast<std::uint32_t>(payload.size());
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame.append(payload);
    return frame;
}

std::string encode(const JSONValue& value) {
    // Leave room for the header so the payload is not copied a second time.
    std::string frame(headerBytes, '\0');
    value.encodeTo(frame);
    std::size_t n = frame.size() - headerBytes;
    if (n == 0 || n > maxBytes) {
        throw failure::frameTooLarge;
    }
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    return frame;
}

std::string encode(const Request& request) { return encode(request.toJSON()); }
std::string encode(const Response& response) { return encode(response.toJSON()); }

std::uint32_t length(std::string_view header) {
    if (header.size() != headerBytes) {
        throw failure::frameHeader;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(header.data());
    std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                      (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    if (n == 0 || n > maxBytes) {
        throw failure::frameLength;
    }
    return n;
}

Request decodeRequest(std::string_view body) {
    if (body.size() > maxBytes) {
        throw failure::frameTooLarge;
    }
    Request request;
    try {
        request = Request::fromJSON(JSONValue::parse(body));
    } catch (const JSONError&) {
        throw failure::invalidRequest;
    }
    if (request.version != protocolVersion) {
        throw failure::protocolVersionMismatch;
    }
    if (request.requestId.empty() || request.requestId.size() > 128 ||
        request.method.size() > 64) {
        throw failure::invalidRequestIdentity;
    }
    return request;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Volatile keeps the compiler from turning the loop into an early-exit compare.
    volatile unsigned char accumulator = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        accumulator = accumulator | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return accumulator == 0;
}

}  // namespace Framing

}  // namespace mirl
