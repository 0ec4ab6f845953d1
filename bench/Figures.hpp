#pragma once

// Shared main for the benchmark programs: runs the registered benchmarks
// quietly, records each one's real time per iteration in nanoseconds, and
// lets the program print its figures as "name value" lines.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace mirl::bench {

class RecordingReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            double seconds = run.GetAdjustedRealTime() /
                             benchmark::GetTimeUnitMultiplier(run.time_unit);
            nanoseconds[run.benchmark_name()] = seconds * 1e9;
            // Raw times go to standard error for whoever wants to look closer.
            std::fprintf(stderr, "# %s %.0f ns\n", run.benchmark_name().c_str(), seconds * 1e9);
        }
    }
    std::map<std::string, double> nanoseconds;
};

inline void print(const char* name, double value) { std::printf("%s %.4g\n", name, value); }

// Runs the benchmarks, then hands the recorded times to `figures`.
inline int runAndReport(int argc, char** argv,
                        const std::function<void(const std::map<std::string, double>&)>& figures) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    figures(reporter.nanoseconds);
    return 0;
}

}  // namespace mirl::bench
