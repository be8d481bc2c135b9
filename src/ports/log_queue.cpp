/*
 * Puts log records on a queue bounded by bytes and writes them out on one thread. push does not
 * wait for the output, as it holds mu_ only to queue or count; write takes records off in order
 * and calls out_ with the lock released. Flush and the destructor wait for the writer to catch up.
 */
#include "ports/log_queue.h"

#include <fmt/format.h>

namespace lumadm::ports {

namespace {
std::string droppedNotice(size_t n) {
  return fmt::format("Dropped {} log record{}: the log output did not keep up\n", n, n == 1 ? "" : "s");
}
}  // namespace

QueuedReporter::QueuedReporter(Reporter& out, size_t max_bytes)
    : out_(out), max_bytes_(max_bytes), writer_([this] { write(); }) {}

QueuedReporter::~QueuedReporter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void QueuedReporter::Info(std::string_view message) { push(false, message); }
void QueuedReporter::Error(std::string_view message) { push(true, message); }
bool QueuedReporter::Print(std::string_view text) { return out_.Print(text); }

bool QueuedReporter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return drained_.wait_for(lock, limit, [this] { return queue_.empty() && dropped_ == 0 && !writing_; });
}

void QueuedReporter::push(bool error, std::string_view message) {
  {
    std::lock_guard lock(mu_);
    // The record being written no longer counts. With a bound of 1000, 76 records of 13 bytes fill
    // 988, and the next would make 1001 and is dropped.
    if (bytes_ + message.size() > max_bytes_) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      // The gap is reported where it happened.
      queue_.push_back({true, droppedNotice(dropped_)});
      dropped_ = 0;
    }
    bytes_ += message.size();
    queue_.push_back({error, std::string(message), message.size()});
  }
  wake_.notify_one();
}

void QueuedReporter::write() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && dropped_ == 0) drained_.notify_all();
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || dropped_ > 0; });
    if (queue_.empty() && dropped_ > 0) {
      queue_.push_back({true, droppedNotice(dropped_)});
      dropped_ = 0;
    }
    // Stops only on an empty queue, after any notice has been queued above, so no accepted record
    // is lost on shutdown.
    if (queue_.empty() && stopping_) return;
    Record r = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= r.counted;
    writing_ = true;
    lock.unlock();
    if (r.error) {
      out_.Error(r.text);
    } else {
      out_.Info(r.text);
    }
    lock.lock();
    writing_ = false;
  }
}

}  // namespace lumadm::ports
