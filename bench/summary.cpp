/*
 * Collects the figures of finished runs while the console report prints them, then sets them
 * against each other in one table. ReportRuns files each run under a key and PrintSummary looks
 * the keys up through Find, so it has to be called after the runs. A key spelled differently on
 * the two sides shows up as a missing run and not as an error. The goals are printed as text and
 * not checked.
 */
#include "bench/summary.h"

#include <cstdio>

#include "bench/bench_common.h"

namespace zep::bench {

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  benchmark::ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) ++errors_;
    // Aggregates such as a mean or median also arrive here and would overwrite the figure of the
    // plain run. A failed run is counted but stores no figure.
    if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
    // The key is built from parts because the full name can carry suffixes such as the fixed
    // iteration count. An argument of 100000 with eight threads gives
    // "ServerFound/100000/threads:8".
    std::string key = run.run_name.function_name + "/" + run.run_name.args;
    if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
    // Repetitions share a key, so the times of the last one replace the earlier ones.
    Figure& figure = figures_[key];
    // With several threads, the iterations of all of them over the run's wall time.
    figure.seconds_per_item =
        run.iterations > 0 ? run.real_accumulated_time / static_cast<double>(run.iterations) : 0;
    for (const auto& [name, counter] : run.counters) figure.counters[name] = counter.value;
    const auto rate = run.counters.find("items_per_second");
    figure.items_per_second = rate != run.counters.end() ? rate->second.value : 0;
  }
}

const SummaryReporter::Figure* SummaryReporter::Find(const std::string& key) const {
  const auto found = figures_.find(key);
  return found == figures_.end() ? nullptr : &found->second;
}

void SummaryReporter::PrintSummary(std::ostream& out) const {
  const bool tmpfs = std::string(FolderKind()) == "tmpfs";
  char line[512];
  std::snprintf(line, sizeof line, "\nSummary (%s, %s)\n%-58s %14s %14s %9s %9s\n", FolderKind(),
                BenchFolder().c_str(), "measure", "figure", "compared with", "ratio", "goal");
  out << line;
  // A row: a figure, the figure it is set against, their ratio, and the goal for the ratio
  // (or for the figure itself where nothing is set against it).
  const auto row = [&](const char* measure, const std::string& unit, double figure, double basis,
                       const char* goal) {
    char ratio[32] = "";
    // A missing side is 0 and leaves the ratio blank, which also avoids a division by zero; 120 us
    // against 150 us prints 0.80x.
    if (basis > 0 && figure > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", figure / basis);
    char figure_text[32] = "not run", basis_text[32] = "";
    if (figure > 0) std::snprintf(figure_text, sizeof figure_text, "%.4g %s", figure, unit.c_str());
    if (basis > 0) std::snprintf(basis_text, sizeof basis_text, "%.4g %s", basis, unit.c_str());
    std::snprintf(line, sizeof line, "%-58s %14s %14s %9s %9s\n", measure, figure_text, basis_text,
                  ratio, goal);
    out << line;
  };
  // A run that is not there yields 0, which row prints as "not run"; the two lambdas below follow
  // the same rule.
  const auto us = [&](const std::string& key) {
    const Figure* figure = Find(key);
    return figure ? figure->seconds_per_item * 1e6 : 0.0;
  };
  const auto rate = [&](const std::string& key) {
    const Figure* figure = Find(key);
    return figure ? figure->items_per_second : 0.0;
  };
  const auto counter = [&](const std::string& key, const std::string& name) {
    const Figure* figure = Find(key);
    if (figure == nullptr) return 0.0;
    const auto found = figure->counters.find(name);
    return found == figure->counters.end() ? 0.0 : found->second;
  };
  const std::string found = "ServerFound/100000/threads:1";
  row("ServerFound, new server, 100k hosts, 1 thread, vs SQLite", "us", us(found),
      us("SqliteServerFound/100000"), "<= 1.0x");
  row("  the same, vs one SQLite indexed lookup", "us", us(found), us("SqliteLookup/100000"),
      "<= 8x");
  row("ServerFound, managed host, 100k, vs one SQLite lookup", "us",
      us("ServerFoundAgain/100000/threads:1"), us("SqliteLookup/100000"), "<= 3x");
  // These are rates, where more is better, so the goal is a lower bound; it is set lower when the
  // folder lies on tmpfs.
  row("ServerFound, 100k, 8 threads vs 1 thread (events/s)", "/s",
      rate("ServerFound/100000/threads:8"), rate(found), tmpfs ? ">= 1.5x" : ">= 3x");
  row("ServerFound, 1 thread, 100k vs 1k hosts (per event)", "us", us(found),
      us("ServerFound/1000/threads:1"), "<= 1.2x");
  row("SQLite committed update, 100k (for reference)", "us", us("SqliteUpdate/100000"), 0, "");
  row("longest single library call at 100k objects", "ms", counter("LongestCall/100000", "max_ms"),
      0, "<= 5 ms");
  row("  its 99.9th percentile (bucket bound)", "ms", counter("LongestCall/100000", "p999_ms"), 0,
      "");
  // This line does not go through row, which would print a count of 0 as "not run", although 0
  // compactions is a real result here.
  if (Find("LongestCall/100000") != nullptr)
    std::snprintf(line, sizeof line, "%-58s %14.0f %14s %9s %9s\n",
                  "  compactions seen during that run",
                  counter("LongestCall/100000", "compactions"), "", "", ">= 1");
  else
    std::snprintf(line, sizeof line, "%-58s %14s\n", "  compactions seen during that run",
                  "not run");
  out << line;
  // One iteration is the whole restart, so dividing its microseconds by 1e6 gives the seconds it
  // took.
  row("restart removing 10,000 stale managed systems", "s", us("RemoveStale/10000") / 1e6, 0, "");
  row("restart removing 100,000 stale managed systems", "s", us("RemoveStale/100000") / 1e6, 0,
      "<= 3 s");
  row("initial sweep, 100k hosts", "s", us("InitialSweep/100000") / 1e6, 0, "<= 0.3 s");
  row("resident memory of 100,000 host objects", "MB", counter("Memory/100000", "MB"), 0,
      "<= 60 MB");
  row("  their repository file", "MB", counter("Memory/100000", "file_MB"), 0, "");
  row("wvrepo load of 100,000 objects", "s", us("WvrepoLoad/100000") / 1e6, 0, "<= 1 s");
  row("wvrepo dump of 100,000 objects", "s", us("WvrepoDump/100000") / 1e6, 0, "<= 0.5 s");
}

}  // namespace zep::bench
