/*
 * Provides the time and identity helpers for records: random version 4 uuids, the UTC day of a
 * millisecond time, and conversion between milliseconds and date text. Formatting goes from
 * milliseconds through DayOf to CivilFromDays, and parsing goes from text fields through
 * DaysFromCivil. Both count days from 1970-01-01 with floor division, so times before 1970 work.
 */
#include "record.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace kov::records {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's
// algorithms, as std::chrono::sys_days does, without the locale-bound parsing).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Starts the year in March, so a leap day falls at the end of the year. For example,
    // 2024-02-29 becomes day 365 of year 2023. Tracing 1970-01-01: y=1969, era=4, yoe=369,
    // doy=306, doe=135080, which gives 584388+135080-719468=0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day -1 traces to doe=135079, yoe=369, doy=305, mp=9, which is
// 1969-12-31.
void CivilFromDays(std::int64_t z, int* year, unsigned* month, unsigned* day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (*month <= 2));
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(int y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12 to index kDays; ParseUtc checks the month before calling.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at text[*pos].
bool Digits(const std::string& text, std::size_t* pos, int count, int* value) {
    *value = 0;
    // On failure, *pos is left at the offending character; every caller then gives up.
    for (int i = 0; i < count; ++i, ++*pos) {
        if (*pos >= text.size() || text[*pos] < '0' || text[*pos] > '9') {
            return false;
        }
        *value = *value * 10 + (text[*pos] - '0');
    }
    return true;
}

bool Expect(const std::string& text, std::size_t* pos, char c) {
    // Consumes c only when it is present, so it can also test for optional separators.
    if (*pos < text.size() && text[*pos] == c) {
        ++*pos;
        return true;
    }
    return false;
}

}  // namespace

std::string NewRecordUuid() {
    // std::random_device reads the system's random source on glibc.
    std::random_device source;
    unsigned char bytes[16];
    for (std::size_t i = 0; i < sizeof bytes; i += 4) {
        // Each call gives an unsigned int, which is split into 4 bytes, low byte first.
        const unsigned int word = source();
        for (std::size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 36 characters plus the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::int64_t NowUtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t DayOf(std::int64_t timeMs) {
    // Rounds toward negative infinity: -1 ms gives day -1 rather than 0, which keeps the
    // millisecond of the day non-negative in FormatUtc.
    return timeMs >= 0 ? timeMs / kMsPerDay : -((-timeMs + kMsPerDay - 1) / kMsPerDay);
}

std::string FormatDay(std::int64_t day) {
    int year = 0;
    unsigned month = 0, dayOfMonth = 0;
    CivilFromDays(day, &year, &month, &dayOfMonth);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, month, dayOfMonth);
    return text;
}

std::string FormatUtc(std::int64_t timeMs) {
    const std::int64_t day = DayOf(timeMs);
    // Always 0 to 86,399,999. For example, -1 ms gives day -1 and 86,399,999 here, so the result
    // is "1969-12-31T23:59:59.999Z".
    const std::int64_t msOfDay = timeMs - day * kMsPerDay;
    char text[64];
    std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.%03dZ", FormatDay(day).c_str(),
                  static_cast<int>(msOfDay / 3'600'000), static_cast<int>(msOfDay / 60'000 % 60),
                  static_cast<int>(msOfDay / 1000 % 60), static_cast<int>(msOfDay % 1000));
    return text;
}

std::optional<std::int64_t> ParseUtc(const std::string& text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!Digits(text, &pos, 4, &year) || !Expect(text, &pos, '-') ||
        !Digits(text, &pos, 2, &month) || !Expect(text, &pos, '-') ||
        !Digits(text, &pos, 2, &day)) {
        return std::nullopt;
    }
    // Without "T" or a space the time is midnight. Seconds are optional, and milliseconds, when
    // given, need exactly three digits.
    if (Expect(text, &pos, 'T') || Expect(text, &pos, ' ')) {
        if (!Digits(text, &pos, 2, &hour) || !Expect(text, &pos, ':') ||
            !Digits(text, &pos, 2, &minute)) {
            return std::nullopt;
        }
        if (Expect(text, &pos, ':')) {
            if (!Digits(text, &pos, 2, &second)) {
                return std::nullopt;
            }
            if (Expect(text, &pos, '.') && !Digits(text, &pos, 3, &millis)) {
                return std::nullopt;
            }
        }
    }
    // A trailing Z is optional. pos must then reach the end, so any other suffix fails.
    Expect(text, &pos, 'Z');
    // The month is checked before DaysInMonth is called, so short-circuit evaluation keeps its
    // index in range. Years are four unsigned digits, 0000 to 9999.
    if (pos != text.size() || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // For example, "1970-01-02T00:00" gives 86,400,000.
    return days * kMsPerDay + hour * 3'600'000LL + minute * 60'000LL + second * 1000LL + millis;
}

}  // namespace kov::records
