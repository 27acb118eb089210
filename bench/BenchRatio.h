// Project against anchor, round by round. A benchmark program registers its
// cases with Google Benchmark as usual and names the pairs it compares; the
// cases run in rounds, every case once a round, in an order drawn anew for
// each round, and the summary prints, for each pair, the speed of the
// project relative to its anchor (anchor time / project time, above 1 when
// the project is faster) as min, median and max over the rounds, and the
// ratio of the medians. A pair whose figure the system's fixed design bounds
// says so and why.
//
// A round's project time is set against the anchor time of the same round:
// the two ran next to each other in time, under the same load of a shared
// machine. (Google Benchmark's own interleaving shuffles all repetitions
// together, so the project's round i and the anchor's round i may lie
// minutes apart.) --benchmark_repetitions=N sets the rounds;
// --benchmark_enable_random_interleaving=false keeps the cases in their
// registered order within each round. Each case's run is reported as it
// ends; the console shows every round and no aggregates.
#ifndef VORM_BENCH_BENCHRATIO_H
#define VORM_BENCH_BENCHRATIO_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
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

// One case's run in one round.
struct Sample {
    int round;
    double real;
    double cpu;
    std::map<std::string, double> counters;
};

// Keeps every round's times of every case, by the case's name as the pairs
// give it (function name, then "/" and the arguments if any).
class Reporter : public benchmark::ConsoleReporter {
  public:
    // The context and the table head are printed once, as wide as the
    // longest name, though every case of every round is a run of its own.
    bool ReportContext(const Context& context) override {
        if (mContextDone)
            return true;
        mContextDone = true;
        Context c = context;
        c.name_field_width = std::max(c.name_field_width, mNameWidth);
        return ConsoleReporter::ReportContext(c);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty())
                name += "/" + r.run_name.args;
            Sample s{mRound, r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(), {}};
            for (const auto& c : r.counters)
                s.counters[c.first] = c.second.value;
            samples[name].push_back(s);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    size_t mNameWidth = 10;
    int mRound = 0;
    bool mContextDone = false;
    std::map<std::string, std::vector<Sample>> samples;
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

// The time a pair compares of one sample; false when the sample lacks it.
inline bool timeOf(const Pair& p, const Sample& s, double* t) {
    if (p.counter.empty()) {
        *t = p.realTime ? s.real : s.cpu;
        return true;
    }
    auto it = s.counters.find(p.counter);
    if (it == s.counters.end())
        return false;
    *t = it->second;
    return true;
}

inline void printSummary(const Reporter& rep, const std::vector<Pair>& pairs) {
    printf("\nproject/anchor speed (anchor time / project time), each round's project against "
           "the anchor of the same round:\n");
    for (const Pair& p : pairs) {
        const std::string timeIs = !p.counter.empty() ? p.counterIs
                                   : p.realTime       ? std::string("wall time")
                                                      : std::string("CPU time");
        auto ip = rep.samples.find(p.project), ia = rep.samples.find(p.anchor);
        if (ip == rep.samples.end() || ia == rep.samples.end()) {
            printf("  %-44s not run (%s / %s)\n", p.label.c_str(), p.project.c_str(),
                   p.anchor.c_str());
            continue;
        }
        std::map<int, double> anchorOf;
        std::vector<double> pt, at, r;
        for (const Sample& s : ia->second) {
            double t;
            if (timeOf(p, s, &t)) {
                anchorOf.emplace(s.round, t);
                at.push_back(t);
            }
        }
        for (const Sample& s : ip->second) {
            double t;
            if (!timeOf(p, s, &t))
                continue;
            pt.push_back(t);
            auto a = anchorOf.find(s.round);
            if (a != anchorOf.end() && t > 0)
                r.push_back(a->second / t);
        }
        if (r.empty()) {
            printf("  %-44s no round has both (%s / %s)\n", p.label.c_str(), p.project.c_str(),
                   p.anchor.c_str());
            continue;
        }
        std::sort(r.begin(), r.end());
        printf("  %-44s min %s median %s max %s, ratio of medians %s (%zu rounds); "
               "%s; anchor: %s%s%s\n",
               p.label.c_str(), figure(r.front()).c_str(), figure(median(r)).c_str(),
               figure(r.back()).c_str(), figure(median(at) / median(pt)).c_str(), r.size(),
               timeIs.c_str(), p.anchorIs.c_str(),
               p.bound.empty() ? "" : "; BOUNDED by the fixed design: ", p.bound.c_str());
    }
}

// Google Benchmark reads its flags in Initialize; this sets one flag anew.
// argv0 stays the program's own: Initialize keeps the pointer as the name it
// prints.
inline void setFlag(char* argv0, const std::string& flag) {
    std::string f = flag;
    char* av[] = {argv0, &f[0], nullptr};
    int n = 2;
    benchmark::Initialize(&n, av);
}

// The full names of the cases the filter selects, in registered order.
inline std::vector<std::string> selectedCases(char* argv0) {
    struct Lister : benchmark::ConsoleReporter {
        bool ReportContext(const Context&) override { return false; }
    } lister;
    std::ostringstream names;
    lister.SetOutputStream(&names);
    lister.SetErrorStream(&names);
    setFlag(argv0, "--benchmark_list_tests=true");
    benchmark::RunSpecifiedBenchmarks(&lister);
    setFlag(argv0, "--benchmark_list_tests=false");
    std::vector<std::string> out;
    std::istringstream in(names.str());
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

// A filter that selects exactly the case of this full name.
inline std::string exactly(const std::string& name) {
    std::string re = "^";
    for (char c : name) {
        if (strchr(".[]{}()\\*+?^$|", c) != nullptr)
            re += '\\';
        re += c;
    }
    return re + "$";
}

// Runs the cases the filter selects in `rounds` rounds (unless the command
// line sets --benchmark_repetitions), then prints the pairs; `extra`
// prints more.
inline int run(int argc, char** argv, const std::vector<Pair>& pairs, int rounds = 5,
               const std::function<void()>& extra = nullptr) {
    std::vector<char*> args;
    bool shuffle = true, listOnly = false;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (i > 0 && strncmp(a, "--benchmark_repetitions=", 24) == 0) {
            rounds = std::max(1, atoi(a + 24));
            continue;
        }
        if (i > 0 && strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0) {
            shuffle = strcmp(a + 38, "=false") != 0 && strcmp(a + 38, "=0") != 0;
            continue;
        }
        listOnly |= strcmp(a, "--benchmark_list_tests") == 0 ||
                    strcmp(a, "--benchmark_list_tests=true") == 0;
        args.push_back(argv[i]);
    }
    std::string once = "--benchmark_repetitions=1";
    args.push_back(&once[0]);
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    if (listOnly) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    const std::vector<std::string> cases = selectedCases(argv[0]);
    Reporter r;
    for (const std::string& c : cases)
        r.mNameWidth = std::max(r.mNameWidth, c.size());
    std::mt19937 random{std::random_device{}()};
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> order = cases;
        if (shuffle)
            std::shuffle(order.begin(), order.end(), random);
        r.mRound = round;
        for (const std::string& c : order)
            benchmark::RunSpecifiedBenchmarks(&r, exactly(c));
    }
    printSummary(r, pairs);
    if (extra)
        extra();
    fflush(stdout);
    benchmark::Shutdown();
    return 0;
}

} // namespace benchratio

#endif
