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
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  if (sign == "+") t -= offset;
  if (sign == "-") t += offset;
  return Rfc3339Time{t, fraction};
}

}  // namespace lumadm
