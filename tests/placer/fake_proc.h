// A procfs stand-in for the placer: <root>/<pid>/status and cgroup, the
// status being a real captured file with its "Uid:" line replaced.
// Header-only so that the placer benchmark builds the same tree.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace fakeproc {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Put(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("write " + path);
}

// The status text with its Uid line replaced by `uidLine` (whole line,
// without the line feed).
inline std::string StatusWith(const std::string& tmpl, const std::string& uidLine) {
  size_t at = tmpl.find("\nUid:");
  if (at == std::string::npos) throw std::runtime_error("template has no Uid line");
  size_t end = tmpl.find('\n', at + 1);
  return tmpl.substr(0, at + 1) + uidLine + tmpl.substr(end);
}

// The saved and file system uids are the effective one unless given.
inline std::string UidLine(int64_t real, int64_t effective, int64_t saved = -1) {
  if (saved < 0) saved = effective;
  return "Uid:\t" + std::to_string(real) + "\t" + std::to_string(effective) + "\t" + std::to_string(saved) + "\t" +
         std::to_string(effective);
}

// Unified-only hosts show a single "0::" line.
inline std::string Cgroup(const std::string& path) { return "0::" + path + "\n"; }

class Tree {
 public:
  Tree(std::string root, std::string statusTemplate) : root_(std::move(root)), tmpl_(std::move(statusTemplate)) {}
  const std::string& root() const { return root_; }

  // Empty texts leave that file out.
  void AddRaw(int64_t pid, const std::string& status, const std::string& cgroup) const {
    std::string dir = root_ + "/" + std::to_string(pid);
    ::mkdir(dir.c_str(), 0755);
    if (!status.empty()) Put(dir + "/status", status);
    if (!cgroup.empty()) Put(dir + "/cgroup", cgroup);
  }
  // The pid's directory is owned by the effective uid, as the kernel's is.
  void Add(int64_t pid, int64_t real, int64_t effective, const std::string& cgroupPath) const {
    AddRaw(pid, StatusWith(tmpl_, UidLine(real, effective)), Cgroup(cgroupPath));
    Own(pid, effective);
  }
  // Owns the pid's directory; false where this user may not (not root).
  bool Own(int64_t pid, int64_t uid) const {
    std::string dir = root_ + "/" + std::to_string(pid);
    return ::chown(dir.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0;
  }
  const std::string& tmpl() const { return tmpl_; }

 private:
  std::string root_;
  std::string tmpl_;
};

}  // namespace fakeproc
