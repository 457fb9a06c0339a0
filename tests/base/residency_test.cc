#include "base/residency.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/files.h"
#include "testutil.h"

namespace base {
namespace {

// Captured from the daemon: its five mappings (headers, code, read-only
// data, relocated data, written data), the heap and libc's code.
TEST(CleanMappingsOf, OnlyTheFilesMappingsWithoutPrivateCopies) {
  std::string smaps = testutil::ReadFileOrDie(testutil::Fixture("base/smaps"));
  dev_t dev = makedev(0xfe, 0x00);
  EXPECT_EQ(CleanMappingsOf(smaps, dev, 5382514),
            (std::vector<AddressRange>{{0x55b9509aa000, 0x55b9509b0000},
                                       {0x55b9509b0000, 0x55b950d7b000},
                                       {0x55b950d7b000, 0x55b950ec7000}}));
  EXPECT_EQ(CleanMappingsOf(smaps, dev, 332835), (std::vector<AddressRange>{{0x7f6a6163b000, 0x7f6a61791000}}));
  EXPECT_TRUE(CleanMappingsOf(smaps, makedev(0xfe, 0x01), 5382514).empty());
  EXPECT_TRUE(CleanMappingsOf(smaps, makedev(0, 0), 0).empty());  // the heap is no file's
  EXPECT_TRUE(CleanMappingsOf("", dev, 5382514).empty());
  // Writable data not written yet holds no private copy, and is still left.
  EXPECT_TRUE(CleanMappingsOf("55b950f28000-55b950f2f000 rw-p 0057d000 fe:00 5382514 /x/varnholt-lve\n"
                              "Anonymous:             0 kB\n",
                              dev, 5382514)
                  .empty());
}

// Resident kB of this test program's clean file mappings.
long ProgramResidentKB() {
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0) return -1;
  auto smaps = ReadFile("/proc/self/smaps");
  if (!smaps) return -1;
  auto ranges = CleanMappingsOf(*smaps, st.st_dev, st.st_ino);
  long kb = 0;
  bool in = false;
  for (std::string_view text = *smaps; !text.empty();) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.find('-') < line.find(' ')) {
      uintptr_t start = std::stoull(std::string(line.substr(0, line.find('-'))), nullptr, 16);
      in = std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& r) { return r.start == start; });
    } else if (in && line.starts_with("Rss:")) {
      kb += std::stol(std::string(line.substr(4)));
    }
  }
  return kb;
}

TEST(ReleaseProgramPages, ShrinksTheProgramsResidentPages) {
  long before = ProgramResidentKB();
  ASSERT_GT(before, 0);
  Status st = ReleaseProgramPages();
  if (!st && st.error().message() == "madvise: invalid argument") GTEST_SKIP() << "kernel without MADV_PAGEOUT";
  ASSERT_TRUE(st) << st.error().message();
  long after = ProgramResidentKB();
  // What runs comes back (this test's own code); most does not.
  EXPECT_LT(after, before / 2) << "before " << before << " kB, after " << after << " kB";
}

TEST(ReleaseProgramPages, ErrorsNameTheFile) {
  testutil::TempDir dir;
  Status st = ReleaseProgramPages(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir.path() + "/exe: no such file or directory");
}

}  // namespace
}  // namespace base
