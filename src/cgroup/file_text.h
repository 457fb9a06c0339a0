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

  // For files the kernel renders as one record (every cgroup counter and
  // limit file, procfs status, stat and cgroup): a first read that returns
  // less than the buffer holds the whole file, and the read that would
  // return 0 at its end is spared; a full buffer reads on. Not for files
  // rendered record by record (cgroup.procs), whose reads stop short
  // wherever the kernel's page of records ends.
  bool ReadRecordAt(int dirfd, const char* name, int extraFlags = 0);

 private:
  bool read(int fd, bool oneRecord);

  static constexpr size_t kStack = 4096;
  char stack_[kStack];
  std::string heap_;
  std::string_view view_;
};

// Whether ReadRecordAt takes a short first read for the whole file (the
// default). Off only in a benchmark's peer that measures the reads as they
// were, to the read that returns 0.
void SetOneReadPerRecord(bool on);

}  // namespace cgroup
