// DOS directory date and time (local time):
//   date: bits 15-9 year - 1980, 8-5 month, 4-0 day
//   time: bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2
#pragma once

#include <cstdint>
#include <ctime>

namespace sfx::sys {

struct DosDateTime {
  uint16_t date;
  uint16_t time;
};

// Local time of t as DOS date and time, clamped into what DOS can hold
// (1980-01-01 00:00:00 to 2107-12-31 23:59:58); odd seconds round down.
DosDateTime DosDateTimeFromUnix(time_t t);

// The moment a DOS date and time stand for, read as local time. Fields out of
// range are normalised as mktime does (a day 0 is the last day of the month
// before); returns false if the date cannot be turned into a time at all.
bool UnixFromDosDateTime(uint16_t date, uint16_t time, time_t& out);

}  // namespace sfx::sys
