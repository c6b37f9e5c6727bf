#pragma once

// Console output plus, after the run, one line per ratio ("ratio <name>: 0.44"), each from two
// figures measured in the same run, so that a reader sees the figure without arithmetic.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumo::bench {

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    /// Colours only on a terminal: piped, every line starts with its own text, so that
    /// `grep '^ratio'` finds each ratio.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    /// One figure: a counter of one benchmark run, named as the console shows the run.
    struct Figure
    {
        std::string run;
        std::string counter;
    };

    /// Prints `numerator / denominator` under `name` once both were measured.
    void addRatio(std::string name, Figure numerator, Figure denominator)
    {
        ratios_.push_back({std::move(name), std::move(numerator), std::move(denominator)});
    }

    /// Prints a counter that is itself a ratio of two figures of the same run.
    void addRatio(std::string name, Figure ratio) { addRatio(std::move(name), std::move(ratio), {}); }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
        {
            if (run.run_type != Run::RT_Iteration)
                continue;
            for (const auto& [counter, value] : run.counters)
                figures_[{run.benchmark_name(), counter}] = value.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        for (const auto& ratio : ratios_)
        {
            auto top = figures_.find({ratio.numerator.run, ratio.numerator.counter});
            if (top == figures_.end())
                continue;
            double value = top->second;
            if (!ratio.denominator.run.empty())
            {
                auto bottom = figures_.find({ratio.denominator.run, ratio.denominator.counter});
                if (bottom == figures_.end() || bottom->second == 0)
                    continue;
                value /= bottom->second;
            }
            std::printf("ratio %s: %.2f\n", ratio.name.c_str(), value);
        }
        std::fflush(stdout);
    }

private:
    struct Ratio
    {
        std::string name;
        Figure numerator;
        Figure denominator;
    };
    std::vector<Ratio> ratios_;
    std::map<std::pair<std::string, std::string>, double> figures_;
};

/// The usual main with the ratios printed at the end; `setUp` adds them to the reporter.
template <typename SetUp>
int runWithRatios(int argc, char** argv, SetUp setUp)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    setUp(reporter);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace lumo::bench
