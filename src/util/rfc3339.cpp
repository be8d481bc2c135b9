#include "util/rfc3339.h"

#include <ctime>

#include <re2/re2.h>

namespace lumadm {

std::optional<Rfc3339Time> ParseRfc3339(const std::string& text) {
  static const RE2 re(R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Groups that may not take part are read as text: RE2 fails an int
  // conversion of an empty group.
  std::string fraction, z, sign, oh_text, om_text;
  if (!RE2::FullMatch(text, re, &y, &mo, &d, &h, &mi, &s, &fraction, &z, &sign, &oh_text, &om_text))
    return std::nullopt;
  int oh = sign.empty() ? 0 : std::stoi(oh_text), om = sign.empty() ? 0 : std::stoi(om_text);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || oh > 23 || om > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  time_t secs = timegm(&tm);
  if (sign == "+") secs -= oh * 3600L + om * 60L;
  if (sign == "-") secs += oh * 3600L + om * 60L;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262): a time
  // beyond that, such as a credential "valid until 9999", is held at the end.
  using std::chrono::system_clock;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  system_clock::time_point t = secs > limit    ? system_clock::time_point::max()
                               : secs < -limit ? system_clock::time_point::min()
                                               : system_clock::from_time_t(secs);
  return Rfc3339Time{t, fraction};
}

}  // namespace lumadm
