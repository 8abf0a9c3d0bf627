#include "benchmark/tracked_files.h"

namespace mimetra {

bool TrackedFiles::create_unique(std::string& name, int& handle) {
  if (!inner_.create_unique(name, handle)) return false;
  created_.insert(name);
  open_.insert(handle);
  return true;
}

bool TrackedFiles::open_rw(const std::string& name, int& handle) {
  if (!inner_.open_rw(name, handle)) return false;
  open_.insert(handle);
  return true;
}

void TrackedFiles::close(int handle) {
  open_.erase(handle);
  inner_.close(handle);
}

bool TrackedFiles::remove(const std::string& name) {
  if (!inner_.remove(name)) return false;
  created_.erase(name);
  return true;
}

std::size_t TrackedFiles::remove_leftovers() {
  inner_.find_close();
  for (int handle : open_) inner_.close(handle);
  open_.clear();
  std::size_t removed = 0;
  for (const std::string& name : created_)
    if (inner_.remove(name)) ++removed;
  created_.clear();
  return removed;
}

}  // namespace mimetra
