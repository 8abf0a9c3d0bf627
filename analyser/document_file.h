// A file that holds one whole document or nothing: written under a temporary name beside
// its own and put in its place only when complete, so a run that fails or is stopped
// (by a signal too) never leaves half a document, and nothing is ever appended to an
// earlier one. Only a plain file (or a name not yet taken) is replaced so; a device, a
// FIFO or a link is written into, as every other output of the run would be. Its
// temporary file is kept for the signal policy (ending_signals.h) to remove.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "platform/output_files.h"

namespace tallyro {

class DocumentFile {
 public:
  DocumentFile() = default;
  ~DocumentFile();
  DocumentFile(const DocumentFile&) = delete;
  DocumentFile& operator=(const DocumentFile&) = delete;

  /// Starts the document `name`. Refused (false, with `reason`) when the name leads to
  /// one of `not_these` (the log, another output), to a file the suite's output rules do
  /// not let it write, to a disk, or when no file can be made beside it.
  bool open(const std::string& name, std::span<const platform::FileId> not_these, std::string& reason);
  std::FILE* stream() const { return stream_; }
  const std::string& name() const { return name_; }

  /// Completes the document and puts it in place of any file of its name. On a failed
  /// write, close or rename says so on `messages`, leaves the old file, returns false.
  /// A document written into its name directly is only completed.
  bool commit(std::FILE* messages);

 private:
  void discard();
  void forget();  // no longer removed by a signal
  bool open_in_place(std::span<const platform::FileId> not_these, std::string& reason);
  bool make_temporary(std::string& reason);
  std::string name_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
  int slot_ = -1;  // where a signal that ends the run finds the temporary name
};

}  // namespace tallyro
