// Command-line flags in the program's convention: one or two leading dashes;
// a value after "=" or as the next argument; a bool flag alone or with
// "=true"/"=false"; "-h"/"-help" prints the flag list (exit 0); a malformed
// or unknown flag prints the complaint and the flag list (exit 2); parsing
// stops at the first non-flag argument or after "--", and the rest is kept
// (with Intersperse, words that are not flags are kept and parsing goes on
// past them, so that flags may follow them).
// Hand-written: operators and scripts depend on these exact forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& def, const std::string& usage);
  void Int(const std::string& name, int64_t* target, int64_t def, const std::string& usage);

  // Words that are not flags no longer end the flags: they are kept in
  // Args() in order and parsing goes on after them ("--" still ends it).
  void Intersperse() { intersperse_ = true; }
  // Text printed on -h before the flag list: what the command does.
  void Describe(std::string text) { about_ = std::move(text); }

  // Parses args (the command's own, without the command word). Returns
  // nothing when the command should go on (Args() then holds what is left),
  // or the exit status after writing the flag list (and complaint) to err.
  std::optional<int> Parse(const std::vector<std::string>& args, std::ostream& err);
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the last Parse set the flag, whatever the value.
  bool Given(const std::string& name) const { return given_.contains(name); }

  // "Usage of NAME:" and the flag list, as printed on -h and on errors.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    Kind kind;
    void* target;
    std::string def;
    std::string usage;
  };
  std::string Set(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::string about_;
  bool intersperse_ = false;
  std::map<std::string, Flag> flags_;  // sorted: the list is printed by name
  std::vector<std::string> rest_;
  std::set<std::string> given_;
};

}  // namespace base
