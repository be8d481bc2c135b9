// Log records handed to a writer task of their own, so that a log output
// that is slow or not read at all (standard error on a full pipe) never
// stalls the server's event loop. The queue is bounded: when it is full a
// record is dropped and counted, and the count is logged once the output
// catches up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "ports/ports.h"

namespace lumadm::ports {

class QueuedReporter : public Reporter {
 public:
  explicit QueuedReporter(Reporter& out, size_t max_bytes = 1024 * 1024);
  // Waits until every queued record is written.
  ~QueuedReporter() override;
  QueuedReporter(const QueuedReporter&) = delete;
  QueuedReporter& operator=(const QueuedReporter&) = delete;

  void Info(std::string_view message) override;
  void Error(std::string_view message) override;
  // Written at once: the command's own output is only used while starting.
  bool Print(std::string_view text) override;

  // Waits, at most for the limit, until every record queued so far is
  // written; false when the output did not keep up. Lets a start-up phase
  // show its errors before the next step is announced.
  bool Flush(std::chrono::milliseconds limit);

 private:
  struct Record {
    bool error;
    std::string text;
    size_t counted = 0;  // bytes held against the bound (none for a notice)
  };
  void push(bool error, std::string_view message);
  void write();

  Reporter& out_;
  size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Record> queue_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
  bool stopping_ = false;
  bool writing_ = false;  // a record is out of the queue but not yet written
  std::condition_variable drained_;
  std::thread writer_;
};

}  // namespace lumadm::ports
