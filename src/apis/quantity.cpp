/*
 * Turns quantity text into a signed decimal mantissa and exponent plus a format, and writes it
 * back in canonical form. Parsing cuts the text into sign, digits and suffix, looks up the suffix
 * as a power of ten or two, then folds everything into one 64-bit integer, refusing values that
 * overflow it. Printing chooses the suffix afresh from the value, with the stored format only as a
 * preference, so different spellings of one value can print alike.
 */
#include "apis/quantity.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace lumadm::apis {
namespace {

constexpr const char* kFormatWrong =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr const char* kSuffixWrong = "unable to parse quantity's suffix";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Pieces {
  bool positive = true;
  std::string num, denom, suffix;
};

// Splits the text the way the API machinery does: sign, integer digits,
// fraction digits, then a suffix of letters with an optional signed exponent.
Result<Pieces> split(std::string_view s) {
  Pieces p;
  size_t pos = 0, end = s.size();
  if (pos < end && (s[0] == '-' || s[0] == '+')) {
    p.positive = s[0] == '+';
    ++pos;
  }
  while (pos < end && s[pos] == '0') ++pos;
  size_t start = pos;
  while (pos < end && isDigit(s[pos])) ++pos;
  p.num = std::string(s.substr(start, pos - start));
  if (p.num.empty()) p.num = "0";
  if (pos < end && s[pos] == '.') {
    ++pos;
    start = pos;
    while (pos < end && isDigit(s[pos])) ++pos;
    p.denom = std::string(s.substr(start, pos - start));
  }
  // The scan lets through letters such as "mi" or "K" that form no known suffix; interpret refuses
  // those. Here only leftover characters are an error, such as the second point in "1.2.3".
  size_t suffix_start = pos;
  while (pos < end && std::string_view("eEinumkKMGTP").find(s[pos]) != std::string_view::npos) ++pos;
  if (pos < end && (s[pos] == '-' || s[pos] == '+')) ++pos;
  while (pos < end && isDigit(s[pos])) ++pos;
  if (pos != end) return Fail(kFormatWrong);
  p.suffix = std::string(s.substr(suffix_start));
  return p;
}

struct Suffix {
  int base;  // 10 or 2
  int32_t exponent;
  Quantity::Format format;
};

Result<Suffix> interpret(const std::string& suffix) {
  static const std::pair<const char*, int32_t> kDecimal[] = {
      {"", 0}, {"n", -9}, {"u", -6}, {"m", -3}, {"k", 3}, {"M", 6}, {"G", 9}, {"T", 12}, {"P", 15}, {"E", 18}};
  static const std::pair<const char*, int32_t> kBinary[] = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30},
                                                            {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  for (const auto& [s, e] : kDecimal)
    if (suffix == s) return Suffix{10, e, Quantity::Format::DecimalSI};
  for (const auto& [s, e] : kBinary)
    if (suffix == s) return Suffix{2, e, Quantity::Format::BinarySI};
  // A lone E is a decimal suffix and was matched above, so the exponent form needs at least one
  // more character; a lone e falls through to the error.
  if (suffix.size() > 1 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    std::string digits = suffix.substr(1);
    size_t i = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    if (i == digits.size()) return Fail(kSuffixWrong);
    for (; i < digits.size(); ++i)
      if (!isDigit(digits[i])) return Fail(kSuffixWrong);
    errno = 0;
    long long e = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno != 0 || e > 1000 || e < -1000) return Fail(kSuffixWrong);
    return Suffix{10, static_cast<int32_t>(e), Quantity::Format::DecimalExponent};
  }
  return Fail(kSuffixWrong);
}

bool mulOverflows(int64_t a, int64_t b, int64_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

Result<Quantity> Quantity::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) { return Failf("invalid quantity \"{}\": {}", text, why); };
  if (text.empty()) return fail("quantities must contain at least one digit");
  auto pieces = split(text);
  if (!pieces) return fail(pieces.error().message);
  auto suffix = interpret(pieces->suffix);
  if (!suffix) return fail(suffix.error().message);

  // The digits as one integer; trailing zeros go into the exponent so that
  // large round numbers stay representable.
  std::string digits = pieces->num + pieces->denom;
  // For 1.5G the digits are 15 and the exponent is -1; the suffix later adds 9, making 15 * 10^8.
  int32_t exponent = -static_cast<int32_t>(pieces->denom.size());
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // Finer than a nano-unit rounds up (away from zero) to the next nano-unit.
  int32_t total_exp = exponent + (suffix->base == 10 ? suffix->exponent : 0);
  bool round_up = false;
  if (suffix->base == 10 && total_exp < -9 && digits != "0") {
    // For 0.0000000001 the digits are 1 and total_exp is -10, so drop is 1: no digit is left, the
    // exponent rises to -9, and rounding up gives 1n.
    size_t drop = static_cast<size_t>(-9 - total_exp);
    if (drop >= digits.size()) {
      digits = "0";
    } else {
      digits.resize(digits.size() - drop);
    }
    round_up = true;  // something non-zero was dropped: trailing zeros were already removed
    exponent += static_cast<int32_t>(drop);
  }
  int64_t mantissa = 0;
  for (char c : digits) {
    if (mulOverflows(mantissa, 10, mantissa) || __builtin_add_overflow(mantissa, c - '0', &mantissa))
      return fail("the value is too large");
  }
  if (round_up && __builtin_add_overflow(mantissa, 1, &mantissa)) return fail("the value is too large");

  Quantity q;
  q.format_ = suffix->format;
  // A power of ten just moves the exponent. A power of two has to be multiplied into the mantissa,
  // because the stored exponent is decimal: 1.5Ki becomes 15 * 1024 = 15360 with exponent -1.
  if (suffix->base == 10) {
    q.exponent_ = exponent + suffix->exponent;
  } else {
    // value * 2^e, kept in decimal: exact as long as it fits.
    q.exponent_ = exponent;
    for (int32_t i = 0; i < suffix->exponent; ++i)
      if (mulOverflows(mantissa, 2, mantissa)) return fail("the value is too large");
    if (q.exponent_ < -9) {
      // A binary fraction finer than a nano-unit: round up to nano.
      int64_t div = 1;
      for (int32_t i = q.exponent_; i < -9; ++i) div *= 10;
      bool rest = mantissa % div != 0;
      mantissa = mantissa / div + (rest ? 1 : 0);
      q.exponent_ = -9;
    }
  }
  // The mantissa was built from digits with overflow checks and is not negative, so negating it
  // cannot overflow. Applying the sign last also makes negative values round away from zero.
  q.mantissa_ = pieces->positive ? mantissa : -mantissa;
  if (q.mantissa_ == 0) {
    q.exponent_ = 0;
    q.format_ = Format::DecimalSI;
  }
  return q;
}

std::string Quantity::String() const {
  if (mantissa_ == 0) return "0";
  Format format = format_;
  int64_t whole = 0;  // the value as an integer, for the binary form
  // The binary form is kept only for whole numbers of at least 1024 in size. 1.1Ki is 11264 *
  // 10^-1, which is not whole, so it prints as 1126400m; 0.5Ki is 512 and prints without a suffix.
  if (format == Format::BinarySI) {
    bool exact = true;
    int64_t m = mantissa_;
    int32_t e = exponent_;
    for (; e < 0 && exact; ++e) {
      if (m % 10 != 0) exact = false;
      m /= 10;
    }
    for (; e > 0 && exact; --e)
      if (mulOverflows(m, 10, m)) exact = false;
    if (!exact || (m > -1024 && m < 1024)) {
      format = Format::DecimalSI;
    } else {
      whole = m;
    }
  }
  if (format == Format::BinarySI) {
    static const char* kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    int n = 0;
    // The value is at least 1024 in size here, so it cannot be zero and the loop ends. For 1024Mi
    // it holds 2^30, which divides three times and gives 1Gi.
    while (whole % 1024 == 0 && n < 6) {
      whole /= 1024;
      ++n;
    }
    return fmt::format("{}{}", whole, kBinary[n]);
  }

  int64_t m = mantissa_;
  int32_t e = exponent_;
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  std::string number = std::to_string(m);
  // Suffixes exist only for multiples of three, so zeros are appended until the exponent is one.
  // The remainder takes the sign of e, hence the paired cases: 15 * 10^8 has remainder 2 and
  // becomes 1500 with exponent 6, printed as 1500M.
  switch (e % 3) {
    case 1:
    case -2:
      number += "0";
      e -= 1;
      break;
    case 2:
    case -1:
      number += "00";
      e -= 2;
      break;
    default:
      break;
  }
  if (format == Format::DecimalExponent) return e == 0 ? number : fmt::format("{}e{}", number, e);
  switch (e) {
    case -9: return number + "n";
    case -6: return number + "u";
    case -3: return number + "m";
    case 0: return number;
    case 3: return number + "k";
    case 6: return number + "M";
    case 9: return number + "G";
    case 12: return number + "T";
    case 15: return number + "P";
    case 18: return number + "E";
    // Past the range of the suffixes, exponent notation takes over: 1000E is 10^21 and prints as
    // 1e21.
    default: return fmt::format("{}e{}", number, e);
  }
}

}  // namespace lumadm::apis
