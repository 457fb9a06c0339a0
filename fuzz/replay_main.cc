// A stand-in for libFuzzer's main when the targets are built without it
// (g++, or any build without LVE_FUZZ): runs every file named on the command
// line, or found in a named directory, through the target once. Options
// beginning with "-" are libFuzzer's and are ignored, so the same command
// line serves both builds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so reads past its end are caught.
  auto* buf = new uint8_t[data.size()];
  std::copy(data.begin(), data.end(), buf);
  LLVMFuzzerTestOneInput(buf, data.size());
  delete[] buf;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.starts_with("-")) continue;
    std::error_code ec;
    if (std::filesystem::is_directory(a, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.emplace_back(a);
    }
  }
  std::sort(files.begin(), files.end());
  size_t ran = 0;
  for (const auto& f : files) ran += runFile(f);
  std::printf("%s: replayed %zu inputs\n", argv[0], ran);
  return ran == files.size() ? 0 : 1;
}
