/*
 * Runs the command-line parser on argument lists and checks the values stored, the words left
 * over, the text printed and the exit status. Flags are registered with the address of a variable
 * and a default, then Parse fills those variables. It returns no value when the program should go
 * on, and otherwise the status to exit with: 0 after help, 2 after a mistake.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What one parse left behind. An empty exit means the arguments were accepted, which is not the
// same as an exit of 0.
struct Parsed {
  std::optional<int> exit;
  std::string config;
  bool debug;
  std::vector<std::string> rest;
  std::string err;
};

// intersperse: words that are not flags do not end the flags.
Parsed ParseRun(std::vector<std::string> args, bool intersperse = false) {
  base::FlagSet fs("run");
  if (intersperse) fs.Intersperse();
  // Parse writes through the addresses registered below, so this object has to exist before the
  // flags and outlive the parse.
  Parsed p;
  fs.String("config", &p.config, "/etc/varnholt/agent.json", "agent config file");
  fs.Bool("debug", &p.debug, false, "debug logging");
  std::ostringstream err;
  p.exit = fs.Parse(args, err);
  p.rest = fs.Args();
  p.err = err.str();
  return p;
}

// A default appears in the list for the string but not for a switch that is off.
const char kUsage[] = "Usage of run:\n"
                      "  -config string\n"
                      "    \tagent config file (default \"/etc/varnholt/agent.json\")\n"
                      "  -debug\n"
                      "    \tdebug logging\n";

// A switch takes a value just in the form with "=", so in "-debug extra" the word is left over.
// That word also ends the flags: "-config /x" after it stays in rest and config keeps its default.
// "--" ends them too but is dropped, while a lone "-" is kept as a word.
TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool debug;
    std::vector<std::string> rest;
    // Has a default so that the rows for the ordinary mode can leave it out.
    bool intersperse = false;
  } cases[] = {
      {{}, "/etc/varnholt/agent.json", false, {}},
      {{"-config", "/a"}, "/a", false, {}},
      {{"--config", "/a"}, "/a", false, {}},
      {{"-config=/a"}, "/a", false, {}},
      {{"--config=/a", "-debug"}, "/a", true, {}},
      {{"-debug=true"}, "/etc/varnholt/agent.json", true, {}},
      {{"-debug=false"}, "/etc/varnholt/agent.json", false, {}},
      {{"-debug", "extra", "-config", "/x"}, "/etc/varnholt/agent.json", true, {"extra", "-config", "/x"}},
      {{"--", "-debug"}, "/etc/varnholt/agent.json", false, {"-debug"}},
      {{"-", "x"}, "/etc/varnholt/agent.json", false, {"-", "x"}},
      {{"-config="}, "", false, {}},
      // Interspersed: the words are kept and flags go on after them.
      {{"alice", "-debug"}, "/etc/varnholt/agent.json", true, {"alice"}, true},
      {{"-config", "/a", "alice", "-debug", "bob"}, "/a", true, {"alice", "bob"}, true},
      {{"alice", "--", "-debug"}, "/etc/varnholt/agent.json", false, {"alice", "-debug"}, true},
  };
  for (const auto& c : cases) {
    auto p = ParseRun(c.args, c.intersperse);
    EXPECT_FALSE(p.exit.has_value()) << p.err;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.debug, c.debug);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

TEST(Flags, RefusedFormsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string complaint;  // first line; the flag list follows
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error\n"},
      {{"---config"}, 2, "bad flag syntax: ---config\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    auto p = ParseRun(c.args);
    ASSERT_TRUE(p.exit.has_value()) << c.args[0];
    EXPECT_EQ(*p.exit, c.exit) << c.args[0];
    // Help has an empty complaint, so its output must be the flag list and nothing else.
    EXPECT_EQ(p.err, c.complaint + kUsage) << c.args[0];
  }
}

// A command tells a flag given with its default value from one not given.
TEST(Flags, GivenEvenAtTheDefault) {
  base::FlagSet fs("status");
  int64_t watch;
  bool json;
  fs.Int("watch", &watch, 0, "redraw");
  fs.Bool("json", &json, false, "JSON output");
  std::ostringstream err;
  // The value 0 equals the default, so looking at the variable could not tell that the flag was
  // given.
  ASSERT_FALSE(fs.Parse({"-watch=0", "alice"}, err));
  EXPECT_TRUE(fs.Given("watch"));
  EXPECT_FALSE(fs.Given("json"));
  ASSERT_FALSE(fs.Parse({"-json"}, err));  // a new parse starts afresh
  EXPECT_FALSE(fs.Given("watch"));
  EXPECT_TRUE(fs.Given("json"));
}

TEST(Flags, TheDescriptionComesBeforeTheListOnHelpOnly) {
  base::FlagSet fs("run");
  std::string config;
  fs.String("config", &config, "/etc/varnholt/agent.json", "agent config file");
  fs.Describe("run: the daemon\n");
  std::ostringstream help, bad;
  EXPECT_EQ(fs.Parse({"-h"}, help), 0);
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  EXPECT_EQ(help.str().rfind("run: the daemon\nUsage of run:\n", 0), 0u) << help.str();
  EXPECT_EQ(fs.Parse({"-nope"}, bad), 2);
  // The usage line follows the complaint directly, which shows that the description was left out.
  EXPECT_EQ(bad.str().rfind("flag provided but not defined: -nope\nUsage of run:\n", 0), 0u) << bad.str();
}

}  // namespace
