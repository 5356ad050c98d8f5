// What the benchmarks print besides Google Benchmark's table:
//   ConsoleOptions   the table's options: colour codes only on a terminal, so that `make bench`
//                    (ctest reads the output through a pipe) and a redirected run print plain
//                    text, as Google Benchmark's own console output does;
//   Judged           a ratio beside the goal it is measured against: "ratio 1.73 (goal <= 1.50)
//                    MISSED", or "(no goal set)" where none is set;
//   SummaryReporter  the table, then a summary of the ratios that the benchmarks carry as
//                    counters, each judged.
// A missed goal is a finding for the reader, not a failed run: the exit status stays 0.
//
// Threads: Google Benchmark calls the reporter on the thread that runs the benchmarks.
#ifndef VESK_BENCH_BENCHREPORT_H
#define VESK_BENCH_BENCHREPORT_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace Vesk {
namespace bench {

// Counters in columns of their own when tabular, else beside each row.
inline benchmark::ConsoleReporter::OutputOptions ConsoleOptions(bool tabular = true) {
    using Reporter = benchmark::ConsoleReporter;
    const char* term = std::getenv("TERM");
    bool colour = isatty(STDOUT_FILENO) == 1 && term != nullptr && std::strcmp(term, "dumb") != 0;
    return static_cast<Reporter::OutputOptions>(
        (colour ? Reporter::OO_Color : Reporter::OO_None) |
        (tabular ? Reporter::OO_Tabular : Reporter::OO_None));
}

// A goal for a ratio: at most or at least a value, or none set.
struct Goal {
    enum Kind { kNone, kAtMost, kAtLeast };
    Kind kind = kNone;
    double value = 0.0;

    static Goal None() { return {}; }
    static Goal AtMost(double value) { return {kAtMost, value}; }
    static Goal AtLeast(double value) { return {kAtLeast, value}; }
};

inline std::string Judged(double ratio, Goal goal) {
    char text[96];
    if (goal.kind == Goal::kNone) {
        std::snprintf(text, sizeof(text), "ratio %.2f (no goal set)", ratio);
    } else {
        bool met = goal.kind == Goal::kAtMost ? ratio <= goal.value : ratio >= goal.value;
        std::snprintf(text, sizeof(text), "ratio %.2f (goal %s %.2f) %s", ratio,
                      goal.kind == Goal::kAtMost ? "<=" : ">=", goal.value, met ? "met" : "MISSED");
    }
    return text;
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(ConsoleOptions(false)) {}

    // A line of the summary: the counter of the run named `run` (the benchmark's name, with
    // "/<arg>" when it has one), described by `label`.
    void Add(std::string label, std::string run, std::string counter, Goal goal = Goal::None()) {
        m_lines.push_back({std::move(label), std::move(run), std::move(counter), goal});
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            if (run.error_occurred) {
                continue;
            }
            for (const auto& counter : run.counters) {
                m_values[name + " " + counter.first] = counter.second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nratios to the baselines of this run\n");
        for (const Line& line : m_lines) {
            auto value = m_values.find(line.run + " " + line.counter);
            std::printf("%-48s %s\n", line.label.c_str(),
                        value == m_values.end() ? "not measured"
                                                : Judged(value->second, line.goal).c_str());
        }
        std::fflush(stdout);
    }

private:
    struct Line {
        std::string label;
        std::string run;
        std::string counter;
        Goal goal;
    };
    std::vector<Line> m_lines;
    std::map<std::string, double> m_values;
};

}  // namespace bench
}  // namespace Vesk

#endif  // VESK_BENCH_BENCHREPORT_H
