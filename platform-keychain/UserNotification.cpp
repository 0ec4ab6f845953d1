// The modal alert of the stand-in. There is no window system to show it on,
// so an alert is recorded where a test can read it and answered from a list
// prepared beforehand. It never writes to standard error: the only line a
// refused start may leave there is its own.

#include <MirlPlatformKeychain.h>

#include "CFObjects.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The context is stored before the handler, so a caller that loads a newly set handler also sees
// its context or a later one.
std::atomic<MirlUserNotificationHandler> installedHandler{nullptr};
std::atomic<void*> installedContext{nullptr};
// Index into MIRL_ALERT_ANSWERS, counted per process and never reset; alerts answered by a handler
// do not advance it.
std::atomic<unsigned> answersTaken{0};

// Borrows the C string inside the CF string, so the pointer lives only as long as the string
// object.
const char* textOf(CFStringRef string) {
    const std::string* bytes = mirl::cf::stringBytes(string);
    return bytes == nullptr ? nullptr : bytes->c_str();
}

// Backslashes are doubled so a written "\n" means a line feed: "a\nb" in the text becomes the four
// characters a, backslash, n, b.
void appendEscaped(std::string& out, const char* text) {
    if (text == nullptr) {
        return;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            out += "\\n";
        } else if (*c == '\\') {
            out += "\\\\";
        } else {
            out += *c;
        }
    }
}

void record(const MirlShownAlert& alert, CFOptionFlags answer) {
    const char* path = std::getenv("MIRL_ALERT_RECORD");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    std::string block = "alert\n";
    block += "timeout=" + std::to_string(alert.timeout) + "\n";
    block += "flags=" + std::to_string(alert.flags) + "\n";
    const std::pair<const char*, const char*> fields[] = {
        {"header", alert.header},
        {"message", alert.message},
        {"default", alert.defaultButton},
        {"alternate", alert.alternateButton},
        {"other", alert.otherButton},
    };
    for (const auto& [name, value] : fields) {
        block += name;
        // "@" marks a missing text and "=" an empty one, so "other@" and "other=" stay distinct.
        block += value == nullptr ? "@" : "=";
        appendEscaped(block, value);
        block += "\n";
    }
    block += std::string("response=") + (alert.wantsResponse ? "wanted" : "none") + "\n";
    block += "answer=" + std::to_string(answer) + "\nend\n";
    // O_APPEND puts each block after earlier ones; a failed open drops the record quietly rather
    // than writing to standard error.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const char* cursor = block.data();
    size_t left = block.size();
    // Repeats short writes until the block is out; an error or zero-byte write stops, leaving a
    // partial block.
    while (left > 0) {
        const ssize_t wrote = write(fd, cursor, left);
        if (wrote <= 0) {
            break;
        }
        cursor += wrote;
        left -= static_cast<size_t>(wrote);
    }
    close(fd);
}

// The next prepared answer, or the default button when the list is used up.
CFOptionFlags preparedAnswer() {
    const char* list = std::getenv("MIRL_ALERT_ANSWERS");
    // Taken before the list is checked, so every alert uses up one index even without a list.
    const unsigned index = answersTaken.fetch_add(1);
    if (list == nullptr) {
        return kCFUserNotificationDefaultResponse;
    }
    std::string answers(list);
    size_t start = 0;
    // Skips index commas; for "cancel,other" index 1 starts at 7 and reads "other", while index 2
    // finds no second comma and falls back to default.
    for (unsigned i = 0; i < index; ++i) {
        start = answers.find(',', start);
        if (start == std::string::npos) {
            return kCFUserNotificationDefaultResponse;
        }
        ++start;
    }
    // With no comma after start, find gives npos and substr takes the rest; unknown or empty
    // entries fall through to default.
    const std::string answer = answers.substr(start, answers.find(',', start) - start);
    if (answer == "alternate") {
        return kCFUserNotificationAlternateResponse;
    }
    if (answer == "other") {
        return kCFUserNotificationOtherResponse;
    }
    if (answer == "cancel") {
        return kCFUserNotificationCancelResponse;
    }
    return kCFUserNotificationDefaultResponse;
}

}  // namespace

extern "C" {

// The answer is chosen even when responseFlags is null, so the next prepared answer is still
// consumed.
SInt32 CFUserNotificationDisplayAlert(CFTimeInterval timeout, CFOptionFlags flags, CFURLRef,
                                      CFURLRef, CFURLRef, CFStringRef alertHeader,
                                      CFStringRef alertMessage, CFStringRef defaultButtonTitle,
                                      CFStringRef alternateButtonTitle,
                                      CFStringRef otherButtonTitle,
                                      CFOptionFlags* responseFlags) {
    try {
        const MirlShownAlert alert{timeout,
                                   flags,
                                   textOf(alertHeader),
                                   textOf(alertMessage),
                                   textOf(defaultButtonTitle),
                                   textOf(alternateButtonTitle),
                                   textOf(otherButtonTitle),
                                   responseFlags != nullptr};
        CFOptionFlags answer = kCFUserNotificationDefaultResponse;
        // An installed handler replaces both the prepared answers and the record file.
        if (MirlUserNotificationHandler handler = installedHandler.load()) {
            answer = handler(&alert, installedContext.load());
        } else {
            answer = preparedAnswer();
            record(alert, answer);
        }
        if (responseFlags != nullptr) {
            *responseFlags = answer;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

void MirlUserNotificationSetHandler(MirlUserNotificationHandler handler, void* context) {
    installedContext.store(context);
    installedHandler.store(handler);
}

}  // extern "C"
