#include "cli/status.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/args.h"
#include "cli/format.h"
#include "cli/terminal.h"
#include "cli/when.h"
#include "config/config.h"
#include "store/enforcement.h"
#include "store/paths.h"
#include "store/statusfile.h"

namespace cli {

namespace {

constexpr char kNoLiveData[] = "no live data: is varnholt-lve running? (systemctl status varnholt-lve)";
constexpr char kClearScreen[] = "\x1b[H\x1b[2J";
constexpr const char* kSortKeys[] = {"cpu", "mem", "ep", "nproc", "io", "iops"};
constexpr char kHeader[] = "USER\tUID\tCPU%\tlCPU\tMEM\tlMEM\tEP\tlEP\tNPROC\tlNPROC\tIO/s\tlIO\tIOPS\tlIOPS\t\n";

struct Options {
  bool json = false;
  std::string sort;
  int64_t watch = 0;
  std::string account;  // empty: every account
  int64_t sampleSeconds = 0;
  int64_t maxAge = -1;  // -max-age in seconds; -1: not given
  std::string maxAgeText;
};

// Reads and decodes the status file. A missing file gets the operator's
// hint; any other read error is returned as the file system gave it.
base::Result<store::StatusFile> Load(const std::string& path) {
  auto data = base::ReadOwnFile(path, store::kMaxFileBytes);
  if (!data) {
    if (data.error().code() == ENOENT) return base::Fail(kNoLiveData);
    return std::unexpected(data.error());
  }
  return store::DecodeStatus(*data);
}

// Orders usernames by the chosen usage figure, larger first, then by
// username in byte order. Unknown figures sort by CPU.
std::vector<std::string> SortedNames(const store::StatusFile& sf, const std::string& key) {
  auto figure = [&key](const records::Usage& a, const records::Usage& b) -> std::partial_ordering {
    if (key == "mem") return static_cast<double>(a.Mem) <=> static_cast<double>(b.Mem);
    if (key == "ep") return a.EP <=> b.EP;
    if (key == "nproc") return a.NProc <=> b.NProc;
    if (key == "io") return a.IO <=> b.IO;
    if (key == "iops") return a.IOPS <=> b.IOPS;
    return a.CPU <=> b.CPU;
  };
  std::vector<std::string> names;
  for (const auto& [name, a] : sf.Accounts) names.push_back(name);
  std::sort(names.begin(), names.end(), [&](const std::string& x, const std::string& y) {
    auto c = figure(sf.Accounts.at(x).Usage, sf.Accounts.at(y).Usage);
    if (c != 0) return c > 0;
    return x < y;
  });
  return names;
}

// The wall-clock time of t in the host's zone, "HH:MM:SS".
std::string ClockTime(const base::Time& t) {
  base::Time local = t.Local();
  int64_t s = (local.sec + local.offset) % 86400;
  if (s < 0) s += 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                static_cast<int>(s % 60));
  return buf;
}

// The cells of an account's row, in the header's order.
std::vector<std::string> RowCells(const std::string& name, const store::StatusAcct& a) {
  const records::Usage& u = a.Usage;
  const records::Limits& l = a.Limits;
  return {
      base::EscapeControls(name),
      std::to_string(a.UID),
      Fixed(u.CPU, 1),
      lim(l.CPUPercent, "%"),
      human(static_cast<double>(u.Mem)),
      limMB(l.MemoryMB),
      std::to_string(u.EP),
      lim(l.EntryProcs, ""),
      std::to_string(u.NProc),
      lim(l.Tasks, ""),
      human(u.IO),
      limIO(l.IOMBps),
      Fixed(u.IOPS, 0),
      lim(l.IOPS, ""),
  };
}

// Which cells of the row are at or past their limit: a usage cell and its
// limit's cell beside it.
std::vector<bool> AtLimit(const store::StatusAcct& a) {
  const records::Usage& u = a.Usage;
  const records::Limits& l = a.Limits;
  const bool over[] = {
      l.CPUPercent > 0 && u.CPU >= static_cast<double>(l.CPUPercent),
      l.MemoryMB > 0 && static_cast<double>(u.Mem) >= static_cast<double>(l.MemoryMB) * 1048576,
      l.EntryProcs > 0 && u.EP >= l.EntryProcs,
      l.Tasks > 0 && u.NProc >= l.Tasks,
      l.IOMBps > 0 && u.IO >= static_cast<double>(l.IOMBps) * 1e6,
      l.IOPS > 0 && u.IOPS >= static_cast<double>(l.IOPS),
  };
  std::vector<bool> cells(14, false);
  for (size_t i = 0; i < std::size(over); i++) cells[2 + 2 * i] = cells[3 + 2 * i] = over[i];
  return cells;
}

std::string Row(const std::string& name, const store::StatusAcct& a) {
  std::string row;
  for (const auto& c : RowCells(name, a)) row += c + "\t";
  return row + "\n";
}

// The lines above the column header: version, update, flags, and the last
// report's error.
std::string Title(const store::StatusFile& sf) {
  std::ostringstream text;
  // The file's texts are shown with their control characters escaped: an
  // account name or a controller's error body must not drive the terminal.
  text << "varnholt-lve " << base::EscapeControls(sf.Version) << " · updated " << ClockTime(sf.Updated)
       << " · enabled=" << (sf.Enabled ? "true" : "false") << " · placement=" << base::EscapeControls(sf.Placement)
       << " · moved=" << sf.Moved << "\n";
  if (!sf.LastError.empty()) text << "last report error: " << base::EscapeControls(sf.LastError) << "\n";
  return text.str();
}

// The column header and one row per account, aligned.
std::string Grid(const store::StatusFile& sf, const std::string& sortKey) {
  std::ostringstream text;
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = true});
  tw.Write(kHeader);
  for (const auto& name : SortedNames(sf, sortKey)) tw.Write(Row(name, sf.Accounts.at(name)));
  (void)tw.Flush();  // into memory: cannot fail
  return text.str();
}

std::string Table(const store::StatusFile& sf, const std::string& sortKey) { return Title(sf) + Grid(sf, sortKey); }

// The status record, reduced to the named account when one is given.
base::Result<store::StatusFile> Select(const Options& o, const std::string& path) {
  auto sf = Load(path);
  if (!sf) return std::unexpected(sf.error());
  if (!o.account.empty()) {
    auto it = sf->Accounts.find(o.account);
    if (it == sf->Accounts.end()) return base::Fail("account " + o.account + " is not managed on this node");
    std::map<std::string, store::StatusAcct> only{*it};
    sf->Accounts = std::move(only);
  }
  return sf;
}

// One complete output of the command, built before anything is printed so
// that a failure leaves standard output untouched.
// indent: of JSON documents; 0 writes one line.
base::Result<std::string> Render(const Options& o, const store::StatusFile& sf, int indent = 2) {
  if (!o.json) return Table(sf, o.sort);
  auto doc = store::EncodeStatus(sf, indent);
  if (!doc) return std::unexpected(doc.error());
  return *doc + "\n";
}

// The stale-data finding, or empty while the data is fresh.
std::string Staleness(const Options& o, const store::StatusFile& sf, const StatusHost& host) {
  int64_t age = store::AgeSeconds(sf, host.now());
  if (age <= store::StaleAfter(o.sampleSeconds)) return "";
  return StaleFinding(age, o.sampleSeconds) + ": is varnholt-lve running? (systemctl status varnholt-lve)";
}

bool KnownSortKey(const std::string& key) {
  return std::find(std::begin(kSortKeys), std::end(kSortKeys), key) != std::end(kSortKeys);
}

// The sample interval of the default configuration when it loads, else
// the default one. A configuration named by -config must load.
base::Result<int64_t> SampleSeconds(const std::string& configPath, bool given) {
  auto cfg = config::Load(configPath);
  if (cfg) return (*cfg)->LVE.SampleSeconds;
  if (given) return std::unexpected(cfg.error());
  config::Config defaults;
  defaults.Defaults();
  return defaults.LVE.SampleSeconds;
}

// The one line for accounts whose limits are not in force (of those
// shown), or empty when all are in force or no daemon has said.
std::string EnforcementFinding(const store::StatusFile& sf, const StatusHost& host) {
  if (host.enforcementPath.empty()) return "";
  auto ef = store::LoadEnforcement(host.enforcementPath);
  if (!ef) return "";
  std::vector<std::string> names;
  for (const auto& name : store::NotInForce(*ef))
    if (sf.Accounts.contains(name)) names.push_back(name);
  if (names.empty()) return "";
  return "limits of " + std::to_string(names.size()) + " account(s) not in force: " + store::NameList(names) +
         " (varnholt-lve limits)";
}

// -max-age: data older than that fails the command, after the output.
base::Status CheckMaxAge(const Options& o, const store::StatusFile& sf, const StatusHost& host) {
  if (o.maxAge < 0) return base::Ok();
  int64_t age = store::AgeSeconds(sf, host.now());
  if (age <= o.maxAge) return base::Ok();
  return base::Fail(StaleFinding(age, o.sampleSeconds) + ", older than -max-age " + o.maxAgeText);
}

// The lines above a table frame: what the operator must not miss while
// the screen keeps redrawing.
// The finding for a sort word outside the list, or empty.
std::string SortFinding(const Options& o) {
  if (KnownSortKey(o.sort)) return "";
  std::string text = "sorted by cpu: " + base::Quote(o.sort) + " is not one of ";
  for (const char* k : kSortKeys) {
    // Two appends: GCC 12 at -O3 takes "|" + text for an overlapping
    // copy (a -Wrestrict false positive).
    if (k != kSortKeys[0]) text += '|';
    text += k;
  }
  return text;
}

std::string FrameNotes(const std::vector<std::string>& findings) {
  std::string notes;
  for (const auto& f : findings)
    if (!f.empty()) notes += f + "\n";
  return notes;
}

base::Status Watch(const Options& o, const StatusHost& host, std::ostream& out, std::ostream& err,
                   const WatchWait& wait) {
  // Screen control only where a screen is: a pipe or file gets the frames
  // one after another, and JSON stays a stream of plain documents, one a
  // line so that a reader can take each as it comes.
  const bool clear = host.terminal && !o.json;
  for (bool first = true;; first = false) {
    auto sf = Select(o, host.statusPath);
    if (!sf) return std::unexpected(sf.error());
    auto body = Render(o, *sf, 0);
    if (!body) return std::unexpected(body.error());
    std::string stale = Staleness(o, *sf, host), limits = EnforcementFinding(*sf, host);
    std::string frame = clear ? kClearScreen : (first || o.json ? "" : "\n");
    if (!o.json) frame += FrameNotes({stale, SortFinding(o), limits});
    if (auto st = base::WriteAll(out, frame + *body); !st) return st;
    if (o.json)
      for (const auto& f : {stale, limits})
        if (!f.empty()) Warn(err, f);
    if (auto st = CheckMaxAge(o, *sf, host); !st) return st;
    if (!wait(o.watch)) return base::Ok();
  }
}

// The keys that sort a watched screen.
constexpr struct {
  char key;
  const char* sort;
} kScreenKeys[] = {{'c', "cpu"}, {'m', "mem"}, {'e', "ep"}, {'n', "nproc"}, {'i', "io"}, {'o', "iops"}};

// The sort word of a key, or nullptr.
const char* SortForKey(int key) {
  for (const auto& k : kScreenKeys)
    if (k.key == key) return k.sort;
  return nullptr;
}

// The line that says how the screen refreshes and what the keys do.
std::string KeysLine(const Options& o) {
  std::string line = "every " + std::to_string(o.watch) + "s · sorted by " + (KnownSortKey(o.sort) ? o.sort : "cpu") +
                     " · q quit · sort:";
  for (const auto& k : kScreenKeys) {
    line += ' ';
    line += k.key;
    line += ' ';
    line += k.sort;
  }
  return line + "\n";
}

// The text's lines, without their newlines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The line cut to `cols` characters (0: kept whole). Counted as UTF-8 code
// points: the frame's texts have their control characters escaped, and its
// wide marks (·, ∞) take one column each.
std::string CutWidth(const std::string& line, int cols) {
  if (cols <= 0) return line;
  size_t seen = 0;
  for (size_t i = 0; i < line.size(); i++) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (seen++ == static_cast<size_t>(cols)) return line.substr(0, i);
  }
  return line;
}

// Characters as a terminal shows them: UTF-8 code points.
size_t Width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The column of the sort word: the usage column it orders by.
size_t SortColumn(const std::string& sort) {
  for (size_t i = 0; i < std::size(kSortKeys); i++)
    if (sort == kSortKeys[i]) return 2 + 2 * i;
  return 2;  // cpu
}

// The column header and the rows of a watched screen, as the table aligns
// them (right-aligned, two spaces of padding), with as many columns as fit
// `cols`: columns go from the right, never the one sorted by. Cells at or
// past their limit are marked: in reverse video where NO_COLOR is set, in
// bold red otherwise.
std::vector<std::string> ScreenGrid(const store::StatusFile& sf, const std::string& sort, int cols, bool colour) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<bool>> marks;
  std::vector<std::string> header;
  const std::string_view names = kHeader;
  for (size_t at = 0, tab; (tab = names.find('\t', at)) != std::string_view::npos; at = tab + 1)
    header.emplace_back(names.substr(at, tab - at));
  rows.push_back(header);
  marks.emplace_back(header.size(), false);
  for (const auto& name : SortedNames(sf, sort)) {
    rows.push_back(RowCells(name, sf.Accounts.at(name)));
    marks.push_back(AtLimit(sf.Accounts.at(name)));
  }
  std::vector<size_t> width(header.size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); i++) width[i] = std::max(width[i], Width(r[i]) + 2);
  std::vector<bool> shown(header.size(), true);
  size_t total = 0;
  for (size_t w : width) total += w;
  const size_t keep = SortColumn(sort);
  for (size_t i = header.size(); cols > 0 && total > static_cast<size_t>(cols) && i-- > 1;) {
    if (i == keep) continue;
    shown[i] = false;
    total -= width[i];
  }
  const std::string on = colour ? "\x1b[1;31m" : "\x1b[7m", off = colour ? "\x1b[22;39m" : "\x1b[27m";
  std::vector<std::string> lines;
  for (size_t r = 0; r < rows.size(); r++) {
    std::string plain, line;
    for (size_t i = 0; i < rows[r].size(); i++) {
      if (!shown[i]) continue;
      const std::string pad(width[i] - Width(rows[r][i]), ' ');
      plain += pad + rows[r][i];
      line += pad + (marks[r][i] ? on + rows[r][i] + off : rows[r][i]);
    }
    // What still does not fit is cut, marks and all.
    lines.push_back(cols > 0 && Width(plain) > static_cast<size_t>(cols) ? CutWidth(plain, cols) : line);
  }
  return lines;
}

// One frame for a terminal of the given size: notes, the keys line and the
// title, the column header, then as many rows as fit, the last line saying
// how many did not. The terminal's last line stays empty: a newline there
// would scroll the top of the frame away.
std::string ScreenFrame(const Options& o, const store::StatusFile& sf, const std::vector<std::string>& findings,
                        TermSize size, bool colour) {
  std::vector<std::string> top = Lines(FrameNotes(findings) + KeysLine(o) + Title(sf));
  std::vector<std::string> grid = ScreenGrid(sf, o.sort, size.cols, colour);  // header first
  top.push_back(grid.front());
  const size_t rows = grid.size() - 1;
  size_t shown = rows;
  if (size.rows > 0) {
    const size_t room = static_cast<size_t>(size.rows) - 1;
    if (top.size() + rows > room) shown = room > top.size() + 1 ? room - top.size() - 1 : 0;
  }
  std::string frame = kClearScreen;
  for (size_t i = 0; i + 1 < top.size(); i++) frame += CutWidth(top[i], size.cols) + "\n";
  frame += top.back() + "\n";
  for (size_t i = 1; i <= shown; i++) frame += grid[i] + "\n";
  if (shown < rows) frame += CutWidth("(" + std::to_string(rows - shown) + " more below)", size.cols) + "\n";
  return frame;
}

base::Status WatchScreen(Options o, const StatusHost& host, std::ostream& out, const WatchKeys& keys) {
  while (true) {
    auto sf = Select(o, host.statusPath);
    if (!sf) return std::unexpected(sf.error());
    if (auto st = base::WriteAll(
            out, ScreenFrame(o, *sf, {Staleness(o, *sf, host), SortFinding(o), EnforcementFinding(*sf, host)},
                             keys.size(), host.colour));
        !st)
      return st;
    out.flush();
    if (auto st = CheckMaxAge(o, *sf, host); !st) return st;
    int key = keys.next(o.watch);
    // Ctrl-C and Ctrl-D arrive as bytes: the keyboard's signals are off.
    if (key < 0 || key == 'q' || key == 'Q' || key == 3 || key == 4) return base::Ok();
    if (const char* sort = SortForKey(key)) o.sort = sort;
  }
}

}  // namespace

StatusHost RealStatusHost(const std::ostream& out) {
  StatusHost h;
  h.statusPath = store::kStatusPath;
  h.configPath = config::kDefaultPath;
  h.enforcementPath = store::kEnforcementPath;
  h.now = base::Now;
  h.terminal = &out == &std::cout && isatty(STDOUT_FILENO) == 1;
  h.keyboard = h.terminal && isatty(STDIN_FILENO) == 1;
  const char* noColour = std::getenv("NO_COLOR");
  h.colour = noColour == nullptr || noColour[0] == '\0';
  return h;
}

base::Status RunStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* flagExit,
                       const StatusHost& host) {
  *flagExit = -1;
  Options o;
  base::FlagSet fs("status");
  fs.Bool("json", &o.json, false, "JSON output");
  fs.String("sort", &o.sort, "cpu", "sort by cpu|mem|ep|nproc|io|iops");
  fs.Int("watch", &o.watch, 0, "redraw every N seconds until interrupted");
  std::string configPath;
  fs.String("config", &configPath, host.configPath, "agent config file (for its sample interval)");
  fs.String("max-age", &o.maxAgeText, "", "fail when the data is older than DURATION (e.g. 30s, 5m)");
  fs.Describe(HelpText(host.top ? kTopHelp : kStatusHelp));
  if (auto code = fs.Parse(args, err)) {
    *flagExit = *code;
    return base::Ok();
  }
  if (fs.Given("max-age") && !ParseSince(o.maxAgeText, &o.maxAge)) {
    err << "invalid value " << base::Quote(o.maxAgeText) << " for flag -max-age: a duration such as 30s, 5m or 1h\n"
        << fs.Usage();
    *flagExit = 2;
    return base::Ok();
  }
  if (fs.Given("watch") && o.watch <= 0) {
    // Zero would redraw without pause and a negative period means nothing:
    // refused the way a malformed flag is.
    err << "invalid value \"" << o.watch << "\" for flag -watch: must be a number of seconds above 0\n" << fs.Usage();
    *flagExit = 2;
    return base::Ok();
  }
  o.account = AccountArg(fs.Args(), err);
  auto sample = SampleSeconds(configPath, fs.Given("config"));
  if (!sample) return std::unexpected(sample.error());
  o.sampleSeconds = *sample;
  if (o.watch > 0 && host.terminal && host.keyboard && !o.json) {
    if (host.keys.next) return WatchScreen(o, host, out, host.keys);
    RawTerminal term;
    return WatchScreen(o, host, out, term.Keys());
  }
  if (o.watch > 0) {
    if (host.wait) return Watch(o, host, out, err, host.wait);
    SignalWait signals;
    return Watch(o, host, out, err, std::ref(signals));
  }
  auto sf = Select(o, host.statusPath);
  if (!sf) return std::unexpected(sf.error());
  auto text = Render(o, *sf);
  if (!text) return std::unexpected(text.error());
  if (auto st = base::WriteAll(out, *text); !st) return st;
  for (const auto& f : {Staleness(o, *sf, host), o.json ? "" : SortFinding(o), EnforcementFinding(*sf, host)})
    if (!f.empty()) Warn(err, f);
  return CheckMaxAge(o, *sf, host);
}

}  // namespace cli
