/*
 * Plants small files in a temporary directory that stands for the root of a node and checks what
 * Detect finds there: web servers, their versions and PHP builds. touch creates the files, Detect
 * gets the directory as its root, and installed flattens the server map into one string that a
 * test can compare. The helpers findVersion and dotted are also checked directly, with odd texts
 * that are easier to list than to plant.
 */
#include "tasks/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace tasks {
namespace {

namespace fs = std::filesystem;
using List = std::optional<std::vector<std::string>>;

// Sets the order of the words that installed returns, so the expected strings in the tests must
// follow it.
const std::vector<std::string> kNames = {"nginx", "apache", "nginx-apache", "openlitespeed", "litespeed"};

// Creates each path (relative to root) as a small file.
void touch(const std::string& root, const std::vector<std::string>& paths) {
  // Joined without a separator, so each path has to begin with a slash.
  for (const std::string& p : paths) testutil::WriteFile(root + p, "x");
}

// "name" or "name=version" for every installed server, in kNames order.
std::string installed(const records::Inventory& inv) {
  // Broken rules come back as text in place of the list, so they show up in the failed comparison.
  // Two are checked: each name in kNames has an entry even when the server is absent, and a server
  // that is not installed carries no version.
  std::string out;
  for (const std::string& name : kNames) {
    auto it = inv.Servers.find(name);
    if (it == inv.Servers.end()) return "missing " + name;
    if (!it->second.Installed) {
      if (!it->second.Version.empty()) return name + " has a version but is not installed";
      continue;
    }
    if (!out.empty()) out += " ";
    out += name;
    if (!it->second.Version.empty()) out += "=" + it->second.Version;
  }
  return out;
}

TEST(Detect, EmptyNode) {
  testutil::TempDir root;
  records::Inventory inv = Detect(root.path());
  EXPECT_EQ(inv.Servers.size(), 5u);
  EXPECT_EQ(installed(inv), "");
  // No build found is reported as an absent list, not as an empty one.
  EXPECT_EQ(inv.LSPHP, std::nullopt);
  EXPECT_EQ(inv.PHPFPM, std::nullopt);
  // A missing root is just as empty.
  EXPECT_EQ(installed(Detect(root / "nowhere")), "");
}

TEST(Detect, Servers) {
  const std::string kLshttpd = "/usr/local/lsws/bin/lshttpd";
  const std::string kConf = "/usr/local/lsws/conf/httpd_config.conf";
  const std::string kXML = "/usr/local/lsws/conf/httpd_config.xml";
  const std::string kVersion = "/usr/local/lsws/VERSION";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::map<std::string, std::string> contents;
    std::string want;
  };
  // The rows pin down combinations. nginx-apache needs nginx, httpd and mod_ssl together, and
  // comes on top of the two single servers. The XML config decides for litespeed even beside the
  // plain one, and without lshttpd neither config counts. A VERSION without a dotted number leaves
  // the server installed with no version.
  const std::vector<Case> cases = {
      {"nginx and httpd without mod_ssl", {"/usr/sbin/nginx", "/usr/sbin/httpd"}, {}, "nginx apache"},
      {"nginx, httpd and mod_ssl",
       {"/usr/sbin/nginx", "/usr/sbin/httpd", "/usr/lib64/httpd/modules/mod_ssl.so"},
       {},
       "nginx apache nginx-apache"},
      {"mod_ssl and httpd without nginx", {"/usr/sbin/httpd", "/usr/lib64/httpd/modules/mod_ssl.so"}, {}, "apache"},
      {"both LiteSpeed configs count as Enterprise",
       {kLshttpd, kConf, kXML},
       {{kVersion, "6.3.1 build 4\n"}},
       "litespeed=6.3.1"},
      {"OpenLiteSpeed without VERSION", {kLshttpd, kConf}, {}, "openlitespeed"},
      {"OpenLiteSpeed 1.8", {kLshttpd, kConf}, {{kVersion, "1.8\n"}}, "openlitespeed=1.8"},
      {"VERSION of one number", {kLshttpd, kConf}, {{kVersion, "8\n"}}, "openlitespeed"},
      {"Enterprise config without lshttpd", {kXML, kConf}, {{kVersion, "6.3.1\n"}}, ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir root;
    touch(root.path(), c.files);
    // WriteFile creates these files as well, so a path in contents need not be repeated in files.
    for (const auto& [path, content] : c.contents) testutil::WriteFile(root.path() + path, content);
    EXPECT_EQ(installed(Detect(root.path())), c.want) << c.name;
  }
}

TEST(Detect, LinksAreFollowed) {
  testutil::TempDir root;
  fs::create_directories(root / "usr/sbin");
  // The target does not exist, so this nginx must not be counted, while the httpd link below leads
  // to a real file and is.
  fs::create_symlink(root / "nowhere", root / "usr/sbin/nginx");
  touch(root.path(), {"/opt/httpd"});
  fs::create_symlink(root / "opt/httpd", root / "usr/sbin/httpd");
  EXPECT_EQ(installed(Detect(root.path())), "apache");
}

TEST(Detect, VersionIsTheLeftmostMatch) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"6.3.1 build 4", "6.3.1"},
      {"1.8", "1.8"},
      {"8", ""},
      {"", ""},
      {"v1.2.3.4", "1.2.3"},
      {"1..2 3.4", "3.4"},
      {"1.x 22.33.", "22.33"},
      {"release 10.20.30-1", "10.20.30"},
      {"7.\n", ""},
      {"1.2\n", "1.2"},
  };
  testutil::TempDir root;
  touch(root.path(), {"/usr/local/lsws/bin/lshttpd", "/usr/local/lsws/conf/httpd_config.conf"});
  for (const auto& [text, want] : cases) {
    // The file is truncated on each write, so one root serves for all the texts.
    testutil::WriteFile(root / "usr/local/lsws/VERSION", text);
    EXPECT_EQ(Detect(root.path()).Servers["openlitespeed"].Version, want) << text;
    EXPECT_EQ(findVersion(text), want) << text;
  }
}

TEST(Detect, PHPBuilds) {
  testutil::TempDir root;
  // Planted out of order, 74, 83, 81, to show that the result is sorted. The near misses each lack
  // one thing: the right binary or the second digit.
  touch(root.path(), {
                         "/usr/local/lsws/lsphp74/bin/lsphp", "/usr/local/lsws/lsphp83/bin/lsphp",
                         "/usr/local/lsws/lsphp81/bin/lsphp",
                         "/usr/local/lsws/lsphp80/bin/php",   // no lsphp binary
                         "/usr/local/lsws/lsphp8/bin/lsphp",  // one digit only
                         "/opt/remi/php83/root/usr/sbin/php-fpm", "/opt/remi/php56/root/usr/sbin/php-fpm",
                         "/opt/remi/php74/root/usr/bin/php",  // no php-fpm
                     });
  fs::create_directories(root / "usr/local/lsws/lsphp82");  // empty build directory
  records::Inventory inv = Detect(root.path());
  EXPECT_EQ(inv.LSPHP, (List{{"7.4", "8.1", "8.3"}}));
  EXPECT_EQ(inv.PHPFPM, (List{{"5.6", "8.3"}}));
}

// The root is taken literally even where it looks like a pattern, and a root
// component of the form phpNN counts once more per Remi match, as every
// component of a match is looked at.
TEST(Detect, RootNames) {
  testutil::TempDir tmp;
  // Read as a pattern, this name would want a digit after php12 and so would not match itself; the
  // build would then be missed.
  std::string root = tmp / "php12[0-9]*";
  touch(root, {"/usr/local/lsws/lsphp83/bin/lsphp"});
  EXPECT_EQ(Detect(root).LSPHP, (List{{"8.3"}}));

  root = tmp / "php12";
  touch(root, {"/opt/remi/php83/root/usr/sbin/php-fpm"});
  // The component php12 of the root yields 1.2 and php83 yields 8.3.
  EXPECT_EQ(Detect(root).PHPFPM, (List{{"1.2", "8.3"}}));
  // A trailing slash on the root must not change the result.
  EXPECT_EQ(Detect(root + "/").PHPFPM, (List{{"1.2", "8.3"}}));
}

// A text of any other length comes back unchanged, without a dot.
TEST(Dotted, OnlyTwoCharacters) {
  EXPECT_EQ(dotted("83"), "8.3");
  EXPECT_EQ(dotted("8"), "8");
  EXPECT_EQ(dotted("834"), "834");
  EXPECT_EQ(dotted(""), "");
}

}  // namespace
}  // namespace tasks
