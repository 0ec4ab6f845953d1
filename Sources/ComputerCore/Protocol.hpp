#pragma once

// Wire values and messages of the helper protocol, and the frame codec.
//
// Everything here is plain data and pure functions: no system calls, no
// threads. The socket server, the channel and the service all build on it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirl {

inline constexpr int protocolVersion = 1;

// The one error type of the helper: a code a program can branch on and one
// English sentence for the agent or the owner.
class HelperFailure : public std::exception {
public:
    HelperFailure(std::string code, std::string message)
        : code(std::move(code)), message(std::move(message)) {}

    const char* what() const noexcept override { return message.c_str(); }
    bool operator==(const HelperFailure& other) const {
        return code == other.code && message == other.message;
    }

    std::string code;
    std::string message;
};

// Raised by the JSON reader and writer. It is deliberately not a HelperFailure:
// callers decide which failure a malformed or unencodable value becomes.
class JSONError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JSONValue {
public:
    enum class Kind { boolean, number, string, array, object, null };
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;

    JSONValue() : storage_(nullptr) {}
    JSONValue(std::nullptr_t) : storage_(nullptr) {}
    JSONValue(bool value) : storage_(value) {}
    JSONValue(double value) : storage_(value) {}
    JSONValue(int value) : storage_(static_cast<double>(value)) {}
    JSONValue(std::int64_t value) : storage_(static_cast<double>(value)) {}
    JSONValue(std::uint64_t value) : storage_(static_cast<double>(value)) {}
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(std::string_view value) : storage_(std::string(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(Array value) : storage_(std::move(value)) {}
    JSONValue(Object value) : storage_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isBool() const { return kind() == Kind::boolean; }
    bool isNull() const { return kind() == Kind::null; }
    // The boolean payload; only meaningful when isBool().
    bool boolPayload() const { return isBool() && std::get<bool>(storage_); }
    // The raw double, finite or not; only for a number value.
    std::optional<double> rawNumber() const;

    // The four read accessors. `number` answers only for a finite number.
    const Array* array() const { return std::get_if<Array>(&storage_); }
    const std::string* string() const { return std::get_if<std::string>(&storage_); }
    std::optional<double> number() const;
    const Object* object() const { return std::get_if<Object>(&storage_); }

    // Member lookup on an object value; nullptr for a missing key or a non-object.
    const JSONValue* find(std::string_view key) const;
    JSONValue* find(std::string_view key) {
        return const_cast<JSONValue*>(std::as_const(*this).find(key));
    }
    // Moves the string payload out, leaving an empty string; for large bodies.
    std::string takeString();

    bool operator==(const JSONValue& other) const { return storage_ == other.storage_; }

    // Strict JSON text to value: invalid UTF-8, lone surrogates, trailing
    // content and nesting beyond maxDepth are refused with JSONError. Every
    // number becomes a double; an overflowing one becomes an infinite number.
    static JSONValue parse(std::string_view text);
    // Compact JSON with object keys in byte order at every level. NaN and
    // infinite numbers and strings that are not valid UTF-8 throw JSONError.
    std::string encode() const;
    void encodeTo(std::string& out) const;

    static constexpr int maxDepth = 512;

private:
    std::variant<bool, double, std::string, Array, Object, std::nullptr_t> storage_;
};

// Appends `text` as a quoted JSON string literal; throws JSONError when it is
// not valid UTF-8.
void appendJSONString(std::string& out, std::string_view text);
// The same for text the caller has already checked with isValidUTF8.
void appendValidJSONString(std::string& out, std::string_view text);
// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text);

struct Request {
    std::int64_t version = protocolVersion;
    std::string requestId;
    std::string method;
    JSONValue::Object params;

    JSONValue toJSON() const;
    // Requires all four members with the right types; throws JSONError.
    static Request fromJSON(const JSONValue& value);
};

struct Response {
    Response(std::string requestId, JSONValue result);
    Response(std::string requestId, HelperFailure error);

    int version = protocolVersion;
    std::string requestId;
    bool ok = false;
    std::optional<JSONValue> result;
    std::optional<HelperFailure> error;

    JSONValue toJSON() const;
    // Reads "requestId" and "ok", and "result" and "error" when present; the
    // version is not read. Throws JSONError.
    static Response fromJSON(const JSONValue& value);
};

JSONValue toJSON(const HelperFailure& failure);
HelperFailure failureFromJSON(const JSONValue& value);

// Parameter readers shared by every handler. Lengths are UTF-8 bytes.
std::string requireString(const JSONValue::Object& params, std::string_view key, std::size_t max);
double requireNumber(const JSONValue::Object& params, std::string_view key);

namespace Framing {

inline constexpr std::size_t maxBytes = 8'388'608;
inline constexpr std::size_t headerBytes = 4;

// A complete frame: 4-byte big-endian length, then the JSON payload.
std::string encode(const JSONValue& value);
std::string encode(const Request& request);
std::string encode(const Response& response);
// Frames an already encoded payload after checking its size.
std::string encodePayload(std::string_view payload);
std::uint32_t length(std::string_view header);
Request decodeRequest(std::string_view body);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace Framing

}  // namespace mirl
