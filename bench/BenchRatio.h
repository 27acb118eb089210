// Project against anchor, round by round. A benchmark program registers its
// cases with Google Benchmark as usual and names the pairs it compares; the
// cases run as interleaved rounds (repetitions in random order) and the
// summary prints, for each pair, the speed of the project relative to its
// anchor (anchor time / project time, above 1 when the project is faster)
// as min, median and max over the rounds, and the ratio of the medians.
// A pair whose figure the system's fixed design bounds says so and why.
// The rounds are the repetitions' own runs, so the summary needs them
// reported (not --benchmark_report_aggregates_only).
#ifndef VORM_BENCH_BENCHRATIO_H
#define VORM_BENCH_BENCHRATIO_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchratio {

struct Pair {
    std::string label;    // what is compared
    std::string project;  // the project's case, as Google Benchmark names it
    std::string anchor;   // the anchor's case
    std::string anchorIs; // what the anchor is, for the output
    std::string bound;    // non-empty: the fixed design that bounds the figure
    // Wall-clock time (work spread over processes); otherwise this process's
    // CPU time, which other load on a shared machine disturbs less.
    bool realTime = false;
    // Non-empty: the cases' counter of this name is their time per iteration
    // (for instance the CPU time of every process taking part), said as
    // `counterIs` in the output.
    std::string counter = std::string();
    std::string counterIs = std::string();
};

// Keeps every round's time of every case.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty())
                name += "/" + r.run_name.args;
            real[name].push_back(r.GetAdjustedRealTime());
            cpu[name].push_back(r.GetAdjustedCPUTime());
            for (const auto& c : r.counters)
                counters[c.first][name].push_back(c.second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> real, cpu;
    // By counter name, then case.
    std::map<std::string, std::map<std::string, std::vector<double>>> counters;
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Two decimals; a figure below 0.1 with two significant digits, so that a
// project hundreds of times slower than its anchor does not read as 0.00.
inline std::string figure(double v) {
    char b[32];
    snprintf(b, sizeof b, v < 0.1 ? "%.2g" : "%.2f", v);
    return b;
}

inline void printSummary(const Reporter& rep, const std::vector<Pair>& pairs) {
    printf("\nproject/anchor speed (anchor time / project time) over interleaved rounds:\n");
    for (const Pair& p : pairs) {
        static const std::map<std::string, std::vector<double>> none;
        auto ic = rep.counters.find(p.counter);
        const auto& rounds = !p.counter.empty() ? (ic != rep.counters.end() ? ic->second : none)
                             : p.realTime       ? rep.real
                                                : rep.cpu;
        const std::string timeIs = !p.counter.empty() ? p.counterIs
                                   : p.realTime       ? std::string("wall time")
                                                      : std::string("CPU time");
        auto ip = rounds.find(p.project), ia = rounds.find(p.anchor);
        if (ip == rounds.end() || ia == rounds.end()) {
            printf("  %-44s not run (%s / %s)\n", p.label.c_str(), p.project.c_str(),
                   p.anchor.c_str());
            continue;
        }
        const std::vector<double>&pt = ip->second, &at = ia->second;
        const size_t n = std::min(pt.size(), at.size());
        std::vector<double> r;
        for (size_t i = 0; i < n; ++i)
            if (pt[i] > 0)
                r.push_back(at[i] / pt[i]);
        if (r.empty())
            continue;
        std::sort(r.begin(), r.end());
        printf("  %-44s min %s median %s max %s, ratio of medians %s (%zu rounds); "
               "%s; anchor: %s%s%s\n",
               p.label.c_str(), figure(r.front()).c_str(), figure(median(r)).c_str(),
               figure(r.back()).c_str(), figure(median(at) / median(pt)).c_str(), r.size(),
               timeIs.c_str(), p.anchorIs.c_str(),
               p.bound.empty() ? "" : "; BOUNDED by the fixed design: ", p.bound.c_str());
    }
}

// Runs the registered cases as `rounds` interleaved repetitions unless the
// command line sets its own, then prints the pairs; `extra` prints more.
inline int run(int argc, char** argv, const std::vector<Pair>& pairs, int rounds = 5,
               const std::function<void()>& extra = nullptr) {
    std::vector<char*> args(argv, argv + argc);
    std::string rep = "--benchmark_repetitions=" + std::to_string(rounds);
    std::string mix = "--benchmark_enable_random_interleaving=true";
    bool givenRep = false, givenMix = false;
    for (int i = 1; i < argc; ++i) {
        givenRep |= strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        givenMix |= strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    }
    if (!givenRep)
        args.push_back(&rep[0]);
    if (!givenMix)
        args.push_back(&mix[0]);
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    Reporter r;
    benchmark::RunSpecifiedBenchmarks(&r);
    printSummary(r, pairs);
    if (extra)
        extra();
    fflush(stdout);
    benchmark::Shutdown();
    return 0;
}

} // namespace benchratio

#endif
