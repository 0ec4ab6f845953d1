#pragma once

// One real helper per test, with the requests and waits the e2e tests share.

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "E2ESupport.hpp"

namespace mirl::e2e {

inline const std::string kSession = "e2e-session";
inline const std::string kNotes = "com.example.notes";

class HelperE2E : public ::testing::Test {
  protected:
    void SetUp() override { helper_.emplace(); }
    void TearDown() override {
        if (!helper_ || ::testing::Test::HasFatalFailure()) {
            return;
        }
        // Every test ends with an orderly stop: status 0 and no socket left.
        std::string socket = helper_->socketPath();
        std::optional<int> status = helper_->stop(SIGTERM);
        ASSERT_TRUE(status) << "the helper did not end";
        EXPECT_EQ(exitText(*status), "exit 0") << helper_->standardError();
        EXPECT_FALSE(exists(socket));
    }

    RunningHelper& helper() { return *helper_; }

    static JSONValue ok(host::HelperConnection& connection, const std::string& method,
                        JSONValue::Object params = {}) {
        Response response = connection.request(method, std::move(params));
        EXPECT_TRUE(response.ok) << method << ": "
                                 << (response.error ? response.error->code + " " +
                                                          response.error->message
                                                    : "");
        return response.result.value_or(JSONValue());
    }
    static std::string state(host::HelperConnection& connection) {
        JSONValue status = ok(connection, "status");
        const JSONValue* value = status.find("state");
        return value && value->string() ? *value->string() : "";
    }

    static JSONValue::Object session(JSONValue::Object extra = {}) {
        extra.emplace("sessionId", kSession);
        extra.emplace("bundleId", kNotes);
        return extra;
    }
    static double wallMs() {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static JSONValue::Object beginParams() {
        return session({{"botId", "bot-e2e"},
                        {"botName", "Scout"},
                        {"botColor", "teal"},
                        {"runId", "run-e2e"},
                        {"grantRevision", "grant-e2e"},
                        {"expiresAt", wallMs() + 30'000}});
    }

    // The next event other than heartbeats.
    static std::optional<JSONValue> nextChange(host::HelperConnection& connection,
                                               std::chrono::milliseconds timeout = 10s) {
        while (auto event = connection.nextEvent(timeout)) {
            if (*event->find("event") != JSONValue("heartbeat")) {
                return event;
            }
        }
        return std::nullopt;
    }

  private:
    std::optional<RunningHelper> helper_;
};

}  // namespace mirl::e2e
