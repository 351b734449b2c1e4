#include "sys/dos_time.h"

namespace sfx::sys {

namespace {

// 1980-01-01 00:00:00 and 2107-12-31 23:59:58, the ends of what DOS holds.
constexpr DosDateTime Earliest{(0u << 9) | (1u << 5) | 1u, 0};
constexpr DosDateTime Latest{(127u << 9) | (12u << 5) | 31u, (23u << 11) | (59u << 5) | 29u};

}  // namespace

DosDateTime DosDateTimeFromUnix(time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return t < 0 ? Earliest : Latest;
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 1980) return Earliest;
  if (year > 2107) return Latest;
  // A leap second (tm_sec 60) is shown as the last even second of its minute.
  const unsigned seconds = tm.tm_sec > 59 ? 59u : static_cast<unsigned>(tm.tm_sec);
  DosDateTime out;
  out.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  out.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (seconds / 2));
  return out;
}

bool UnixFromDosDateTime(uint16_t date, uint16_t time, time_t& out) {
  struct tm tm {};
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;
  // Every DOS date, however its fields are normalised, lies after 1979-11-29,
  // so (time_t)-1 is never a true result here: it means mktime failed.
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  out = t;
  return true;
}

}  // namespace sfx::sys
