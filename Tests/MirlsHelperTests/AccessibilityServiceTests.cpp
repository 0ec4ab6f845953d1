/*
 * Exercises AccessibilityService over a virtual desktop holding the notes window: reading the
 * window into an element map, hiding secure fields, limiting the tree's size and depth, refusing
 * trees it cannot read, matching exactly one window, resolving references, pressing elements and
 * checking keyboard focus. The AccessibilityTest fixture builds a new service each time a scene is
 * loaded, because the service is built from that desktop's accessibility and clock.
 * ReadAheadAccessibility wraps the desktop's accessibility to imitate a bulk prefetch that serves
 * the walk from a snapshot. The last three tests check that reading through it gives the same
 * result as reading live.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include "AccessibilityService.hpp"
#include "DesktopFixture.hpp"
#include "Failures.hpp"

namespace mirl::testing {
namespace {

// Fixture whose load keeps the service paired with the desktop currently loaded; tests call
// service methods directly or through read, record and ref.
class AccessibilityTest : public DesktopTest {
  public:
    void load(const std::string& scene) {
        // The service is dropped before the base load destroys the old desktop, so it never
        // outlives the accessibility and clock it was built from.
        service.reset();
        DesktopTest::load(scene);
        service =
            std::make_unique<AccessibilityService>(desktop->accessibility(), desktop->clock());
    }
    // Reads the notes window as observation `id`.
    ElementMap read(const std::string& id = "F1") { return service->read(notesFrame(id)); }

    // The record whose label (or role, for unlabelled ones) is `name`.
    static const JSONValue* record(const ElementMap& map, const std::string& label) {
        for (const JSONValue& element : map.elements) {
            // Compares the whole label value, so an empty string matches only records whose label
            // is exactly empty; the first match in map order wins.
            if (*element.find("label") == JSONValue(label)) {
                return &element;
            }
        }
        return nullptr;
    }
    // Gives an empty string when no record has the label, so a missing element shows up as a
    // resolve or click failure rather than a crash here.
    static std::string ref(const ElementMap& map, const std::string& label) {
        const JSONValue* found = record(map, label);
        return found ? *found->find("ref")->string() : std::string();
    }

    // Replaced on every load; null until the first one.
    std::unique_ptr<AccessibilityService> service;
};

// A flat window of `count` static texts (the window itself is one more record).
std::string manyElements(int count) {
    // With the window's own record this gives count + 1 records, so manyElements(510) yields the
    // 511 records of the largest tree that reads cleanly.
    std::string elements;
    for (int i = 0; i < count; ++i) {
        // Titles run t0, t1, ... and a comma goes before every element but the first, so the
        // pieces splice straight into the scene's elements array.
        elements += (i ? "," : "") + std::string(R"({"role": "AXStaticText", "title": "t)") +
                    std::to_string(i) + R"(", "frame": [1, 1, 2, 2]})";
    }
    return elements;
}

// A chain `depth` elements deep below the window.
std::string chain(int depth) {
    // Each step opens a group and, from the second step on, nests it in the previous group's
    // children. For depth 2, open is "{g0, "children": [{g1", close is "}]", and the final "}"
    // closes g0.
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += (i ? R"(, "children": [)" : "") +
                std::string(R"({"role": "AXGroup", "frame": [1, 1, 50, 50])");
        close += i ? "}]" : "";
    }
    return open + close + "}";
}

// Seven top-level elements plus "inner", with the window, make the nine records the first test
// expects. The password field, its inner text and the field with the custom subrole are the three
// secure ones. Save's title counts its presses, Share refuses pressing, and frameless has no
// frame.
const std::string kForm = R"json(
  {"id": "title-field", "role": "AXTextField", "description": "Title", "value": "Draft",
   "frame": [20, 20, 200, 30]},
  {"id": "password", "role": "AXTextField", "subrole": "AXSecureTextField",
   "description": "Password", "value": "hunter2", "frame": [20, 60, 200, 30],
   "children": [{"id": "inner", "role": "AXStaticText", "value": "hunter2",
                 "frame": [22, 62, 100, 26]}]},
  {"id": "pin", "role": "AXTextField", "subrole": "MyPassWordBox", "value": "1234",
   "frame": [20, 100, 200, 30]},
  {"id": "save", "role": "AXButton", "title": "Save ({count})", "action": "count",
   "frame": [20, 140, 100, 30]},
  {"id": "share", "role": "AXButton", "title": "Share", "pressable": false,
   "frame": [140, 140, 100, 30]},
  {"id": "empty", "role": "AXButton", "title": "", "description": "Hidden description",
   "frame": [260, 140, 100, 30]},
  {"id": "frameless", "role": "AXGroup", "title": "No frame"})json";

TEST_F(AccessibilityTest, ListsElementsAndHidesSecureFields) {
    load(notesScene(kForm));
    // The id passed here prefixes every ref, so the window, read first, gets "OBS:1".
    ElementMap map = read("OBS");
    ASSERT_GE(map.elements.size(), 9u);
    // The window comes first, then its children depth first.
    EXPECT_EQ(*map.elements[0].find("ref"), JSONValue("OBS:1"));
    const JSONValue* title = record(map, "Title");
    ASSERT_TRUE(title);
    EXPECT_EQ(*title->find("value"), JSONValue("Draft"));
    EXPECT_EQ(*title->find("role"), JSONValue("AXTextField"));
    // 400 x 300 points observed at 800 x 600 pixels.
    EXPECT_EQ(*title->find("bounds"),
              JSONValue(JSONValue::Object{{"x", 40}, {"y", 40}, {"width", 400}, {"height", 60}}));

    int secure = 0;
    for (const JSONValue& element : map.elements) {
        if (*element.find("label") == JSONValue("Secure field (owner only)")) {
            ++secure;
            EXPECT_EQ(element.find("value"), nullptr) << element.encode();
        }
        // Checks the whole encoded record, not just its value field, so a secret leaking into a
        // label or any other field also fails.
        ASSERT_EQ(element.encode().find("hunter2"), std::string::npos);
        ASSERT_EQ(element.encode().find("1234"), std::string::npos);
    }
    EXPECT_EQ(secure, 3);  // the password field, the text inside it, the "password" subrole
    ASSERT_EQ(map.secureBounds.size(), 3u);
    // Secure rectangles stay in unscaled screen points: the window origin (100, 100) plus the
    // password field's (20, 60) gives (120, 160), with its size 200 by 30 unchanged.
    EXPECT_EQ(map.secureBounds[0], (Rect{120, 160, 200, 30}));
    // The service keeps the secure regions of its last successful read.
    EXPECT_EQ(service->secureRegions(), map.secureBounds);

    // The empty button also has a description, yet its label is the empty title, so a present
    // title, even an empty one, wins.
    const JSONValue* empty = record(map, "");
    ASSERT_TRUE(empty) << "an empty title is a title";
    EXPECT_EQ(*empty->find("role"), JSONValue("AXButton"));
    const JSONValue* frameless = record(map, "No frame");
    ASSERT_TRUE(frameless);
    // An element without a frame is still listed, only without bounds.
    EXPECT_EQ(frameless->find("bounds"), nullptr);
}

TEST_F(AccessibilityTest, BoundsTheTree) {
    // The first three cases place the limit by record count: 511 reads, 512 fails with
    // axWindowLimit and 513 with axTreeLimit. The chain cases place the depth limit between 10 and
    // 11.
    const struct {
        const char* name;
        std::string elements;
        std::optional<HelperFailure> expected;
    } kCases[] = {
        {"511 records", manyElements(510), std::nullopt},
        {"512 records", manyElements(511), failure::axWindowLimit},
        {"513 records", manyElements(512), failure::axTreeLimit},
        {"depth 10", chain(10), std::nullopt},
        {"depth 11", chain(11), failure::axTreeLimit},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        load(notesScene(c.elements));
        std::optional<ElementMap> map;
        EXPECT_EQ(failureOf([&] { map = read(); }), c.expected);
        if (!c.expected) {
            EXPECT_LE(map->elements.size(), 511u);
            // A successful read makes the frame's id, "F1" by default, the current generation.
            EXPECT_EQ(service->generation(), "F1");
        }
        if (c.expected == failure::axWindowLimit) {
            // A full walk that came out too long leaves nothing behind.
            EXPECT_EQ(service->generation(), "");
            EXPECT_TRUE(service->secureRegions().empty());
        }
    }
}

// A failed role read is always fatal. For subrole and children, the case names sort the error
// codes into those that count as an answer and those that make the read fail. A secure field whose
// position cannot be read cannot be masked, so the read fails.
TEST_F(AccessibilityTest, RefusesTreesItCannotReadSafely) {
    const struct {
        const char* name;
        std::string elements;
        std::optional<HelperFailure> expected;
    } kCases[] = {
        {"role unreadable",
         R"({"role": "AXButton", "faults": {"AXRole": -25204}, "frame": [1, 1, 9, 9]})",
         failure::axRoleUnverified},
        {"subrole unsupported is an answer",
         R"({"role": "AXButton", "faults": {"AXSubrole": -25205}, "frame": [1, 1, 9, 9]})",
         std::nullopt},
        {"subrole without value is an answer",
         R"({"role": "AXButton", "faults": {"AXSubrole": -25212}, "frame": [1, 1, 9, 9]})",
         std::nullopt},
        {"subrole unreadable",
         R"({"role": "AXButton", "faults": {"AXSubrole": -25204}, "frame": [1, 1, 9, 9]})",
         failure::axSubroleUnverified},
        {"children unreadable",
         R"({"role": "AXGroup", "faults": {"AXChildren": -25204}, "frame": [1, 1, 9, 9]})",
         failure::axIncomplete},
        {"children unsupported is an answer",
         R"({"role": "AXGroup", "faults": {"AXChildren": -25205}, "frame": [1, 1, 9, 9]})",
         std::nullopt},
        {"secure field without a position",
         R"({"role": "AXSecureTextField", "faults": {"AXPosition": -25204},
             "frame": [1, 1, 9, 9]})",
         failure::axSecureNotFound},
        // Each read of these takes 0.2 s, under the messaging time-out: the
        // walk passes its 2-second budget before the third of them.
        {"slow tree",
         R"({"role": "AXGroup", "readDelayMs": 200, "frame": [1, 1, 9, 9]},
            {"role": "AXGroup", "readDelayMs": 200, "frame": [1, 1, 9, 9]},
            {"role": "AXGroup", "readDelayMs": 200, "frame": [1, 1, 9, 9]})",
         failure::axTimeout},
        // A read slower than the messaging time-out is an unanswered read.
        {"app not answering", R"({"role": "AXGroup", "readDelayMs": 300, "frame": [1, 1, 9, 9]})",
         failure::axRoleUnverified},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case loads a fresh scene and service, so no generation or delay carries over
        // between cases.
        load(notesScene(c.elements));
        EXPECT_EQ(failureOf([&] { read(); }), c.expected);
    }
}

// The other window is spliced before the notes window, so its text ends with a comma. Every edge
// of the first is 2 points off the notes frame, and the match is ambiguous. The second is 3 points
// off in x, and the notes window still matches alone.
TEST_F(AccessibilityTest, MatchesExactlyOneWindow) {
    const struct {
        const char* name;
        const char* other;
        std::optional<HelperFailure> expected;
    } kCases[] = {
        {"two points apart", R"({"number": 102, "owner": "com.example.notes",
                                 "frame": [102, 98, 402, 298]},)",
         failure::windowAmbiguous},
        {"three points apart", R"({"number": 102, "owner": "com.example.notes",
                                   "frame": [103, 100, 400, 300]},)",
         std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        load(notesScene(kForm, c.other));
        EXPECT_EQ(failureOf([&] { read(); }), c.expected);
    }
    // With no second window, a frame shifted 50 points matches nothing closely enough, and the
    // expected failure is still windowAmbiguous.
    load(notesScene(kForm));
    Frame moved = notesFrame();
    moved.bounds.x += 50;
    EXPECT_FAILURE(service->read(moved), failure::windowAmbiguous);
}

TEST_F(AccessibilityTest, ResolvesOnlyCurrentSafeReferences) {
    load(notesScene(kForm));
    // An earlier observation is read first so that its ref can later be shown stale once "NEW" is
    // current.
    ElementMap old = read("OLD");
    std::string oldSave = ref(old, "Save (0)");
    ElementMap map = read("NEW");
    Frame frame = notesFrame("NEW");
    // Depth-first order puts the password field at index 2 and its inner text at 3. The ref is
    // taken only if it is a string, otherwise empty, and either way the case expects
    // ownerSecureField.
    const std::string secureRef =
        map.elements[2].find("ref")->string() ? *map.elements[2].find("ref")->string() : "";
    ASSERT_EQ(*map.elements[2].find("label"), JSONValue("Secure field (owner only)"));
    const std::string insideRef = *map.elements[3].find("ref")->string();
    ASSERT_EQ(*map.elements[3].find("label"), JSONValue("Secure field (owner only)"));
    // A ref from an earlier read, or a frame with another id, asks for a new read. A ref with the
    // current prefix that was never issued is plain stale.
    const struct {
        const char* name;
        std::string ref;
        Frame frame;
        std::optional<HelperFailure> expected;
    } kCases[] = {
        {"current", ref(map, "Save (0)"), frame, std::nullopt},
        {"previous observation", oldSave, frame, failure::staleRefReadAgain},
        {"another frame", ref(map, "Save (0)"), notesFrame("OTHER"), failure::staleRefReadAgain},
        {"secure field", secureRef, frame, failure::ownerSecureField},
        {"inside a secure field", insideRef, frame, failure::ownerSecureField},
        {"never handed out", "NEW:999", frame, failure::staleRef},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { service->resolve(c.ref, c.frame); }), c.expected);
    }
    // Invalidating drops the generation and the secure regions, so even the current read's refs
    // become stale.
    service->invalidate();
    EXPECT_FAILURE(service->resolve(ref(map, "Save (0)"), frame), failure::staleRefReadAgain);
    EXPECT_TRUE(service->secureRegions().empty());
}

// Save's count action turns its title into "Save (1)". Share, which is not pressable, makes click
// return false instead of failing.
TEST_F(AccessibilityTest, PressesElementsThatSupportIt) {
    load(notesScene(kForm));
    ElementMap map = read();
    Frame frame = notesFrame();
    EXPECT_TRUE(service->click(ref(map, "Save (0)"), frame));
    EXPECT_EQ(elementState("save"), JSONValue("Save (1)"));
    EXPECT_FALSE(service->click(ref(map, "Share"), frame));
}

TEST_F(AccessibilityTest, RefusesAnElementOutsideTheWindow) {
    // The button spans x 390 to 420 in a window 400 points wide, so it sticks out of the observed
    // frame.
    load(notesScene(R"({"role": "AXButton", "title": "Edge", "frame": [390, 10, 30, 30]})"));
    ElementMap map = read();
    EXPECT_FAILURE(service->click(ref(map, "Edge"), notesFrame()), failure::elementOutsideObserved);
}

TEST_F(AccessibilityTest, ChecksWhereKeyboardFocusSits) {
    load(notesScene(kForm));
    ElementMap map = read();
    Frame frame = notesFrame();
    // Before anything is focused the service cannot vouch for the focus.
    EXPECT_FAILURE(service->assertSafeFocus(kNotesPid), failure::ownerFocusUnverified);
    service->focus(ref(map, "Title"), frame);
    EXPECT_NO_THROW(service->assertSafeFocus(kNotesPid));
    // The owner clicks into the password field.
    control({{"op", "mouse"}, {"action", "click"}, {"x", 280}, {"y", 170}, {"button", "left"}});
    // The point (280, 170) lies inside the password field's screen rectangle, x 120 to 320 and y
    // 160 to 190, so focus now sits in a secure field.
    EXPECT_FAILURE(service->assertSafeFocus(kNotesPid), failure::ownerPasswordField);
}

// An accessibility API that reads subtrees ahead the way a bulk-reading
// backend does (every requested attribute at once, nothing secret), answers
// the asking thread from that read while it lasts, and counts what the walk
// still had to read live.
class ReadAheadAccessibility final : public ForwardingAccessibility {
  public:
    // The clock bounds prefetchTree by the request's time budget.
    ReadAheadAccessibility(platform::Accessibility& inner, const platform::Clock& clock)
        : ForwardingAccessibility(inner), clock_(clock) {}

    // One attribute read kept from the prefetch, including its error if any.
    struct Answer {
        platform::AXElement element;
        std::string attribute;
        platform::AXResult result;
    };
    // Destroying the snapshot clears the owner's active pointer, so reads after it is dropped go
    // live again. Only the thread that created it is served from it.
    struct Snapshot final : platform::AXTreeSnapshot {
        explicit Snapshot(ReadAheadAccessibility& owner) : owner(owner) {}
        ~Snapshot() override { owner.active_ = nullptr; }
        ReadAheadAccessibility& owner;
        std::thread::id thread = std::this_thread::get_id();
        std::vector<Answer> answers;
    };

    // Walks depth first from root, stopping at the request's depth, element-count and time limits
    // and at any element already visited. Role and subrole are read first so secrecy is known
    // before other attributes. Every answer goes both into this snapshot and into the readAhead
    // history, which is never cleared.
    std::unique_ptr<platform::AXTreeSnapshot> prefetchTree(
        const platform::AXElement& root, const platform::AXTreeRequest& request) override {
        auto snapshot = std::make_unique<Snapshot>(*this);
        // The deadline is fixed once, so the whole prefetch shares a single budget.
        const double end = clock_.uptimeSeconds() + request.budgetSeconds;
        std::vector<platform::AXElement> visited;
        auto has = [](const std::vector<std::string_view>& list, std::string_view attribute) {
            return std::find(list.begin(), list.end(), attribute) != list.end();
        };
        // Like a backend's bulk read, an unanswered read ends the read ahead
        // and is not kept: the walk then asks again itself.
        bool stopped = false;
        auto keep = [&](const platform::AXElement& element, std::string_view attribute,
                        const platform::AXResult& result) {
            // A cannotComplete result is dropped and stops the rest of the walk, so the service
            // must read that attribute live itself.
            if (result.error == platform::AXError::cannotComplete) {
                stopped = true;
                return false;
            }
            readAhead.push_back({element, std::string(attribute), result});
            snapshot->answers.push_back({element, std::string(attribute), result});
            return true;
        };
        std::function<void(const platform::AXElement&, int, bool)> visit =
            [&](const platform::AXElement& element, int depth, bool secretAbove) {
                if (stopped || depth > request.maxDepth || visited.size() >= request.maxElements ||
                    clock_.uptimeSeconds() >= end ||
                    std::find(visited.begin(), visited.end(), element) != visited.end()) {
                    return;
                }
                visited.push_back(element);
                platform::AXResult role = inner_.copyAttributeValue(element, platform::ax::role);
                platform::AXResult subrole =
                    inner_.copyAttributeValue(element, platform::ax::subrole);
                if (!keep(element, platform::ax::role, role) ||
                    !keep(element, platform::ax::subrole, subrole)) {
                    return;
                }
                // Secrecy is inherited, so the text inside a secure field is kept out too.
                const bool secret = secretAbove || request.isSecret(role, subrole);
                std::vector<platform::AXElement> children;
                // Role and subrole are already kept, and secret attributes of secret elements are
                // never read at all.
                for (std::string_view attribute : request.attributes) {
                    if (attribute == platform::ax::role || attribute == platform::ax::subrole ||
                        (secret && has(request.secretAttributes, attribute))) {
                        continue;
                    }
                    platform::AXResult result = inner_.copyAttributeValue(element, attribute);
                    if (!keep(element, attribute, result)) {
                        return;
                    }
                    // Children come only from the children attribute, even when another attribute
                    // also returns elements.
                    if (const auto* list = result.elements();
                        list && attribute == platform::ax::children) {
                        children = *list;
                    }
                }
                for (const auto& child : children) {
                    visit(child, depth + 1, secret);
                }
            };
        visit(root, 0, false);
        // Made active only after the walk, which reads through inner_ directly and never through
        // the cache.
        active_ = snapshot.get();
        return snapshot;
    }

    platform::AXResult copyAttributeValue(const platform::AXElement& element,
                                          std::string_view attribute) override {
        // Reads from other threads, or with no snapshot active, go straight through uncounted; a
        // miss on the reading thread counts as liveDuringRead.
        if (active_ && active_->thread == std::this_thread::get_id()) {
            for (const Answer& answer : active_->answers) {
                if (answer.element == element && answer.attribute == attribute) {
                    ++answered;
                    return answer.result;
                }
            }
            ++liveDuringRead;
        }
        return inner_.copyAttributeValue(element, attribute);
    }

    // True while a snapshot from prefetchTree is still alive.
    bool reading() const { return active_ != nullptr; }

    // Every answer ever prefetched, across all snapshots, for checking what the read ahead saw.
    std::vector<Answer> readAhead;
    int answered = 0;
    int liveDuringRead = 0;

  private:
    const platform::Clock& clock_;
    Snapshot* active_ = nullptr;
};

// What a read gave: the element map's records and rectangles, or its failure.
struct ReadOutcome {
    std::vector<std::string> records;
    std::vector<Rect> secureBounds;
    std::optional<HelperFailure> failure;
    bool operator==(const ReadOutcome&) const = default;
};

TEST_F(AccessibilityTest, ABulkReadAheadChangesNothingTheReadGives) {
    const struct {
        const char* name;
        std::string elements;
    } kCases[] = {
        {"form with secure fields", kForm},
        {"511 records", manyElements(510)},
        {"512 records", manyElements(511)},
        {"513 records", manyElements(512)},
        {"depth 10", chain(10)},
        {"depth 11", chain(11)},
        {"role unreadable",
         R"({"role": "AXButton", "faults": {"AXRole": -25204}, "frame": [1, 1, 9, 9]})"},
        {"subrole unreadable",
         R"({"role": "AXButton", "faults": {"AXSubrole": -25204}, "frame": [1, 1, 9, 9]})"},
        {"children unreadable",
         R"({"role": "AXGroup", "faults": {"AXChildren": -25204}, "frame": [1, 1, 9, 9]})"},
        {"secure field without a position",
         R"({"role": "AXSecureTextField", "faults": {"AXPosition": -25204},
             "frame": [1, 1, 9, 9]})"},
        {"slow tree",
         R"({"role": "AXGroup", "readDelayMs": 200, "frame": [1, 1, 9, 9]},
            {"role": "AXGroup", "readDelayMs": 200, "frame": [1, 1, 9, 9]},
            {"role": "AXGroup", "readDelayMs": 200, "frame": [1, 1, 9, 9]})"},
        {"app not answering", R"({"role": "AXGroup", "readDelayMs": 300, "frame": [1, 1, 9, 9]})"},
    };
    // A new service per outcome, so neither reading shares refs, generation or secure regions with
    // the other.
    auto outcomeOf = [&](platform::Accessibility& accessibility) {
        AccessibilityService reader(accessibility, desktop->clock());
        ReadOutcome outcome;
        outcome.failure = failureOf([&] {
            ElementMap map = reader.read(notesFrame("OBS"));
            for (const JSONValue& record : map.elements) {
                outcome.records.push_back(record.encode());
            }
            outcome.secureBounds = map.secureBounds;
        });
        return outcome;
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        load(notesScene(c.elements));
        ReadOutcome live = outcomeOf(desktop->accessibility());
        // Reloaded so the bulk read starts from the same fresh scene as the live one.
        load(notesScene(c.elements));
        ReadAheadAccessibility readAhead(desktop->accessibility(), desktop->clock());
        ReadOutcome bulk = outcomeOf(readAhead);
        EXPECT_EQ(bulk.failure, live.failure);
        EXPECT_EQ(bulk.records, live.records);
        EXPECT_EQ(bulk.secureBounds, live.secureBounds);
        // The read ahead is dropped with the read.
        EXPECT_FALSE(readAhead.reading());
        // Only a successful read is sure to have reached the point where it reads from the
        // snapshot.
        if (!live.failure) {
            // The walk takes its answers from the read ahead and asks for
            // nothing it did not announce.
            EXPECT_GT(readAhead.answered, 0);
            EXPECT_EQ(readAhead.liveDuringRead, 0);
        }
    }
}

// Checks every string the read ahead fetched for the secret values and the password field's
// description.
TEST_F(AccessibilityTest, ABulkReadAheadNeverReadsTheTextOfSecureFields) {
    load(notesScene(kForm));
    ReadAheadAccessibility readAhead(desktop->accessibility(), desktop->clock());
    AccessibilityService reader(readAhead, desktop->clock());
    ElementMap map = reader.read(notesFrame("OBS"));
    ASSERT_EQ(map.secureBounds.size(), 3u);
    ASSERT_FALSE(readAhead.readAhead.empty());
    bool sawSecureRole = false;
    for (const auto& answer : readAhead.readAhead) {
        if (const std::string* text = answer.result.string()) {
            EXPECT_EQ(text->find("hunter2"), std::string::npos) << answer.attribute;
            EXPECT_EQ(text->find("1234"), std::string::npos) << answer.attribute;
            EXPECT_NE(*text, "Password") << answer.attribute;
            sawSecureRole |= *text == "AXSecureTextField";
        }
    }
    // Seeing the secure role proves the prefetch reached the secure fields, so the absence of
    // their text is not due to skipping them.
    EXPECT_TRUE(sawSecureRole);
}

TEST_F(AccessibilityTest, AReadSeesChangesMadeAfterTheLastReadAhead) {
    load(notesScene(kForm));
    ReadAheadAccessibility readAhead(desktop->accessibility(), desktop->clock());
    AccessibilityService reader(readAhead, desktop->clock());
    ElementMap first = reader.read(notesFrame("A"));
    // The click happens after the first read's snapshot is gone, so the second read must prefetch
    // again and see the new title.
    ASSERT_TRUE(reader.click(ref(first, "Save (0)"), notesFrame("A")));
    ElementMap second = reader.read(notesFrame("B"));
    EXPECT_TRUE(record(second, "Save (1)"));
    EXPECT_FALSE(record(second, "Save (0)"));
}

}  // namespace
}  // namespace mirl::testing
