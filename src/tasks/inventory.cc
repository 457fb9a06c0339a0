#include "tasks/inventory.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/files.h"

namespace tasks {

namespace {

constexpr const char* kVersionFile = "/usr/local/lsws/VERSION";
constexpr const char* kLshttpd = "/usr/local/lsws/bin/lshttpd";
constexpr const char* kOLSConfig = "/usr/local/lsws/conf/httpd_config.conf";
constexpr const char* kEntConfig = "/usr/local/lsws/conf/httpd_config.xml";
constexpr const char* kLSPHPPattern = "/usr/local/lsws/lsphp[0-9][0-9]/bin/lsphp";
constexpr const char* kPHPFPMPattern = "/opt/remi/php[0-9][0-9]/root/usr/sbin/php-fpm";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// End of the run of digits starting at i (i itself when there is none).
size_t digitsEnd(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) i++;
  return i;
}

// A "." followed by at least one digit at i: the end of those digits, else 0.
size_t dotDigitsEnd(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || s[i] != '.' || !isDigit(s[i + 1])) return 0;
  return digitsEnd(s, i + 1);
}

// A status query that follows links; any failure counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The root goes into a glob pattern as literal text.
std::string globEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Expands root + pattern; failures and no matches give an empty list.
std::vector<std::string> expand(const std::string& root, std::string_view pattern) {
  std::string full = base::JoinPath(globEscape(root), pattern);
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(full.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// lsphp builds: .../lsphpNN/bin/lsphp gives N.N.
std::vector<std::string> lsphpVersions(const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& m : expand(root, kLSPHPPattern)) {
    auto parts = components(m);
    if (parts.size() < 3) continue;
    std::string_view dir = parts[parts.size() - 3];
    out.push_back(dotted(dir.substr(std::min<size_t>(5, dir.size()))));
  }
  return out;
}

// Remi builds: every component "phpNN" of a match gives N.N.
std::vector<std::string> phpfpmVersions(const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& m : expand(root, kPHPFPMPattern)) {
    for (std::string_view c : components(m)) {
      if (c.size() == 5 && c.starts_with("php")) out.push_back(dotted(c.substr(3)));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> sortedOrAbsent(std::vector<std::string> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

std::string dotted(std::string_view s) {
  if (s.size() != 2) return std::string(s);
  return std::string{s[0], '.', s[1]};
}

std::string findVersion(std::string_view text) {
  // A match can only start where a run of digits starts: starting inside a
  // run leaves the same tail, so it fails wherever the run's start fails.
  for (size_t i = 0; i < text.size();) {
    if (!isDigit(text[i])) {
      i++;
      continue;
    }
    size_t major = digitsEnd(text, i);
    size_t minor = dotDigitsEnd(text, major);
    if (minor != 0) {
      size_t patch = dotDigitsEnd(text, minor);
      return std::string(text.substr(i, (patch != 0 ? patch : minor) - i));
    }
    i = major;
  }
  return "";
}

records::Inventory Detect(const std::string& root) {
  auto at = [&](std::string_view p) { return base::JoinPath(root, p); };
  records::Inventory inv;
  bool nginx = exists(at("/usr/sbin/nginx"));
  bool httpd = exists(at("/usr/sbin/httpd"));
  inv.Servers["nginx"] = {nginx, ""};
  inv.Servers["apache"] = {httpd, ""};
  inv.Servers["nginx-apache"] = {nginx && httpd && exists(at("/usr/lib64/httpd/modules/mod_ssl.so")), ""};

  std::string version;
  if (auto text = base::ReadFile(at(kVersionFile))) version = findVersion(*text);
  // Both products live in the same directory; the main configuration file
  // tells them apart, and a tree holding both counts as Enterprise.
  bool lshttpd = exists(at(kLshttpd));
  bool ols = lshttpd && exists(at(kOLSConfig)) && !exists(at(kEntConfig));
  bool ent = lshttpd && exists(at(kEntConfig));
  inv.Servers["openlitespeed"] = {ols, ols ? version : ""};
  inv.Servers["litespeed"] = {ent, ent ? version : ""};

  inv.LSPHP = sortedOrAbsent(lsphpVersions(root));
  inv.PHPFPM = sortedOrAbsent(phpfpmVersions(root));
  return inv;
}

}  // namespace tasks
