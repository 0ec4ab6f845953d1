/*
 * Checks that PermissionController accepts exactly three permission names, case-sensitively. It
 * also checks that a request only prompts, leaving granted permissions granted and denied ones
 * denied. Each test loads a desktop scene first, then builds the controller from that desktop's
 * accessibility, screen-capture and event services.
 */
#include <gtest/gtest.h>

#include "DesktopFixture.hpp"
#include "Failures.hpp"
#include "PermissionController.hpp"

namespace mirl::testing {
namespace {

class PermissionTest : public DesktopTest {};

TEST_F(PermissionTest, KnowsExactlyThreePermissionNames) {
    loadDemo();
    PermissionController controller(desktop->accessibility(), desktop->screenCapture(),
                                    desktop->events());
    // The rejected names differ from the accepted ones only by case, or are unrelated or empty;
    // each must raise unknownPermission.
    const struct {
        const char* name;
        bool known;
    } kCases[] = {
        {"accessibility", true},
        {"screenRecording", true},
        {"inputMonitoring", true},
        {"Accessibility", false},
        {"screenrecording", false},
        {"camera", false},
        {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.known) {
            EXPECT_NO_THROW(controller.request(c.name));
        } else {
            EXPECT_FAILURE(controller.request(c.name), failure::unknownPermission);
        }
    }
    // Asking for what is already granted changes nothing.
    EXPECT_TRUE(desktop->isProcessTrusted(false));
    EXPECT_TRUE(desktop->preflightScreenCaptureAccess());
    EXPECT_TRUE(desktop->preflightListenEventAccess());
}

// The scene's permissions block denies all three, so the later checks show that request neither
// grants nor fails.
TEST_F(PermissionTest, AsksWithoutGranting) {
    load(notesScene("", "",
                    R"(, "permissions": {"accessibility": false, "screenRecording": false,
                                         "inputMonitoring": false})"));
    PermissionController controller(desktop->accessibility(), desktop->screenCapture(),
                                    desktop->events());
    for (const char* name : {"accessibility", "screenRecording", "inputMonitoring"}) {
        EXPECT_NO_THROW(controller.request(name)) << name;
    }
    // The owner has not answered the prompts yet.
    EXPECT_FALSE(desktop->isProcessTrusted(false));
    EXPECT_FALSE(desktop->preflightScreenCaptureAccess());
    EXPECT_FALSE(desktop->preflightListenEventAccess());
}

}  // namespace
}  // namespace mirl::testing
