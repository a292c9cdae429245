// How a summary is counted fast on a million records: whole days come from the per-day
// counts kept beside the records (daily_counts), and only the partial days at the edges
// of a --since/--until range are counted from the records themselves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records_store.h"

namespace kov::records {

struct SummaryPart {
    bool wholeDays = false;  // true: daily_counts over [from, to) in days; else records in ms
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// The parts that together cover the filter's time range exactly once.
std::vector<SummaryPart> PlanSummary(const RecordFilter& filter);

// Collects grouped counts (day, station, result, count) into a RecordsSummary.
class SummaryBuilder {
  public:
    void Add(std::int64_t day, const std::string& station, int resultCode, std::int64_t count);
    RecordsSummary Take();

  private:
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> days_;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> stations_;
};

}  // namespace kov::records
