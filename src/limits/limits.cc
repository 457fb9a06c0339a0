/*
 * Turns an account's limits into systemctl arguments. Properties builds the assignments, Key
 * condenses such a list into a digest for comparison, and Apply sends it to systemctl through the
 * caller's runner.
 */
#include "limits/limits.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/exec.h"
#include "base/quote.h"

namespace limits {

namespace {

std::string D(int64_t v) { return std::to_string(v); }

// A property with its value when the limit is set, or the clearing form.
std::string Prop(const char* name, int64_t v, const std::string& set, const char* clear) {
  // A limit of 150 gives "CPUQuota=150%", while 0 drops the prepared text and gives "CPUQuota=".
  return std::string(name) + "=" + (v > 0 ? set : std::string(clear));
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

}  // namespace

std::vector<std::string> Properties(const records::Limits& l, const std::string& device) {
  std::vector<std::string> p = {
      "CPUAccounting=yes",
      "MemoryAccounting=yes",
      "TasksAccounting=yes",
      "IOAccounting=yes",
      Prop("CPUQuota", l.CPUPercent, D(l.CPUPercent) + "%", ""),
      Prop("MemoryMax", l.MemoryMB, D(l.MemoryMB) + "M", "infinity"),
      Prop("TasksMax", l.Tasks, D(l.Tasks), "infinity"),
  };
  // Without a device the IO properties are left out, not cleared.
  if (device.empty()) return p;
  // systemd reads this M as 1,000,000 bytes, but the one in MemoryMax as 1024 * 1024.
  p.push_back(Prop("IOReadBandwidthMax", l.IOMBps, device + " " + D(l.IOMBps) + "M", ""));
  p.push_back(Prop("IOWriteBandwidthMax", l.IOMBps, device + " " + D(l.IOMBps) + "M", ""));
  p.push_back(Prop("IOReadIOPSMax", l.IOPS, device + " " + D(l.IOPS), ""));
  p.push_back(Prop("IOWriteIOPSMax", l.IOPS, device + " " + D(l.IOPS), ""));
  return p;
}

std::string Key(const std::vector<std::string>& props) {
  std::vector<std::string> sorted = props;
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (size_t i = 0; i < sorted.size(); i++) {
    // The separator keeps the entries "a", "bc" distinct from "ab", "c".
    if (i > 0) joined += '\n';
    joined += sorted[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure inside OpenSSL; the key is
  // then all zeros, which simply differs from any real key.
  if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::fill(digest, digest + 8, 0);
  }
  // Only the first 8 digest bytes count, so the fallback fills no more.
  return Hex(digest, 8);
}

std::string Slice(int64_t uid) { return "user-" + std::to_string(uid) + ".slice"; }

base::Status Apply(const base::Context& ctx, const Runner& run, int64_t uid, const std::vector<std::string>& props) {
  std::vector<std::string> args = {"set-property", Slice(uid)};
  // Each property stays an argument of its own, so the space between device and value does not
  // split it.
  args.insert(args.end(), props.begin(), props.end());
  base::Context bounded = ctx.WithTimeout(kSetPropertyTimeout);
  // The guard needs a name to last until the command returns; an unnamed temporary would end on
  // this line.
  base::CancelGuard release(bounded);
  return base::RunChecked(run, bounded, "systemctl", args);
}

}  // namespace limits
