#pragma once

// The scenario tests' fixture: a service over the fake driver and indicator,
// manual clocks, a run loop the test drives by hand, and the events it sent.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FakeDriver.hpp"
#include "FakeIndicator.hpp"
#include "FailureOf.hpp"
#include "HelperService.hpp"

namespace mirl {

inline void PrintTo(const HelperFailure& failure, std::ostream* out) {
    *out << failure.code << ": " << failure.message;
}

inline void PrintTo(const JSONValue& value, std::ostream* out) {
    try {
        *out << value.encode();
    } catch (const JSONError&) {
        *out << "<not encodable>";
    }
}

inline void PrintTo(ControlState state, std::ostream* out) { *out << rawValue(state); }

struct HelperServiceTestAccess {
    static void setOwnerRevision(HelperService& service, std::int64_t revision) {
        service.ownerRevision_ = revision;
    }
};

namespace testing {

inline const std::string kSession = "s1";
inline const std::string kBundle = "com.example.notes";

// A request started on the fixture's run loop; it may still be suspended.
struct PendingRequest {
    std::shared_ptr<std::optional<Response>> response;
    bool done() const { return response->has_value(); }
    const Response& get() const { return **response; }
};

// Members are public so that table-driven cases can script the fixture.
class ServiceTest : public ::testing::Test {
  public:
    ServiceTest() {
        service->setEvent([this](const JSONValue& event) { events.push_back(event); });
    }

    // Runs every handler that is ready, as the main loop would between two
    // external inputs.
    void settle() {
        context.restart();
        while (context.poll() > 0) {
            context.restart();
        }
    }

    PendingRequest start(const std::string& method, JSONValue::Object params = {}) {
        PendingRequest pending{std::make_shared<std::optional<Response>>()};
        // Appended rather than "r" + to_string(...), which GCC 12 misreads at -O2 (-Wrestrict).
        std::string id = "r";
        id += std::to_string(++requests_);
        Request request{1, std::move(id), method, std::move(params)};
        asio::co_spawn(
            context,
            [service = service, request, slot = pending.response]() -> asio::awaitable<void> {
                slot->emplace(co_await service->handle(request));
            },
            asio::detached);
        settle();
        return pending;
    }

    // Runs a request that must finish without being released.
    Response call(const std::string& method, JSONValue::Object params = {}) {
        PendingRequest pending = start(method, std::move(params));
        if (!pending.done()) {
            ADD_FAILURE() << method << " stayed suspended";
            driver->release();
            settle();
        }
        return pending.get();
    }

    JSONValue ok(const std::string& method, JSONValue::Object params = {}) {
        Response response = call(method, std::move(params));
        EXPECT_TRUE(response.ok) << method << " failed: "
                                 << (response.error ? response.error->code + ": " +
                                                          response.error->message
                                                    : std::string());
        return response.result.value_or(JSONValue());
    }

    std::optional<HelperFailure> fails(const std::string& method, JSONValue::Object params = {}) {
        Response response = call(method, std::move(params));
        EXPECT_FALSE(response.ok) << method << " succeeded";
        return response.error;
    }

    JSONValue::Object beginParams() const {
        return {{"sessionId", kSession},  {"botId", "b1"},
                {"botName", "Scout"},     {"botColor", "teal"},
                {"runId", "run1"},        {"bundleId", kBundle},
                {"grantRevision", "g1"},  {"expiresAt", clock.wallMs + 30'000}};
    }
    // The session's identity plus `extra`.
    static JSONValue::Object sessionParams(JSONValue::Object extra = {}) {
        extra.emplace("sessionId", kSession);
        extra.emplace("bundleId", kBundle);
        return extra;
    }
    void begin() { ok("session.begin", beginParams()); }
    // Observes and returns the new frame's identifier.
    std::string screenshot() {
        JSONValue result = ok("screenshot", sessionParams());
        const JSONValue* id = result.find("frameId");
        return id && id->string() ? *id->string() : std::string();
    }
    JSONValue::Object clickParams(const std::string& actionId, const std::string& frameId,
                                  JSONValue::Object extra = {}) {
        extra.emplace("actionId", actionId);
        extra.emplace("frameId", frameId);
        extra.emplace("x", 100);
        extra.emplace("y", 50);
        return sessionParams(std::move(extra));
    }
    // Lets `ms` pass while the host keeps renewing the lease, as it does
    // every few seconds, and the periodic tick runs.
    void passTime(double ms) {
        const double step = 20'000;
        for (double left = ms; left > 0; left -= step) {
            clock.advance(std::min(step, left));
            if (service->lease().session()) {
                renew();
            }
            service->tick();
        }
    }
    void renew() { ok("session.heartbeat", sessionParams({{"expiresAt", clock.wallMs + 30'000}})); }

    // Events other than the periodic heartbeat.
    std::vector<JSONValue> changes() const {
        std::vector<JSONValue> out;
        for (const JSONValue& event : events) {
            if (*event.find("event") != JSONValue("heartbeat")) {
                out.push_back(event);
            }
        }
        return out;
    }
    std::optional<JSONValue> lastChange() const {
        auto all = changes();
        if (all.empty()) {
            return std::nullopt;
        }
        return all.back();
    }

    ManualClock clock;
    std::shared_ptr<FakeDriver> driver =
        std::make_shared<FakeDriver>([this] { return clock.wallMs; });
    std::shared_ptr<FakeIndicator> indicator = std::make_shared<FakeIndicator>();
    std::shared_ptr<HelperService> service = HelperService::create(
        driver, indicator,
        ControlLease([this] { return clock.wallMs; }, [this] { return clock.uptimeSeconds; }));
    asio::io_context context;
    std::vector<JSONValue> events;

  private:
    int requests_ = 0;
};

// An event object from its parts, for comparisons.
inline JSONValue event(const std::string& name, std::optional<std::string> reason = std::nullopt,
                       std::optional<std::string> sessionId = std::nullopt,
                       std::int64_t ownerRevision = 0) {
    JSONValue::Object object{{"version", 1}, {"event", name}};
    if (reason) {
        object.emplace("reason", *reason);
    }
    if (sessionId) {
        object.emplace("sessionId", *sessionId);
        object.emplace("ownerRevision", ownerRevision);
    }
    return object;
}

}  // namespace testing
}  // namespace mirl

// Expects `statement` to throw exactly the HelperFailure `expected`.
#define EXPECT_FAILURE(statement, expected) \
    EXPECT_EQ(::mirl::failureOf([&] { statement; }), std::optional<::mirl::HelperFailure>(expected))
