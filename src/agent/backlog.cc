#include "agent/backlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "records/decode.h"

namespace agent {

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kTmp = ".tmp";
constexpr size_t kDigestDigits = 16;
// The highest sequence number taken from a name: twelve digits, the width
// the names are written with, last a million years at a window a minute.
// Beyond it the next number would soon wrap to 0 and the new windows would
// sort before the old ones.
constexpr uint64_t kMaxSeq = 999'999'999'999;

struct Name {
  uint64_t seq = 0;
  uint64_t digest = 0;
};

// "SEQ-DIGEST.json" with SEQ decimal and DIGEST 16 lower-case hex digits.
std::optional<Name> ParseName(std::string_view n) {
  if (!n.ends_with(kSuffix)) return std::nullopt;
  n.remove_suffix(kSuffix.size());
  size_t dash = n.find('-');
  if (dash == std::string_view::npos || dash == 0 || n.size() - dash - 1 != kDigestDigits) return std::nullopt;
  Name out;
  std::string_view seq = n.substr(0, dash), digest = n.substr(dash + 1);
  auto a = std::from_chars(seq.data(), seq.data() + seq.size(), out.seq);
  if (a.ec != std::errc() || a.ptr != seq.data() + seq.size() || out.seq == 0) return std::nullopt;
  if (!std::all_of(digest.begin(), digest.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  std::from_chars(digest.data(), digest.data() + digest.size(), out.digest, 16);
  return out;
}

// The size of a stored window, which must be a regular file within the
// bound, under a sequence number that leaves room for the next ones.
base::Result<size_t> WindowSize(const std::string& path, uint64_t seq) {
  if (seq > kMaxSeq) return base::Fail(path + ": sequence number beyond " + std::to_string(kMaxSeq));
  auto fd = base::OpenOwnFile(path, O_RDONLY, base::FileKind::kRegular, kMaxWindowBytes);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
  return static_cast<size_t>(st.st_size);
}

Backlog::Version VersionOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_ctim}; }

// A stored window as it goes into a report: read within the bound, checked
// against its digest (damage at rest), then, unless the file is the very
// one already known to hold a window as EncodeWindow writes it, decoded and
// encoded again, so that whatever the file held the report gets one window
// and nothing else. `known` is set when the text came back the same: later
// reports take it as it is (decoding costs some 25 ms for a window of 2,000
// accounts, 3 s for a full backlog of them, at every report).
base::Result<std::string> ReadWindow(const std::string& path, uint64_t digest, Backlog::Version* known) {
  struct stat st;
  auto data = base::ReadOwnFile(path, kMaxWindowBytes, &st);
  if (!data) return std::unexpected(data.error());
  if (Digest(*data) != digest) return base::Fail(path + ": content does not match its digest");
  if (VersionOf(st) == *known) return data;
  auto win = records::DecodeWindow(*data);
  if (!win) return base::FailWrap(path, win.error());
  auto doc = records::EncodeWindow(*win);
  if (!doc) return base::FailWrap(path, doc.error());
  // Written again in full (keys a file left out come back as zeros): the
  // bound holds for what the report gets too.
  if (doc->size() > kMaxWindowBytes)
    return base::Fail(path + ": window larger than " + std::to_string(kMaxWindowBytes) + " bytes");
  if (*doc == *data) *known = VersionOf(st);
  return doc;
}

}  // namespace

uint64_t Digest(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Backlog::Backlog(std::string dir, const base::Logger& log, size_t bound)
    : dir_(std::move(dir)), log_(log), bound_(bound) {}

std::string Backlog::path(const Entry& e) const {
  char name[64];
  std::snprintf(name, sizeof name, "%012llu-%016llx.json", static_cast<unsigned long long>(e.seq),
                static_cast<unsigned long long>(e.digest));
  return base::JoinPath(dir_, name);
}

void Backlog::Restore() {
  if (std::exchange(restored_, true)) return;
  // Missing until the first window of the first outage; anything else in
  // its place holds no windows, and keeps the store from being used: the
  // first write says so.
  auto opened = base::OpenOwnFile(dir_, O_RDONLY, base::FileKind::kDirectory);
  if (!opened) return;
  DIR* d = ::fdopendir(opened->release());
  if (d == nullptr) return;
  std::vector<Entry> found;
  while (const dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    bool tmp = n.ends_with(kTmp);
    if (tmp) n.remove_suffix(kTmp.size());
    auto name = ParseName(n);
    if (!name) continue;  // not ours: left alone
    std::string full = base::JoinPath(dir_, de->d_name);
    if (tmp) {
      (void)::unlink(full.c_str());  // a write a crash cut short
      dropped_++;
      continue;
    }
    auto size = WindowSize(full, name->seq);
    if (!size) {
      log_.Warn("report window dropped", {{"err", size.error()}});
      (void)::unlink(full.c_str());
      dropped_++;
      continue;
    }
    found.push_back({name->seq, name->digest, *size, {}, false, {}});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  entries_.assign(found.begin(), found.end());
  if (!entries_.empty()) next_ = entries_.back().seq + 1;
  trim();
  if (!entries_.empty()) log_.Info("report windows restored", {{"windows", entries_.size()}, {"dir", dir_}});
}

void Backlog::Add(const records::Window& win) {
  Restore();
  auto doc = records::EncodeWindow(win);
  if (!doc) {
    log_.Warn("report window dropped", {{"err", doc.error()}});
    dropped_++;
    return;
  }
  Entry e{next_++, Digest(*doc), doc->size(), {}, false, {}};
  auto st = store(e, *doc);
  if (!st && makeRoom_ && makeRoom_(st.error(), doc->size())) st = store(e, *doc);
  if (!st) {
    storeFailed(st.error());
    e.doc = std::move(*doc);
  } else {
    failing_ = false;
    // Our own text: a report reads it back as it is while the file stays
    // the one written here.
    struct stat written;
    if (::lstat(path(e).c_str(), &written) == 0 && S_ISREG(written.st_mode)) e.known = VersionOf(written);
  }
  entries_.push_back(std::move(e));
  trim();
}

base::Status Backlog::store(const Entry& e, const std::string& doc) const {
  // The directory, not its parents: state_dir is the service manager's.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(base::PathError("mkdir", dir_, errno));
  // A link or a file in the directory's place is not written through.
  if (auto d = base::OpenOwnFile(dir_, O_RDONLY, base::FileKind::kDirectory); !d) return std::unexpected(d.error());
  if (doc.size() > kMaxWindowBytes)
    return base::Fail("window larger than " + std::to_string(kMaxWindowBytes) + " bytes");
  return base::WriteAtomic(path(e), doc, 0600);
}

void Backlog::storeFailed(const base::Error& err) {
  if (std::exchange(failing_, true)) return;
  log_.Warn("report backlog not kept on disk; windows stay in memory", {{"err", err}});
}

void Backlog::remove(const Entry& e) {
  if (!e.doc.empty()) return;
  if (::unlink(path(e).c_str()) != 0 && errno != ENOENT) storeFailed(base::PathError("remove", path(e), errno));
}

void Backlog::trim() {
  while (entries_.size() > bound_) {
    remove(entries_.front());
    entries_.pop_front();
    dropped_++;
  }
  size_.store(entries_.size(), std::memory_order_relaxed);
}

bool Backlog::append(Entry& e, std::string& body) {
  if (!e.doc.empty()) {
    body += e.doc;
    return true;
  }
  auto doc = ReadWindow(path(e), e.digest, &e.known);
  if (doc) {
    body += *doc;
    return true;
  }
  log_.Warn("report window dropped", {{"err", doc.error()}});
  e.bad = true;
  return false;
}

records::EncodedWindows Backlog::Encoded() {
  records::EncodedWindows w;
  for (const auto& e : entries_) w.bytes += e.bytes + 1;
  w.append = [this](records::WindowAppender& a) {
    for (auto& e : entries_) a.Add([&](std::string& body) { return append(e, body); });
    dropped_ += std::erase_if(entries_, [this](const Entry& e) {
      if (e.bad) remove(e);
      return e.bad;
    });
    size_.store(entries_.size(), std::memory_order_relaxed);
  };
  return w;
}

uint64_t Backlog::Newest() const { return entries_.empty() ? 0 : entries_.back().seq; }

void Backlog::Accept(uint64_t through) {
  while (!entries_.empty() && entries_.front().seq <= through) {
    remove(entries_.front());
    entries_.pop_front();
  }
  size_.store(entries_.size(), std::memory_order_relaxed);
}

}  // namespace agent
