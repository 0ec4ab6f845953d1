// Figures for the control core's safety rules:
//   validate_text_worst_us     the slowest validateText over texts of the full
//                              16384 UTF-16 units built to make the
//                              shell-payload rule work hardest (long lines in
//                              which every position could still start or
//                              continue a match), in microseconds
//   validate_text_worst_ratio  that time over validateText of plain prose of
//                              the same length, measured in the same run
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ActionValidator.hpp"
#include "Figures.hpp"
#include "Protocol.hpp"
#include "Unicode.hpp"

namespace {

// Repeats `body` after `head` up to the length limit, counted in UTF-16
// units, and pads the rest with the body's first byte.
std::string filled(const std::string& head, const std::string& body) {
    std::string text = head;
    std::size_t units = mirl::unicode::utf16Length(head);
    std::size_t bodyUnits = mirl::unicode::utf16Length(body);
    while (units + bodyUnits <= mirl::ActionValidator::maxTextUnits) {
        text += body;
        units += bodyUnits;
    }
    for (; units < mirl::ActionValidator::maxTextUnits; ++units) {
        text += body[0];
    }
    return text;
}

const std::vector<std::pair<std::string, std::string>> hardTexts{
    {"rm_hyphens", filled("rm ", "-")},
    {"rm_hyphen_r", filled("rm ", "-r")},
    {"rm_hyphen_then_r", filled("rm -", "r")},
    {"rm_hyphen_then_f", filled("rm -", "f")},
    {"rm_repeated", filled("", "rm -")},
    {"rm_spaces", filled("rm", " ")},
    {"rm_ideographic_spaces", filled("rm", "\xE3\x80\x80")},
    {"rm_hyphens_upper", filled("RM ", "-R")},
    {"curl_pipes", filled("curl ", "| ")},
    {"curl_repeated", filled("", "curl|b")},
    {"wget_pipe_ba", filled("wget", "|ba")},
    {"rm_hyphens_wide", filled("rm -", "\xC3\xA9")},
};

const std::string plainText = filled("", "Please file the quarterly report. ");

void validate(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        try {
            mirl::ActionValidator::validateText(text);
        } catch (const mirl::HelperFailure&) {
            state.SkipWithError("a hard text must not match");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [name, text] : hardTexts) {
        benchmark::RegisterBenchmark(("validate_text/" + name).c_str(), validate, text)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("validate_text/plain", validate, plainText)
        ->Unit(benchmark::kMicrosecond);

    return mirl::bench::runAndReport(argc, argv, [](const std::map<std::string, double>& ns) {
        double worst = 0;
        for (const auto& [name, _] : hardTexts) {
            auto it = ns.find("validate_text/" + name);
            // A hard text that failed to run must not shrink the figure.
            worst = it == ns.end() ? 1e12 : std::max(worst, it->second);
        }
        mirl::bench::print("validate_text_worst_us", worst / 1000.0);
        mirl::bench::print("validate_text_worst_ratio", worst / ns.at("validate_text/plain"));
    });
}
