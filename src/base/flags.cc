/*
 * Matches command-line words against registered flags and writes their values straight into the
 * caller's variables. Bool, String and Int store the default at once and keep an untyped pointer,
 * so each target must outlive the parsing; Set casts it back by Kind. Parse applies flags as it
 * meets them, so those before a malformed one have already taken effect, and a second Parse resets
 * the given flags and leftover words but not the targets.
 */
#include "base/flags.h"

#include "base/quote.h"

namespace base {

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Kind::kBool, target, def ? "true" : "false", usage};
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Kind::kString, target, def, usage};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Kind::kInt, target, std::to_string(def), usage};
}

namespace {

std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

// Returns the complaint, or empty on success.
std::string FlagSet::Set(const std::string& name, Flag& f, const std::string& value) {
  given_.insert(name);
  switch (f.kind) {
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b) return "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
      *static_cast<bool*>(f.target) = *b;
      return "";
    }
    case Kind::kString: *static_cast<std::string*>(f.target) = value; return "";
    case Kind::kInt: {
      // Parsed into a local first, so a rejected value leaves the caller's variable as it was.
      int64_t v;
      if (!ParseInt64(value, &v)) return "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
      *static_cast<int64_t*>(f.target) = v;
      return "";
    }
  }
  return "";
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::kString) line += " string";
    if (f.kind == Kind::kInt) line += " int";
    // Only a one-letter bool flag, such as "  -v", fits in four characters and keeps its usage on
    // the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    if (f.kind == Kind::kString && !f.def.empty()) line += " (default " + Quote(f.def) + ")";
    if (f.kind == Kind::kInt && f.def != "0") line += " (default " + f.def + ")";
    out += line + "\n";
  }
  return out;
}

std::optional<int> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  given_.clear();
  rest_.clear();
  auto fail = [&](const std::string& complaint) {
    err << complaint << "\n" << Usage();
    return std::optional<int>(2);
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      if (!intersperse_) break;
      rest_.push_back(s);
      i++;
      continue;
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    std::string value;
    bool has_value = false;
    // The first "=" splits: "-o=a=b" gives o the value "a=b", and "-o=" gives it an empty value,
    // which is not the same as none.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup, so a command may register its own help or h.
      if (name == "help" || name == "h") {
        err << about_ << Usage();
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      // A bool flag never takes the next word: in "-v false" the flag becomes true and "false" is
      // left as an ordinary word.
      std::string complaint = Set(name, f, has_value ? value : "true");
      if (!complaint.empty()) return fail(complaint);
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[i++];
    }
    std::string complaint = Set(name, f, value);
    if (!complaint.empty()) return fail(complaint);
  }
  // i stands at the first word not handled; the tail follows the words that Intersperse has
  // already let into rest_.
  rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

}  // namespace base
