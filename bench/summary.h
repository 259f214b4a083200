// The console report, and after it one table: each measure the repository is held to,
// its raw figure, what it is compared with (a peer measured in the same run, or another
// figure of this run), the ratio and the goal.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>

namespace zep::bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  void PrintSummary(std::ostream& out) const;
  // Runs that reported an error (a benchmark that could not do its work).
  int errors() const { return errors_; }

 private:
  struct Figure {
    double seconds_per_item = 0;  // wall time of one iteration (one event, one lookup, ...)
    double items_per_second = 0;
    std::map<std::string, double> counters;
  };
  const Figure* Find(const std::string& key) const;

  std::map<std::string, Figure> figures_;
  int errors_ = 0;  // by "<name>/<argument>[/threads:<n>]"
};

}  // namespace zep::bench
