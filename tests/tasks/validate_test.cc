/*
 * Table tests for checking a task before it runs, for the rule on which web server may be removed,
 * and for turning a task type into its action word. The first test starts each case from a fresh
 * valid task, applies one change and compares the whole error message, so both the wording and the
 * order in which checks win are pinned down. The removal rule is then called directly for every
 * pair of five servers and for an unknown current one. No state passes between tests or cases.
 */
#include "tasks/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tasks {
namespace {

using records::Task;

// A valid install of nginx while apache serves sites; each case changes it.
Task base() {
  // Serial is left unset, which the LiteSpeed cases without a serial rely on.
  Task t;
  t.ID = "0123abcd";
  t.Type = "webserver.install";
  t.Payload.Server = "nginx";
  t.Payload.PHP = std::vector<std::string>{"8.3"};
  // Differs from Server on purpose: a case that only switches the type to webserver.remove then
  // removes nginx under apache, which is allowed, and stays valid.
  t.Payload.Current = "apache";
  return t;
}

// Repeats one good version, so only the length of the list varies. With n = 0 the list is present
// but empty, unlike the reset() cases where there is no list; an install is refused for both.
std::vector<std::string> versions(size_t n) { return std::vector<std::string>(n, "8.3"); }

struct Case {
  const char* name;
  std::function<void(Task&)> change;
  std::string want;  // empty: valid
};

TEST(Validate, EveryCheckAndMessage) {
  // One message covers wrong length and wrong characters, and it does not repeat the key that was
  // given.
  const std::string kSerial = "the LiteSpeed serial key has unexpected characters";
  // Limits are tested from both sides: ids of 8 and 64 pass while 7 and 65 fail, and serials of 4
  // and 128 pass while 3 and 129 fail. The id with a NUL passes its length, 11, explicitly; built
  // from the literal alone the string would end at the NUL and be the valid id 0123abcd.
  const std::vector<Case> cases = {
      {"valid", [](Task&) {}, ""},
      {"id of 7", [](Task& t) { t.ID = "0123abc"; }, "bad task id"},
      {"id of 65", [](Task& t) { t.ID = std::string(65, 'a'); }, "bad task id"},
      {"id of 64", [](Task& t) { t.ID = std::string(64, 'a'); }, ""},
      {"id of 8 dashes", [](Task& t) { t.ID = "--------"; }, ""},
      {"id upper-case hex", [](Task& t) { t.ID = "0123ABCD"; }, "bad task id"},
      {"id non-hex letter", [](Task& t) { t.ID = "0123abcg"; }, "bad task id"},
      {"id trailing line break", [](Task& t) { t.ID = "0123abcd\n"; }, "bad task id"},
      {"id with slash", [](Task& t) { t.ID = "0123/abcd"; }, "bad task id"},
      {"id with dots", [](Task& t) { t.ID = "../0123abcd"; }, "bad task id"},
      {"id with NUL", [](Task& t) { t.ID = std::string("0123abcd\0ef", 11); }, "bad task id"},
      {"bad id wins over bad type",
       [](Task& t) {
         t.ID = "x";
         t.Type = "webserver.restart";
       },
       "bad task id"},
      {"unknown type", [](Task& t) { t.Type = "webserver.restart"; }, "unknown task type \"webserver.restart\""},
      {"type quoted with escapes", [](Task& t) { t.Type = "a\"b\n"; }, "unknown task type \"a\\\"b\\n\""},
      {"unknown server", [](Task& t) { t.Payload.Server = "httpd"; }, "unknown web server \"httpd\""},
      {"empty server", [](Task& t) { t.Payload.Server = ""; }, "unknown web server \"\""},
      {"unknown current", [](Task& t) { t.Payload.Current = "iis"; }, "unknown current web server \"iis\""},
      {"empty current", [](Task& t) { t.Payload.Current = ""; }, ""},
      {"install without php", [](Task& t) { t.Payload.PHP.reset(); }, "php versions required"},
      {"install with empty php", [](Task& t) { t.Payload.PHP = versions(0); }, "php versions required"},
      {"reinstall without php",
       [](Task& t) {
         t.Type = "webserver.reinstall";
         t.Payload.PHP.reset();
       },
       "php versions required"},
      {"update without php",
       [](Task& t) {
         // Update and remove may leave the list out, but a list that is given still has to fit: 13
         // versions fail for an update too, with the same message as a missing list.
         t.Type = "webserver.update";
         t.Payload.PHP.reset();
       },
       ""},
      {"remove without php",
       [](Task& t) {
         t.Type = "webserver.remove";
         t.Payload.PHP.reset();
       },
       ""},
      {"12 versions", [](Task& t) { t.Payload.PHP = versions(12); }, ""},
      {"13 versions install", [](Task& t) { t.Payload.PHP = versions(13); }, "php versions required"},
      {"13 versions update",
       [](Task& t) {
         t.Type = "webserver.update";
         t.Payload.PHP = versions(13);
       },
       "php versions required"},
      {"php 8.10",
       [](Task& t) {
         // The good version comes first, so this fails only if entries after the first are checked
         // as well.
         t.Payload.PHP = {{"8.3", "8.10"}};
       },
       "bad php version \"8.10\""},
      {"php 4.4", [](Task& t) { t.Payload.PHP = {{"4.4"}}; }, "bad php version \"4.4\""},
      {"php with trailing space", [](Task& t) { t.Payload.PHP = {{"8.3 "}}; }, "bad php version \"8.3 \""},
      {"php with line break", [](Task& t) { t.Payload.PHP = {{"8.3\n"}}; }, "bad php version \"8.3\\n\""},
      {"php 8x3", [](Task& t) { t.Payload.PHP = {{"8x3"}}; }, "bad php version \"8x3\""},
      {"first bad php named",
       [](Task& t) {
         t.Payload.PHP = {{"4.4", "8.10"}};
       },
       "bad php version \"4.4\""},
      {"serial of 4", [](Task& t) { t.Payload.Serial = "aB+/"; }, ""},
      {"serial of 128", [](Task& t) { t.Payload.Serial = std::string(128, '='); }, ""},
      {"serial all classes", [](Task& t) { t.Payload.Serial = "Az09+/=_-"; }, ""},
      {"serial of 3", [](Task& t) { t.Payload.Serial = "abc"; }, kSerial},
      {"serial of 129", [](Task& t) { t.Payload.Serial = std::string(129, 'a'); }, kSerial},
      {"serial with space", [](Task& t) { t.Payload.Serial = "abcd efgh"; }, kSerial},
      {"serial with line break", [](Task& t) { t.Payload.Serial = "abcd\nPATH=/tmp"; }, kSerial},
      {"serial for litespeed install too short",
       [](Task& t) {
         // A malformed key is reported as malformed, not as missing.
         t.Payload.Server = "litespeed";
         t.Payload.Serial = "abc";
       },
       kSerial},
      {"litespeed install without serial", [](Task& t) { t.Payload.Server = "litespeed"; },
       "a LiteSpeed serial key is required to install LiteSpeed Enterprise"},
      {"litespeed install with serial",
       [](Task& t) {
         t.Payload.Server = "litespeed";
         t.Payload.Serial = "ABCD-1234";
       },
       ""},
      {"litespeed reinstall without serial",
       [](Task& t) {
         // Only a fresh install demands the key; reinstall and update of litespeed pass without
         // one.
         t.Type = "webserver.reinstall";
         t.Payload.Server = "litespeed";
       },
       ""},
      {"litespeed update without serial",
       [](Task& t) {
         t.Type = "webserver.update";
         t.Payload.Server = "litespeed";
       },
       ""},
      {"remove with unknown current",
       [](Task& t) {
         t.Type = "webserver.remove";
         t.Payload.Server = "openlitespeed";
         // An empty current server is fine for an install, as a case above shows, but stops a
         // removal.
         t.Payload.Current = "";
       },
       "the current web server is unknown; refusing to remove anything"},
      {"remove apache under litespeed",
       [](Task& t) {
         t.Type = "webserver.remove";
         t.Payload.Server = "apache";
         t.Payload.Current = "litespeed";
       },
       "apache is in use by the current web server (litespeed)"},
      {"remove openlitespeed under litespeed",
       [](Task& t) {
         t.Type = "webserver.remove";
         t.Payload.Server = "openlitespeed";
         t.Payload.Current = "litespeed";
       },
       ""},
  };
  for (const Case& c : cases) {
    // A new task each time keeps one case's change from leaking into the next.
    Task t = base();
    c.change(t);
    base::Status st = Validate(t);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      // Stops the test here, because error() below may only be read when validation failed.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(Removable, EveryPair) {
  // kInUse and kShares are both refusals and differ in the message expected. Every kShares row
  // asks to remove nginx-apache.
  enum Outcome { kAllowed, kInUse, kShares };
  struct Row {
    const char* current;
    const char* server;
    Outcome want;
  };
  // The current server comes first in a row, while removable() takes it second. The rule is not
  // symmetric: removing apache under litespeed is refused, removing litespeed under apache is
  // allowed.
  const Row rows[] = {
      {"nginx", "nginx", kInUse},
      {"nginx", "apache", kAllowed},
      {"nginx", "nginx-apache", kShares},
      {"nginx", "openlitespeed", kAllowed},
      {"nginx", "litespeed", kAllowed},
      {"apache", "nginx", kAllowed},
      {"apache", "apache", kInUse},
      {"apache", "nginx-apache", kShares},
      {"apache", "openlitespeed", kAllowed},
      {"apache", "litespeed", kAllowed},
      {"nginx-apache", "nginx", kInUse},
      {"nginx-apache", "apache", kInUse},
      {"nginx-apache", "nginx-apache", kInUse},
      {"nginx-apache", "openlitespeed", kAllowed},
      {"nginx-apache", "litespeed", kAllowed},
      {"openlitespeed", "nginx", kAllowed},
      {"openlitespeed", "apache", kAllowed},
      {"openlitespeed", "nginx-apache", kAllowed},
      {"openlitespeed", "openlitespeed", kInUse},
      {"openlitespeed", "litespeed", kAllowed},
      {"litespeed", "nginx", kAllowed},
      {"litespeed", "apache", kInUse},
      {"litespeed", "nginx-apache", kShares},
      {"litespeed", "openlitespeed", kAllowed},
      {"litespeed", "litespeed", kInUse},
  };
  for (const Row& r : rows) {
    // Copied into strings so that the messages below can be joined with +.
    std::string server = r.server, current = r.current;
    base::Status st = removable(server, current);
    std::string where = server + " under " + current;
    if (r.want == kAllowed) {
      EXPECT_TRUE(st.has_value()) << where;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << where;
    if (r.want == kInUse) {
      EXPECT_EQ(st.error().message(), server + " is in use by the current web server (" + current + ")");
    } else {
      EXPECT_EQ(st.error().message(), "Nginx + Apache shares packages with the current web server (" + current +
                                          "); remove Nginx or Apache on its own");
    }
  }
  // With no known current server each of the five is refused, since none can be shown to be
  // unused.
  for (const char* server : {"nginx", "apache", "nginx-apache", "openlitespeed", "litespeed"}) {
    base::Status st = removable(server, "");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "the current web server is unknown; refusing to remove anything");
  }
}

TEST(Action, TypesAndUnknown) {
  EXPECT_EQ(Action("webserver.install"), "install");
  EXPECT_EQ(Action("webserver.reinstall"), "reinstall");
  EXPECT_EQ(Action("webserver.update"), "update");
  EXPECT_EQ(Action("webserver.remove"), "remove");
  // An unknown action gives an empty string even with the right prefix, so the prefix is not
  // simply cut off.
  EXPECT_EQ(Action("webserver.restart"), "");
  // The whole string has to match; a trailing line break is not trimmed.
  EXPECT_EQ(Action("webserver.install\n"), "");
  EXPECT_EQ(Action(""), "");
}

}  // namespace
}  // namespace tasks
