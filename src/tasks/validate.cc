/*
 * Decides whether a task may run by passing its fields through a chain of checks that stops at the
 * first refusal. The order matters: the action worked out from the type steers the later checks,
 * and the server names are matched against the fixed list before removable compares them. For a
 * removal the last word belongs to removable, which weighs the server against the packages the
 * current one needs.
 */
#include "tasks/validate.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/quote.h"

namespace tasks {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kActions{{
    {"webserver.install", "install"},
    {"webserver.reinstall", "reinstall"},
    {"webserver.update", "update"},
    {"webserver.remove", "remove"},
}};

constexpr std::array<std::string_view, 5> kServers{"nginx", "apache", "nginx-apache", "openlitespeed", "litespeed"};

bool isServer(std::string_view s) { return std::find(kServers.begin(), kServers.end(), s) != kServers.end(); }

// Plain ASCII ranges, so the locale has no say and bytes above 127 never match.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whole-text match of a character class repeated min..max times.
template <typename Pred>
bool allOf(std::string_view s, size_t min, size_t max, Pred ok) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), ok);
}

// "^[5-9]\.[0-9]$"
bool validPHP(std::string_view v) {
  // The length test comes first and guards the indexing: "8.3" passes, "8.10" is refused for its
  // length.
  return v.size() == 3 && v[0] >= '5' && v[0] <= '9' && v[1] == '.' && isDigit(v[2]);
}

// "^[A-Za-z0-9+/=_-]{4,128}$"
bool validSerial(std::string_view s) {
  return allOf(s, 4, 128,
               [](char c) { return isAlnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-'; });
}

// The servers whose packages the current web server needs.
std::span<const std::string_view> usedBy(std::string_view current) {
  // The arrays are static because the returned span still points into them after the call ends.
  static constexpr std::string_view kNginx[] = {"nginx"};
  static constexpr std::string_view kApache[] = {"apache"};
  static constexpr std::string_view kBoth[] = {"nginx", "apache", "nginx-apache"};
  static constexpr std::string_view kOLS[] = {"openlitespeed"};
  static constexpr std::string_view kLSWS[] = {"litespeed", "apache"};
  if (current == "nginx") return kNginx;
  if (current == "apache") return kApache;
  if (current == "nginx-apache") return kBoth;
  if (current == "openlitespeed") return kOLS;
  if (current == "litespeed") return kLSWS;
  // To removable an empty answer means that nothing is in use, so an unknown name has to be
  // refused beforehand, as Validate does.
  return {};
}

}  // namespace

bool validID(std::string_view id) {
  return allOf(id, 8, 64, [](char c) { return isLowerHex(c) || c == '-'; });
}

std::string Action(const std::string& type) {
  for (const auto& [t, action] : kActions) {
    if (t == type) return std::string(action);
  }
  return "";
}

base::Status removable(const std::string& server, const std::string& current) {
  if (current.empty()) return base::Fail("the current web server is unknown; refusing to remove anything");
  auto used = usedBy(current);
  if (std::find(used.begin(), used.end(), server) != used.end()) {
    return base::Fail(server + " is in use by the current web server (" + current + ")");
  }
  // Catches what the list above lets through: for "litespeed" it holds "litespeed" and "apache"
  // but not "nginx-apache", although that pair includes Apache.
  if (server == "nginx-apache" && (current == "nginx" || current == "apache" || current == "litespeed")) {
    return base::Fail("Nginx + Apache shares packages with the current web server (" + current +
                      "); remove Nginx or Apache on its own");
  }
  return base::Ok();
}

base::Status Validate(const records::Task& task) {
  const records::Payload& p = task.Payload;
  if (!validID(task.ID)) return base::Fail("bad task id");
  std::string action = Action(task.Type);
  if (action.empty()) return base::Fail("unknown task type " + base::Quote(task.Type));
  if (!isServer(p.Server)) return base::Fail("unknown web server " + base::Quote(p.Server));
  // An empty current server passes here; only a removal is refused for it, in removable.
  if (!p.Current.empty() && !isServer(p.Current)) {
    return base::Fail("unknown current web server " + base::Quote(p.Current));
  }
  size_t nphp = p.PHP ? p.PHP->size() : 0;
  // An update or a removal may name no versions, while 13 or more are refused for every action.
  if (((action == "install" || action == "reinstall") && nphp == 0) || nphp > 12) {
    return base::Fail("php versions required");
  }
  for (size_t i = 0; i < nphp; i++) {
    if (!validPHP((*p.PHP)[i])) return base::Fail("bad php version " + base::Quote((*p.PHP)[i]));
  }
  if (!p.Serial.empty() && !validSerial(p.Serial)) {
    return base::Fail("the LiteSpeed serial key has unexpected characters");
  }
  // A reinstall may leave the serial out; one that is given has already passed the pattern above,
  // whatever the action.
  if (action == "install" && p.Server == "litespeed" && p.Serial.empty()) {
    return base::Fail("a LiteSpeed serial key is required to install LiteSpeed Enterprise");
  }
  if (action == "remove") return removable(p.Server, p.Current);
  return base::Ok();
}

}  // namespace tasks
