/*
 * Checks how the agent's JSON config is loaded: defaults, key matching, validation and the exact
 * error texts. Most tests write a small document into a temporary directory, load it through one
 * helper and compare either the resulting fields or the whole message. Messages contain the file's
 * path, so expected texts are built from the same path. Keys that are not recognised do not fail a
 * load; they are collected in the config with a suggested spelling, and tests look at that list
 * too.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Exactly one side is filled: a config with an empty error, or a null config with the message.
// Tests therefore assert on the error before they touch the config.
struct Loaded {
  std::shared_ptr<config::Config> cfg;
  std::string err;
};

// Overwrites the same agent.json on each call, so table-driven tests can share one directory and
// one expected path.
Loaded LoadText(const testutil::TempDir& dir, const std::string& text) {
  std::string path = dir / "agent.json";
  testutil::WriteFile(path, text);
  auto r = config::Load(path);
  if (!r) return {nullptr, r.error().message()};
  return {*r, ""};
}

// The least that loads: one controller and a token. Leaving out either is an error, as the Errors
// test shows.
const std::string kMinimal = R"({"controllers":["https://c1"],"node_token":"t"})";

TEST(Config, MinimalFileGetsEveryDefault) {
  testutil::TempDir dir;
  auto l = LoadText(dir, kMinimal);
  ASSERT_EQ(l.err, "");
  EXPECT_EQ(l.cfg->LVE.SampleSeconds, 5);
  EXPECT_EQ(l.cfg->LVE.ReportSeconds, 60);
  EXPECT_EQ(l.cfg->LVE.StateDir, "/var/lib/varnholt");
  EXPECT_EQ(l.cfg->LVE.CgroupRoot, "/sys/fs/cgroup");
  EXPECT_EQ(l.cfg->LVE.ProcRoot, "/proc");
  EXPECT_FALSE(l.cfg->LVE.DisablePlacement);
  EXPECT_EQ(l.cfg->IODevice, "");
  EXPECT_EQ(l.cfg->MetricsFile, "");
  EXPECT_EQ(l.cfg->Controllers, std::vector<std::string>{"https://c1"});
}

// Zero, negative and missing periods take the defaults 5 and 60, and the report period is then
// raised to at least the sample period. So 10 with 5 gives 10 and 10, and a sample of 120 lifts
// the default report of 60 to 120. A null section counts as an absent one.
TEST(Config, PeriodDefaults) {
  struct Case {
    std::string lve;
    int64_t sample, report;
  } cases[] = {
      {R"({"sample_seconds":10,"report_seconds":5})", 10, 10},
      {R"({"sample_seconds":120})", 120, 120},
      {R"({"sample_seconds":-3})", 5, 60},
      {R"({"sample_seconds":0,"report_seconds":-1})", 5, 60},
      {R"(null)", 5, 60},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    // The section is pasted in unquoted, which lets a case supply null as well as an object.
    auto l = LoadText(dir, R"({"controllers":["https://x"],"node_token":"t","lve":)" + c.lve + "}");
    ASSERT_EQ(l.err, "") << c.lve;
    EXPECT_EQ(l.cfg->LVE.SampleSeconds, c.sample) << c.lve;
    EXPECT_EQ(l.cfg->LVE.ReportSeconds, c.report) << c.lve;
  }
}

TEST(Config, KeysIgnoreCaseAndUnknownKeysAreIgnored) {
  testutil::TempDir dir;
  // Mixes the case of keys at both levels, adds unknown keys with scalar and array values, and
  // gives a text key the value null; none of these may fail the load.
  auto l = LoadText(dir, R"({"Controllers":["https://a","http://b"],"Node_Token":"tok","comment":"x",
    "LVE":{"STATE_DIR":"/s","Disable_Placement":true,"extra":[1,2]},"io_device":null})");
  ASSERT_EQ(l.err, "");
  EXPECT_EQ(l.cfg->NodeToken, "tok");
  EXPECT_EQ(l.cfg->Controllers.size(), 2u);
  EXPECT_EQ(l.cfg->LVE.StateDir, "/s");
  EXPECT_TRUE(l.cfg->LVE.DisablePlacement);
}

TEST(Config, MetricsFileIsOptionalText) {
  testutil::TempDir dir;
  auto l = LoadText(
      dir, R"({"controllers":["https://x"],"node_token":"t","Metrics_File":"/var/lib/node_exporter/lve.prom"})");
  ASSERT_EQ(l.err, "");
  EXPECT_EQ(l.cfg->MetricsFile, "/var/lib/node_exporter/lve.prom");
  // Null means the same as leaving the key out, whereas a number is a type error that names the
  // field.
  EXPECT_EQ(LoadText(dir, R"({"controllers":["https://x"],"node_token":"t","metrics_file":null})").cfg->MetricsFile,
            "");
  EXPECT_EQ(
      LoadText(dir, R"({"controllers":["https://x"],"node_token":"t","metrics_file":1})").err,
      "parse " + (dir / "agent.json") + ": json: cannot unmarshal number 1 into field metrics_file of type string");
}

// The setting takes a word or a count. Absent, null and "all" give the default value, while 0 is a
// count of zero and stays distinct from "none". The words are matched with their case, so "None"
// is refused even though keys ignore case.
TEST(Config, MetricsAccounts) {
  using Mode = config::MetricsAccounts::Mode;
  testutil::TempDir dir;
  const std::string path = dir / "agent.json";
  struct Case {
    std::string value;  // JSON; empty: the key is absent
    config::MetricsAccounts want;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {"null", {}, ""},
      {R"("all")", {}, ""},
      {R"("none")", {Mode::kNone, 0}, ""},
      {"200", {Mode::kBusiest, 200}, ""},
      {"0", {Mode::kBusiest, 0}, ""},
      {R"("None")", {}, "parse " + path + R"(: metrics_accounts "None" is not "all", "none" or a number of accounts)"},
      {"-1", {}, "parse " + path + R"(: metrics_accounts -1 is not "all", "none" or a number of accounts)"},
      {"2.5", {}, "parse " + path + ": json: cannot unmarshal number 2.5 into field metrics_accounts of type int64"},
      {"true", {}, "parse " + path + ": json: cannot unmarshal bool into field metrics_accounts of type int64"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"controllers":["https://x"],"node_token":"t")";
    // The key is written in mixed case on purpose, so each case that loads also shows it is
    // recognised and not listed as unknown.
    if (!c.value.empty()) text += R"(,"Metrics_Accounts":)" + c.value;
    auto l = LoadText(dir, text + "}");
    EXPECT_EQ(l.err, c.err) << c.value;
    // Refused cases have no config to look at.
    if (l.cfg) {
      EXPECT_EQ(l.cfg->MetricsAccounts, c.want) << c.value;
      EXPECT_TRUE(l.cfg->Unknown.empty()) << c.value;
    }
  }
}

// The packaged example names every key with a value of its own, so an
// operator reading it sees them all; a key the loader does not know would
// be ignored silently, hence the check of each field.
TEST(Config, PackagedExampleSetsEveryKey) {
  auto r = config::Load(testutil::SourceDir() + "/packaging/agent.json.example");
  ASSERT_TRUE(r) << r.error().message();
  const config::Config& c = **r;
  EXPECT_EQ(c.Controllers.size(), 2u);
  // These fields are empty unless the file sets them, so a non-empty value shows that the key was
  // present and known.
  for (const std::string* s : {&c.NodeToken, &c.CAFile, &c.ClientCert, &c.ClientKey, &c.IODevice, &c.MetricsFile})
    EXPECT_FALSE(s->empty());
  EXPECT_EQ(c.LVE.SampleSeconds, 5);
  EXPECT_EQ(c.LVE.ReportSeconds, 60);
  EXPECT_EQ(c.LVE.StateDir, "/var/lib/varnholt");
  EXPECT_EQ(c.LVE.CgroupRoot, "/sys/fs/cgroup");
  EXPECT_EQ(c.LVE.ProcRoot, "/proc");
  auto text = testutil::ReadFileOrDie(testutil::SourceDir() + "/packaging/agent.json.example");
  // False and "all" are also what a missing key gives, so the loaded config cannot show whether
  // the example has them. The text itself is searched instead.
  EXPECT_NE(text.find("\"disable_placement\": false"), std::string::npos);
  EXPECT_NE(text.find("\"metrics_accounts\": \"all\""), std::string::npos);
}

// Covers missing required values, then syntax and type errors. With both controllers and token
// empty, the controllers are reported first. Type errors give the full dotted field name, and a
// fraction is refused for an integer field, not rounded.
TEST(Config, Errors) {
  testutil::TempDir dir;
  std::string path = dir / "agent.json";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"controllers":[],"node_token":""})", path + ": no controllers configured"},
      {R"({"node_token":"t"})", path + ": no controllers configured"},
      {R"({"controllers":["https://x"]})", path + ": node is not enrolled yet (no node_token)"},
      {"", "parse " + path + ": unexpected end of JSON input"},
      {R"({"controllers":["https://x"],"node_token":"t","lve":{"sample_seconds":"5"}})",
       "parse " + path + ": json: cannot unmarshal string into field lve.sample_seconds of type int64"},
      {R"({"controllers":["https://x"],"node_token":"t","lve":{"sample_seconds":5.5}})",
       "parse " + path + ": json: cannot unmarshal number 5.5 into field lve.sample_seconds of type int64"},
      {R"({"controllers":"x","node_token":"t"})",
       "parse " + path + ": json: cannot unmarshal string into field controllers of type []string"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadText(dir, c.text).err, c.want) << c.text;
}

TEST(Config, UnknownKeysAreNamedWithTheClosestKnownKey) {
  testutil::TempDir dir;
  // Report_Seconds differs from its key only in case and is accepted. STATE-DIR and Node-Token
  // have a hyphen for the underscore, which makes them unknown.
  auto l = LoadText(dir, R"({"controllers":["https://x"],"node_token":"t","ca-file":"/ca.pem","comment":"x",
    "Node-Token":"u","sample_seconds":5,"controller":null,"metric_file":"/m",
    "lve":{"sample_second":2,"STATE-DIR":"/s","Report_Seconds":7,"cgroup":"/c","x":1}})");
  ASSERT_EQ(l.err, "");
  // Entries are expected in the order of the text, nested ones with the lve. prefix. A suggestion
  // may point into another section, as for the top-level sample_seconds, and stays empty when
  // nothing is close enough.
  struct Want {
    std::string key, closest;
  } want[] = {
      {"ca-file", "ca_file"},
      {"comment", ""},
      {"Node-Token", "node_token"},
      {"sample_seconds", "lve.sample_seconds"},
      {"controller", "controllers"},
      {"metric_file", "metrics_file"},
      {"lve.sample_second", "lve.sample_seconds"},
      {"lve.STATE-DIR", "lve.state_dir"},
      {"lve.cgroup", ""},
      {"lve.x", ""},
  };
  // Stops the test before the loop can index past the end of a shorter list.
  ASSERT_EQ(l.cfg->Unknown.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(l.cfg->Unknown[i].Key, want[i].key) << i;
    EXPECT_EQ(l.cfg->Unknown[i].Closest, want[i].closest) << want[i].key;
  }
  // Still ignored: the known keys hold their values, the misspelt ones none.
  EXPECT_EQ(l.cfg->CAFile, "");
  // The misspelt sample_second asked for 2; the value stays at the default 5.
  EXPECT_EQ(l.cfg->LVE.SampleSeconds, 5);
  EXPECT_EQ(l.cfg->LVE.ReportSeconds, 7);
  EXPECT_EQ(l.cfg->LVE.StateDir, "/var/lib/varnholt");
  // The message names the key and the file but not the suggestion, although this entry has one.
  EXPECT_EQ(config::UnknownKeyMessage(l.cfg->Unknown[0], "/etc/varnholt/agent.json"),
            "unknown key \"ca-file\" in /etc/varnholt/agent.json ignored");
  EXPECT_TRUE(LoadText(dir, kMinimal).cfg->Unknown.empty());
}

TEST(Config, ControllersMustBeURLsAndStateDirAbsolute) {
  testutil::TempDir dir;
  const std::string path = dir / "agent.json";
  // Each use drops the first character, so the text continues with a space right after the quoted
  // controller, without the colon.
  const std::string notURL =
      ": is not a URL: write it with https:// (or http://) and the host, e.g. https://controller.example";
  // An empty stateDir leaves the lve section out, so the default directory applies and only the
  // controllers are tested.
  struct Case {
    std::string controllers, stateDir, want;
  } cases[] = {
      {R"(["https://c1:8443"])", "", ""},
      {R"(["HTTPS://C1"])", "", ""},
      {R"(["http://c1"])", "", ""},
      {R"(["c1.example:8443"])", "", path + ": controller \"c1.example:8443\"" + notURL.substr(1)},
      {R"(["https://c1","/api"])", "", path + ": controller \"/api\"" + notURL.substr(1)},
      {R"(["https://"])", "", path + ": controller \"https://\"" + notURL.substr(1)},
      {R"(["ftp://c1"])", "", path + ": controller \"ftp://c1\"" + notURL.substr(1)},
      {R"(["https://c1"])", "/srv/varnholt", ""},
      {R"(["https://c1"])", "var/lib/varnholt", path + ": lve.state_dir \"var/lib/varnholt\" is not an absolute path"},
      {R"(["https://c1"])", "./state", path + ": lve.state_dir \"./state\" is not an absolute path"},
  };
  for (const auto& c : cases) {
    // The controllers are pasted in as a raw JSON array, which allows a list whose second entry is
    // the bad one.
    std::string text = R"({"controllers":)" + c.controllers + R"(,"node_token":"t")";
    if (!c.stateDir.empty()) text += R"(,"lve":{"state_dir":")" + c.stateDir + R"("})";
    EXPECT_EQ(LoadText(dir, text + "}").err, c.want) << text;
  }
  // The scheme is compared without regard to case, and https must not match merely because it
  // begins with http.
  EXPECT_TRUE(config::IsPlainHTTP("http://c1"));
  EXPECT_TRUE(config::IsPlainHTTP("HTTP://c1"));
  EXPECT_FALSE(config::IsPlainHTTP("https://c1"));
}

TEST(Config, SyntaxErrorIsWrappedAndMissingFileIsTheSystemError) {
  testutil::TempDir dir;
  auto l = LoadText(dir, "{\"controllers\": [");
  // Only the prefix is fixed here, since the remainder is the parser's own wording.
  EXPECT_EQ(l.err.rfind("parse " + (dir / "agent.json") + ": ", 0), 0u) << l.err;
  auto r = config::Load(dir / "missing.json");
  ASSERT_FALSE(r);
  // A file that cannot be opened is reported without the "parse" prefix, so the two failures can
  // be told apart.
  EXPECT_EQ(r.error().message(), "open " + (dir / "missing.json") + ": no such file or directory");
}

}  // namespace
