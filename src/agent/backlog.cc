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

namespace agent {

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kTmp = ".tmp";
constexpr size_t kDigestDigits = 16;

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

// Reads the whole file at path onto the end of body; on failure body may
// hold part of it.
base::Status ReadOnto(const std::string& path, std::string& body) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected(base::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
  const size_t len = body.size(), want = static_cast<size_t>(st.st_size);
  int err = 0;
  body.resize_and_overwrite(len + want, [&](char* p, size_t) {
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd.get(), p + len + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    return len + got;
  });
  if (err != 0) return std::unexpected(base::PathError("read", path, err));
  return base::Ok();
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
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    // Missing until the first window of the first outage; anything else
    // shows at the first write.
    return;
  }
  std::vector<Entry> found;
  while (const dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    bool tmp = n.ends_with(kTmp);
    if (tmp) n.remove_suffix(kTmp.size());
    auto name = ParseName(n);
    if (!name) continue;  // not ours: left alone
    std::string full = base::JoinPath(dir_, de->d_name);
    struct stat st;
    if (tmp || ::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      (void)::unlink(full.c_str());  // a write a crash cut short
      continue;
    }
    found.push_back({name->seq, name->digest, static_cast<size_t>(st.st_size), {}, false});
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
    return;
  }
  Entry e{next_++, Digest(*doc), doc->size(), {}, false};
  auto st = store(e, *doc);
  if (!st && makeRoom_ && makeRoom_(st.error(), doc->size())) st = store(e, *doc);
  if (!st) {
    storeFailed(st.error());
    e.doc = std::move(*doc);
  } else {
    failing_ = false;
  }
  entries_.push_back(std::move(e));
  trim();
}

base::Status Backlog::store(const Entry& e, const std::string& doc) const {
  // The directory, not its parents: state_dir is the service manager's.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(base::PathError("mkdir", dir_, errno));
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
  }
  size_.store(entries_.size(), std::memory_order_relaxed);
}

bool Backlog::append(Entry& e, std::string& body) {
  if (!e.doc.empty()) {
    body += e.doc;
    return true;
  }
  const size_t start = body.size();
  auto st = ReadOnto(path(e), body);
  if (st && Digest(std::string_view(body).substr(start)) != e.digest)
    st = base::Fail(path(e) + ": content does not match its digest");
  if (st) return true;
  log_.Warn("report window dropped", {{"err", st.error()}});
  e.bad = true;
  return false;
}

records::EncodedWindows Backlog::Encoded() {
  records::EncodedWindows w;
  for (const auto& e : entries_) w.bytes += e.bytes + 1;
  w.append = [this](records::WindowAppender& a) {
    for (auto& e : entries_) a.Add([&](std::string& body) { return append(e, body); });
    std::erase_if(entries_, [this](const Entry& e) {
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
