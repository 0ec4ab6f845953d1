/*
 * Checks ActionJournal's replay rules: a first begin records the action as pending and returns
 * nothing, complete stores its result, and a later lookup or begin with the same session, id and
 * request returns that result. Reusing an id for a different request fails with actionConflict,
 * retrying a pending one with actionUnknown, and a full journal refuses new keys until cleared.
 * The last tests pin the key layout, the limit floor and the request fingerprint.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "ActionJournal.hpp"
#include "Failures.hpp"
#include "TestSupport.hpp"

namespace mirl {
namespace {

// The actionId is part of the params, so it goes into the fingerprint along with the coordinates.
JSONValue::Object clickAt(double x, double y) {
    return {{"actionId", "a1"}, {"x", x}, {"y", y}};
}

const JSONValue performed = JSONValue::Object{{"performed", true}};

// Each byte is printed as two lowercase hex digits; pair holds two digits plus the terminating
// NUL.
std::string hex(const ActionJournal::Digest& digest) {
    std::string out;
    for (std::uint8_t byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

TEST(ActionJournal, ReplaysACompletedActionWithoutStartingItAgain) {
    ActionJournal journal(512);
    EXPECT_EQ(journal.lookup("s1", "a1", "click", clickAt(1, 2)), std::nullopt);
    EXPECT_EQ(journal.begin("s1", "a1", "click", clickAt(1, 2)), std::nullopt);
    journal.complete("s1", "a1", performed);

    EXPECT_EQ(journal.lookup("s1", "a1", "click", clickAt(1, 2)), performed);
    // begin on a completed action replays its result instead of starting it again, and no second
    // entry is added.
    EXPECT_EQ(journal.begin("s1", "a1", "click", clickAt(1, 2)), performed);
    EXPECT_EQ(journal.entries().size(), 1u);

    // A later completion replaces the recorded result.
    JSONValue again = JSONValue::Object{{"performed", false}};
    journal.complete("s1", "a1", again);
    EXPECT_EQ(journal.lookup("s1", "a1", "click", clickAt(1, 2)), again);
}

TEST(ActionJournal, RefusesAnIdentifierReusedForAnotherRequest) {
    ActionJournal journal(512);
    journal.begin("s1", "a1", "click", clickAt(1, 2));
    journal.complete("s1", "a1", performed);
    const struct {
        const char* name;
        const char* method;
        JSONValue::Object params;
    } kCases[] = {
        {"one coordinate changed", "click", clickAt(1, 3)},
        {"method in other case", "Click", clickAt(1, 2)},
        {"another method", "drag", clickAt(1, 2)},
        {"an extra parameter",
         "click",
         {{"actionId", "a1"}, {"x", 1}, {"y", 2}, {"button", "left"}}},
        {"string instead of number", "click", {{"actionId", "a1"}, {"x", "1"}, {"y", 2}}},
    };
    // Each case differs from the recorded request in one way; both lookup and begin must refuse
    // it, and none may add an entry or disturb the stored result.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FAILURE(journal.lookup("s1", "a1", c.method, c.params), failure::actionConflict);
        EXPECT_FAILURE(journal.begin("s1", "a1", c.method, c.params), failure::actionConflict);
    }
    EXPECT_EQ(journal.entries().size(), 1u);
    EXPECT_EQ(journal.lookup("s1", "a1", "click", clickAt(1, 2)), performed);
}

TEST(ActionJournal, AnUnfinishedActionCannotBeRetried) {
    ActionJournal journal(512);
    journal.begin("s1", "a1", "click", clickAt(1, 2));
    // A pending action has no result to replay, so both calls refuse it rather than letting it run
    // twice.
    EXPECT_FAILURE(journal.lookup("s1", "a1", "click", clickAt(1, 2)), failure::actionUnknown);
    EXPECT_FAILURE(journal.begin("s1", "a1", "click", clickAt(1, 2)), failure::actionUnknown);
    // The conflict check comes first.
    EXPECT_FAILURE(journal.begin("s1", "a1", "click", clickAt(5, 5)), failure::actionConflict);
    // A new identifier proceeds.
    EXPECT_EQ(journal.begin("s1", "a2", "click", clickAt(1, 2)), std::nullopt);
}

TEST(ActionJournal, ScopesIdentifiersBySession) {
    ActionJournal journal(512);
    journal.begin("s1", "a1", "click", clickAt(1, 2));
    journal.complete("s1", "a1", performed);
    // The same id in another session is a separate key, so a different request under it is new,
    // not a conflict.
    EXPECT_EQ(journal.lookup("s2", "a1", "click", clickAt(9, 9)), std::nullopt);
    EXPECT_EQ(journal.begin("s2", "a1", "click", clickAt(9, 9)), std::nullopt);
    EXPECT_EQ(journal.entries().size(), 2u);
    // The NUL separator keeps ("s1", "x") apart from ("s", "1x").
    EXPECT_NE(ActionJournal::key("s1", "x"), ActionJournal::key("s", "1x"));
    EXPECT_EQ(ActionJournal::key("s1", "a1"), std::string("s1\0a1", 5));
    // Completing an unknown key changes nothing.
    journal.complete("s3", "a1", performed);
    EXPECT_EQ(journal.entries().size(), 2u);
}

TEST(ActionJournal, RefusesNewKeysOnceFullUntilCleared) {
    ActionJournal journal(3);
    for (const char* id : {"a1", "a2", "a3"}) {
        EXPECT_EQ(journal.begin("s1", id, "click", clickAt(1, 2)), std::nullopt);
    }
    journal.complete("s1", "a1", performed);
    // With three keys present and a limit of 3, a fourth is refused even though only one action
    // has completed.
    EXPECT_FAILURE(journal.begin("s1", "a4", "click", clickAt(1, 2)), failure::journalFull);
    EXPECT_EQ(journal.entries().size(), 3u);
    // Keys already present still replay or fail as before.
    EXPECT_EQ(journal.begin("s1", "a1", "click", clickAt(1, 2)), performed);
    // Existing pending keys still fail as pending, not as full.
    EXPECT_FAILURE(journal.begin("s1", "a2", "click", clickAt(1, 2)), failure::actionUnknown);
    // lookup never fills the journal.
    EXPECT_EQ(journal.lookup("s1", "a4", "click", clickAt(1, 2)), std::nullopt);

    journal.clear();
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(journal.begin("s1", "a4", "click", clickAt(1, 2)), std::nullopt);
}

TEST(ActionJournal, RaisesALimitBelowOneToOne) {
    const struct {
        std::int64_t given;
        std::int64_t limit;
    } kCases[] = {{0, 1}, {-5, 1}, {1, 1}, {512, 512}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.given);
        ActionJournal journal(c.given);
        // Given limits of 0 or below become 1; 1 and 512 are kept.
        EXPECT_EQ(journal.limit(), c.limit);
        journal.begin("s1", "first", "key", {{"key", "a"}});
        // With a limit of 1 the first begin fills the journal, so a second key must fail.
        if (c.limit == 1) {
            EXPECT_FAILURE(journal.begin("s1", "second", "key", {{"key", "a"}}),
                           failure::journalFull);
        }
    }
}

TEST(ActionJournal, FingerprintsTheSortedKeyEncoding) {
    // SHA-256 of {"method":"click","params":{"x":1,"y":2}}: sorted keys, no
    // white space, integral numbers without a fraction.
    EXPECT_EQ(hex(ActionJournal::fingerprint("click", {{"x", 1}, {"y", 2}})),
              "41f4e0811e65c5bc203acb644a1bb1d0fb5dd58a92ce6b64d76c2b05606a7196");

    // Member order in the request text does not matter.
    const JSONValue xFirst = JSONValue::parse(R"({"x":1,"y":{"b":true,"a":[1,2]}})");
    const JSONValue yFirst = JSONValue::parse(R"({"y":{"a":[1,2],"b":true},"x":1.0})");
    // The y member comes first and x is written as 1.0, yet both fingerprints match because keys
    // are sorted and an integral 1.0 encodes as 1.
    EXPECT_EQ(ActionJournal::fingerprint("click", *xFirst.object()),
              ActionJournal::fingerprint("click", *yFirst.object()));

    // Array order does.
    const JSONValue reordered = JSONValue::parse(R"({"x":1,"y":{"b":true,"a":[2,1]}})");
    // Only the array inside y is reversed, and that alone changes the fingerprint.
    EXPECT_NE(ActionJournal::fingerprint("click", *xFirst.object()),
              ActionJournal::fingerprint("click", *reordered.object()));
}

}  // namespace
}  // namespace mirl
