// Captures console output in tests: both sinks go to strings, plain (no
// colour) unless asked otherwise, and come back when the capture ends.
#pragma once

#include <sstream>
#include <string>

#include "console/output.h"

namespace lumadm::console {

class ScopedCapture {
 public:
  explicit ScopedCapture(bool styled = false, int width = 80) {
    SetSink(Target::Stdout, Sink{&out_, styled, width});
    SetSink(Target::Stderr, Sink{&err_, styled, width});
  }
  ~ScopedCapture() { ResetSinks(); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }
  void Clear() {
    out_.str("");
    err_.str("");
  }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
};

}  // namespace lumadm::console
