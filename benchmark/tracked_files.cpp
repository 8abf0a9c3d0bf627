/*
 * Forwards file operations to the wrapped FileOps while recording created names and open handles,
 * which remove_leftovers, also run by the destructor, uses to clean up.
 */
#include "benchmark/tracked_files.h"

namespace mimetra {

int TrackedFiles::create_unique(std::string& name) {
  int handle = inner_.create_unique(name);
  if (handle >= 0) {
    created_.insert(name);
    open_.insert(handle);
  }
  return handle;
}

int TrackedFiles::open_rw(const std::string& name) {
  int handle = inner_.open_rw(name);
  // Not added to created_: a file merely opened here is closed at the end but not deleted.
  if (handle >= 0) open_.insert(handle);
  return handle;
}

void TrackedFiles::close(int handle) {
  open_.erase(handle);
  inner_.close(handle);
}

int TrackedFiles::remove(const std::string& name) {
  int result = inner_.remove(name);
  // A failed removal keeps the name, so remove_leftovers tries again.
  if (result == 0) created_.erase(name);
  return result;
}

std::size_t TrackedFiles::remove_leftovers() {
  // Search and handles are closed before deleting, as some systems refuse to delete an open file.
  // The cleared sets make a second call harmless.
  inner_.find_close();
  for (int handle : open_) inner_.close(handle);
  open_.clear();
  std::size_t removed = 0;
  for (const std::string& name : created_)
    if (inner_.remove(name) == 0) ++removed;
  created_.clear();
  return removed;
}

}  // namespace mimetra
