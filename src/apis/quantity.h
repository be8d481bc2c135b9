// Kubernetes resource quantities ("8G", "512Mi", "100m", "1e3"): parsed the
// way the API machinery parses them and written back in its canonical form,
// so a value reads the same in our objects as in what the server returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lumadm::apis {

class Quantity {
 public:
  enum class Format { DecimalSI, BinarySI, DecimalExponent };

  // The error quotes the text; an empty text is an error too.
  static Result<Quantity> Parse(std::string_view text);

  // Canonical form: "8G" stays "8G", "1000" becomes "1k", "1024Mi" becomes
  // "1Gi", "1000003" stays "1000003", "1.5G" becomes "1500M".
  std::string String() const;

  // Value = mantissa * 10^exponent, kept exact; smaller than a nano-unit is
  // rounded up to one, as the API machinery does.
  int64_t Mantissa() const { return mantissa_; }
  int32_t Exponent() const { return exponent_; }
  Format format() const { return format_; }

  bool operator==(const Quantity& o) const { return String() == o.String(); }

 private:
  int64_t mantissa_ = 0;
  int32_t exponent_ = 0;
  Format format_ = Format::DecimalSI;
};

}  // namespace lumadm::apis
