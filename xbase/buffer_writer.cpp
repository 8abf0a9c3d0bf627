/*
 * Passes filled buffers to one writer thread through a queue and takes them back blanked from a
 * free list. One mutex guards both and is released during the file write. The first error is held
 * until exchange or wait_idle collects it and resets it to 0.
 */
#include "xbase/buffer_writer.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace xbase {

Buffer blank_buffer() {
  Buffer b = std::make_unique_for_overwrite<std::uint8_t[]>(kPendingLimit);
  std::memset(b.get(), 0x20, kPendingLimit);
  return b;
}

BufferWriter::~BufferWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();  // the queue is written to its end first
}

Buffer BufferWriter::exchange(Buffer full, std::size_t size, off_t pos, int& error) {
  std::unique_lock lock(mutex_);
  queue_.push_back(Job{std::move(full), size, pos});
  work_.notify_one();
  // made_ starts at 1 for the table's own buffer, so a limit of 8 allows seven allocations here;
  // after that the caller waits for a written buffer.
  if (free_.empty() && made_ < kWriteBuffers) {
    ++made_;
    error = std::exchange(error_, 0);
    lock.unlock();
    return blank_buffer();
  }
  done_.wait(lock, [this] { return !free_.empty(); });
  Buffer b = std::move(free_.back());
  free_.pop_back();
  error = std::exchange(error_, 0);
  return b;
}

int BufferWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return queue_.empty() && !busy_; });
  return std::exchange(error_, 0);
}

void BufferWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    // Every buffer is written, also after a failure, as the table's own writes are.
    const auto at = static_cast<std::uint64_t>(job.pos);
    const int error = files_.write_at(fd_, at, job.data.get(), job.size) ? 0 : errno;
    // Blanks only the bytes written, relying on the caller to leave those past size untouched.
    std::memset(job.data.get(), 0x20, job.size);
    lock.lock();
    if (error_ == 0) error_ = error;
    free_.push_back(std::move(job.data));
    busy_ = false;
    done_.notify_all();
  }
}

}  // namespace xbase
