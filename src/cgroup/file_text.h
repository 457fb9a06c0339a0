// Whole-file reads of small kernel files relative to a directory descriptor.
// cgroup and procfs files are read hundreds of times per sample, so the text
// lands in a stack buffer and only spills to the heap when it outgrows it.
#pragma once

#include <string>
#include <string_view>

namespace cgroup {

class FileText {
 public:
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  // The text of the last successful read; valid until the next read.
  std::string_view view() const { return view_; }

  // Reads the whole of `name` (opened relative to dirfd with O_RDONLY |
  // O_CLOEXEC | extraFlags) until end of file. False when it cannot be opened
  // or a read fails; the text is then empty.
  bool ReadAt(int dirfd, const char* name, int extraFlags = 0);
  // The same from a descriptor already open (the caller keeps and closes it).
  bool Read(int fd);

 private:
  static constexpr size_t kStack = 4096;
  char stack_[kStack];
  std::string heap_;
  std::string_view view_;
};

}  // namespace cgroup
