// The plug-in validator: runs every case against a build of libQoBonkel.so and reports.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QoPluginLibrary.h"
#include "Validator.h"
#include "ValidatorHost.h"

#ifndef QOBONKEL_PLUGIN_PATH
// Turns the command line into Options, gathers the cases from five Add functions, loads the
// plug-in and runs the selected cases in the order they were added. The log of a case is copied
// into an Outcome, and the text or JSON report is computed from those outcomes alone. The cases
// are built before the plug-in is loaded, so --list works without one. The teardown of the
// selection memory has to follow the last case, because it checks that the process heap is empty.
// The exit status is 0 when everything passed, 1 when something failed and 2 for bad arguments or
// a plug-in that does not load.
#define QOBONKEL_PLUGIN_PATH ""
#endif


namespace
{
using namespace validator;

void Usage(FILE* to)
{
    std::fprintf(to,
                 "usage: QoBonkelValidator [--plugin PATH] [--seed N] [--quick] [--json] [--list]\n"
                 "                         [--filter PATTERN[,PATTERN...]] [--verbose]\n"
                 "Loads a build of libQoBonkel.so through the host interface and checks it.\n"
                 "  --plugin PATH   the shared object (default: the one built with the validator)\n"
                 "  --seed N        seed of every random choice (default 1)\n"
                 "  --quick         fewer and shorter renders (what CTest runs)\n"
                 "  --json          the results as one JSON object on standard output\n"
                 "  --list          print the case names and exit\n"
                 "  --filter P      run the cases whose names match a pattern ('*', '?');\n"
                 "                  a pattern starting with '-' excludes\n"
                 "  --verbose       print every case, passed or not\n");
}

// Base 0 lets strtoull take decimal, 0x hexadecimal and leading-zero octal: "16", "0x10" and "020"
// all give 16. Text without digits, trailing characters and values above 4294967295 are refused,
// and value then keeps what it held.
bool ParseNumber(const char* text, uint32_t& value)
{
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (end == text || *end != 0 || v > UINT32_MAX)
        return false;
    value = uint32_t(v);
    return true;
}

// An exclusion wins wherever it stands in the list. With "a*,-ab*" the name "ac" runs and "ab1"
// does not; with "-ab*" alone there is no positive pattern, so everything else runs.
bool Selected(const Options& options, const std::string& name)
{
    bool anyPositive = false, matched = false;
    for (const std::string& f : options.filters)
    {
        if (!f.empty() && f[0] == '-')
        {
            if (GlobMatch(f.c_str() + 1, name.c_str()))
                return false;
            // An exclusion that does not match says nothing in favour of the name, so it must not
            // count as a positive pattern.
            continue;
        }
        anyPositive = true;
        matched = matched || GlobMatch(f.c_str(), name.c_str());
    }
    return !anyPositive || matched;
}

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    // Unsigned, so that the bytes of UTF-8 text are not negative and do not fall into the branch
    // for control characters; they pass through unchanged.
    for (unsigned char c : s)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += char(c);
        }
        else if (c < 0x20)
        {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        }
        else
            out += char(c);
    }
    return out + "\"";
}

// A copy of what the CaseLog held, so the results outlive the log, which is gone at the end of its
// loop pass.
struct Outcome
{
    std::string name;
    bool passed;
    double seconds;
    // Counts all failures and may exceed failures.size(); the report prints the difference as "and
    // N more".
    size_t failureCount;
    std::vector<std::string> failures;
    std::map<std::string, uint64_t> counters;
    std::vector<std::string> notes;
};

// The selection memory goes back to the heap it came from, all of it.
Outcome FinalTeardown()
{
    CaseLog log("teardown/selection-memory", 0);
    const auto start = std::chrono::steady_clock::now();
    // Has to run before the two checks, which read the heap's counters as the teardown leaves
    // them. The live count covers the whole process heap, so a block left behind by an earlier
    // case fails here too.
    TearDownSelectionMemory();
    QoRecordingAllocator& heap = ProcessHeap();
    log.Expect(heap.LiveBlockCount() == 0, "%zu blocks of the process heap still live after the teardown",
               heap.LiveBlockCount());
    log.Expect(heap.BadFreeCount() == 0, "%zu bad frees on the process heap", heap.BadFreeCount());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Outcome{log.Name(), !log.Failed(), seconds, log.FailureCount(), log.Failures(), log.Counters(), log.Notes()};
}
}  // namespace

int main(int argc, char** argv)
{
    Options options;
    options.pluginPath = QOBONKEL_PLUGIN_PATH;
    for (int a = 1; a < argc; ++a)
    {
        const std::string arg = argv[a];
        // Moves the loop index on to the option's value, so the loop does not read that value as
        // an option. The next argument is taken as it is, even with a leading dash, which lets
        // --filter take an exclusion first. A missing value ends the process with status 2.
        auto value = [&](const char* what) -> const char* {
            if (a + 1 >= argc)
            {
                std::fprintf(stderr, "%s needs %s\n", arg.c_str(), what);
                std::exit(2);
            }
            return argv[++a];
        };
        if (arg == "--plugin")
            options.pluginPath = value("a path");
        else if (arg == "--seed")
        {
            if (!ParseNumber(value("a number"), options.seed))
            {
                std::fprintf(stderr, "--seed needs a number from 0 to 4294967295\n");
                return 2;
            }
        }
        else if (arg == "--filter")
        {
            std::string list = value("a pattern");
            size_t start = 0;
            // The bound includes list.size() because a trailing comma leaves start exactly there,
            // where substr still yields an empty string. Empty pieces are dropped: "a,,-b," gives
            // "a" and "-b". A repeated --filter adds to the list.
            while (start <= list.size())
            {
                const size_t comma = list.find(',', start);
                const std::string one = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (!one.empty())
                    options.filters.push_back(one);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
        else if (arg == "--json")
            options.json = true;
        else if (arg == "--quick")
            options.quick = true;
        else if (arg == "--list")
            options.list = true;
        else if (arg == "--verbose")
            options.verbose = true;
        else if (arg == "--help" || arg == "-h")
        {
            Usage(stdout);
            return 0;
        }
        else
        {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // Reached when the build set no path, or when --plugin was given an empty one.
    if (options.pluginPath.empty())
        options.pluginPath = QoDefaultPluginPath();

    std::vector<Case> cases;
    AddMatrixCases(cases, options);
    AddControlCases(cases, options);
    AddSharingCases(cases, options);
    AddSweepCases(cases, options);
    AddHostileCases(cases, options);

    if (options.list)
    {
        for (const Case& c : cases)
            if (Selected(options, c.name))
                std::printf("%s\n", c.name.c_str());
        return 0;
    }

    std::string error;
    if (!LoadPlugin(options.pluginPath, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }

    std::vector<Outcome> outcomes;
    const auto runStart = std::chrono::steady_clock::now();
    for (const Case& c : cases)
    {
        if (!Selected(options, c.name))
            continue;
        // The seed is made from the run's seed and the case name, not from the position, so a
        // filter does not change the seed a case gets.
        CaseLog log(c.name, CaseSeed(options.seed, c.name));
        const auto start = std::chrono::steady_clock::now();
        c.run(log);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        outcomes.push_back(Outcome{c.name, !log.Failed(), seconds, log.FailureCount(), log.Failures(), log.Counters(),
                                   log.Notes()});
        // This reference holds until the next push_back, which may move the elements; it is used
        // within this pass only.
        const Outcome& o = outcomes.back();
        // In JSON mode nothing is printed here, so that standard output holds a single object.
        if (!options.json && (!o.passed || options.verbose))
        {
            std::printf("%s %s (%.3f s)\n", o.passed ? "PASS" : "FAIL", o.name.c_str(), o.seconds);
            for (const std::string& f : o.failures)
                std::printf("    %s\n", f.c_str());
            if (options.verbose)
                for (const std::string& n : o.notes)
                    std::printf("    note: %s\n", n.c_str());
            if (o.failureCount > o.failures.size())
                std::printf("    ... and %zu more\n", o.failureCount - o.failures.size());
        }
    }
    // Not subject to the filters, so there is at least one outcome even when no case matches.
    outcomes.push_back(FinalTeardown());
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();

    size_t passed = 0;
    std::map<std::string, std::pair<size_t, size_t>> groups;  // run, passed per group
    std::map<std::string, uint64_t> counters;
    for (const Outcome& o : outcomes)
    {
        passed += o.passed ? 1 : 0;
        // The group is the part before the first slash: "teardown/selection-memory" counts under
        // "teardown". Without a slash find gives npos and the whole name is the group.
        const std::string group = o.name.substr(0, o.name.find('/'));
        groups[group].first += 1;
        groups[group].second += o.passed ? 1 : 0;
        // Counters with the same name are summed over the cases; a new name starts at 0.
        for (const auto& c : o.counters)
            counters[c.first] += c.second;
    }

    if (options.json)
    {
        std::printf("{\n  \"plugin\": %s,\n  \"seed\": %u,\n  \"quick\": %s,\n  \"seconds\": %.3f,\n",
                    JsonString(options.pluginPath).c_str(), options.seed, options.quick ? "true" : "false", total);
        std::printf("  \"run\": %zu,\n  \"passed\": %zu,\n  \"failed\": %zu,\n  \"groups\": {", outcomes.size(), passed,
                    outcomes.size() - passed);
        bool first = true;
        for (const auto& g : groups)
        {
            // The comma goes before an entry, not after it, so the last one leaves no trailing
            // comma, which JSON forbids.
            std::printf("%s\n    %s: {\"run\": %zu, \"passed\": %zu}", first ? "" : ",", JsonString(g.first).c_str(),
                        g.second.first, g.second.second);
            first = false;
        }
        std::printf("\n  },\n  \"counters\": {");
        first = true;
        for (const auto& c : counters)
        {
            std::printf("%s\n    %s: %" PRIu64, first ? "" : ",", JsonString(c.first).c_str(), c.second);
            first = false;
        }
        std::printf("\n  },\n  \"cases\": [");
        for (size_t i = 0; i < outcomes.size(); ++i)
        {
            const Outcome& o = outcomes[i];
            // "failures" is the full count, while "messages" lists the texts that were kept and
            // may be shorter.
            std::printf("%s\n    {\"name\": %s, \"passed\": %s, \"seconds\": %.4f, \"failures\": %zu, \"messages\": [",
                        i == 0 ? "" : ",", JsonString(o.name).c_str(), o.passed ? "true" : "false", o.seconds,
                        o.failureCount);
            for (size_t f = 0; f < o.failures.size(); ++f)
                std::printf("%s%s", f == 0 ? "" : ", ", JsonString(o.failures[f]).c_str());
            std::printf("], \"notes\": [");
            for (size_t n = 0; n < o.notes.size(); ++n)
                std::printf("%s%s", n == 0 ? "" : ", ", JsonString(o.notes[n]).c_str());
            std::printf("]}");
        }
        std::printf("\n  ]\n}\n");
    }
    else
    {
        for (const auto& g : groups)
            std::printf("%-16s %zu of %zu cases passed\n", g.first.c_str(), g.second.second, g.second.first);
        for (const auto& c : counters)
            std::printf("  %s: %" PRIu64 "\n", c.first.c_str(), c.second);
        std::printf("%zu of %zu cases passed in %.2f s (seed %u, %s)\n", passed, outcomes.size(), total, options.seed,
                    options.pluginPath.c_str());
    }
    return passed == outcomes.size() ? 0 : 1;
}
