// The writer thread of a long table: full buffers of rows go to the file while the
// next ones are filled.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "xbase/table_files.h"

namespace xbase {

// Rows appended one after another are gathered in buffers of this size and written whole.
constexpr std::size_t kPendingLimit = 1024 * 1024;
static_assert(kPendingLimit > 0xFFFF, "a whole row always fits the gathered writes");
// Buffers a table may have: the one being filled and those queued for its writer. With
// four, rows waited for the writer a dozen times a run on a busy machine; with eight,
// hardly ever.
constexpr std::size_t kWriteBuffers = 8;

using Buffer = std::unique_ptr<std::uint8_t[]>;

/// A gathered buffer of blanks: what a new row is before its fields are filled in.
Buffer blank_buffer();

/// Writes a table's full buffers on a thread of its own, so that copying them into the
/// file overlaps the filling of the next ones: for a long detail table that copy is a
/// third of the run. The table's own thread reports what failed (the error is kept
/// until it asks), so that messages come in the order the table's work made them.
class BufferWriter {
 public:
  /// Borrows `files`; writes to `fd`, which the table keeps open until it is gone.
  BufferWriter(TableFiles& files, int fd) : files_(files), fd_(fd), thread_([this] { run(); }) {}
  ~BufferWriter();
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;

  /// Queues the first `size` bytes of `full` to be written at `pos` and returns a blank
  /// buffer to fill, waiting while every buffer is queued. `error`: the errno of a write
  /// that failed since the last call, or 0.
  Buffer exchange(Buffer full, std::size_t size, off_t pos, int& error);

  /// Waits until every queued buffer is written; the errno of a write that failed
  /// since the last call, or 0.
  int wait_idle();

 private:
  struct Job {
    Buffer data;
    std::size_t size;
    off_t pos;
  };

  void run();

  TableFiles& files_;
  const int fd_;
  std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or the writer is to stop
  std::condition_variable done_;  // a job was written
  std::deque<Job> queue_;
  std::vector<Buffer> free_;
  std::size_t made_ = 1;  // buffers in use: the table holds the first
  bool busy_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace xbase
