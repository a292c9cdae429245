/*
 * Splits a summary's time range into parts the store counts separately, then merges their rows
 * into one summary. PlanSummary puts the range's whole days in one daily_counts part and the
 * partial days at each bounded edge in ms parts over records. SummaryBuilder adds every row into
 * per-day and per-station (total, success) pairs until Take returns them and empties it.
 */
#include "summary_plan.h"

#include <limits>

namespace kov::records {

std::vector<SummaryPart> PlanSummary(const RecordFilter& filter) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t lo = filter.sinceMs.value_or(kMin);
    const std::int64_t hi = filter.untilMs.value_or(kMax);
    // An empty or inverted range has no parts.
    if (lo >= hi) {
        return {};
    }
    // Whole days lie between the first midnight at or after lo and the last at or before
    // hi; an open end takes every day on that side.
    const std::int64_t firstDay = filter.sinceMs ? DayOf(lo - 1) + 1 : kMin;
    const std::int64_t endDay = filter.untilMs ? DayOf(hi) : kMax;
    // No whole day fits, for example a range inside one day, so a single records part covers the
    // whole range.
    if (firstDay >= endDay) {
        return {{false, lo, hi}};
    }
    std::vector<SummaryPart> parts;
    // An edge part exists only on a bounded side, and only when that bound is not itself a
    // midnight.
    if (filter.sinceMs && lo < firstDay * kMsPerDay) {
        parts.push_back({false, lo, firstDay * kMsPerDay});
    }
    parts.push_back({true, firstDay, endDay});
    if (filter.untilMs && endDay * kMsPerDay < hi) {
        parts.push_back({false, endDay * kMsPerDay, hi});
    }
    return parts;
}

void SummaryBuilder::Add(std::int64_t day, const std::string& station, int resultCode,
                         std::int64_t count) {
    // Only RESULT_SUCCESS rows add to the second member of each pair; the first member counts
    // every row.
    const std::int64_t success = resultCode == RESULT_SUCCESS ? count : 0;
    auto& d = days_[day];
    d.first += count;
    d.second += success;
    auto& s = stations_[station];
    s.first += count;
    s.second += success;
}

RecordsSummary SummaryBuilder::Take() {
    RecordsSummary summary;
    // std::map yields days in ascending order and stations in string order; total and success are
    // summed from the day entries only.
    for (const auto& [day, counts] : days_) {
        summary.perDay.push_back({FormatDay(day), counts.first, counts.second});
        summary.total += counts.first;
        summary.success += counts.second;
    }
    for (const auto& [station, counts] : stations_) {
        summary.perStation.push_back({station, counts.first, counts.second});
    }
    // Cleared so that the builder starts empty if it is used again.
    days_.clear();
    stations_.clear();
    return summary;
}

}  // namespace kov::records
