// The history chart in a real browser: Debian's chromium renders it
// headless, and the screenshot is kept as the test's artefact
// (LVE_BINARY_DIR/artefacts/history-chart.png) for a person to look at.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/history.h"
#include "facility.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (fs::exists(p)) return p;
  return {};
}

// Renders file into png; the browser's exit status.
int Screenshot(const std::string& browser, const std::string& file, const std::string& png, const std::string& dir) {
  std::string cmd = browser +
                    " --headless --no-sandbox --disable-gpu --disable-background-networking"
                    " --disable-component-update --disable-sync --no-first-run --user-data-dir=" +
                    dir + "/profile --screenshot=" + png + " --window-size=1100,1300 file://" + file +
                    " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

std::vector<cli::HistoryRow> Day() {
  std::vector<cli::HistoryRow> rows;
  const records::Limits limits{
      .CPUPercent = 100, .MemoryMB = 512, .Tasks = 60, .IOMBps = 5, .IOPS = 400, .EntryProcs = 10};
  for (int64_t h = 0; h < 24; h++) {
    store::Point p{.t = 1'800'000'000 + h * 3600, .dur = 3600, .stat = {}};
    const double wave = static_cast<double>((h * 37) % 24) / 24;
    p.stat.Avg = {20 + 60 * wave, static_cast<uint64_t>((200 + 250 * wave) * 1048576), 2 + h % 5, 10 + h, 1e6 * wave,
                  100 * wave};
    p.stat.Max = {100, static_cast<uint64_t>(510.0 * 1048576), 10, 30 + h, 5e6, 400};
    p.stat.Faults.Mem = h % 6 == 0;
    rows.push_back({p, limits});
  }
  return rows;
}

TEST(HistoryChart, ChromiumRendersItAndTheScreenshotIsKept) {
  const std::string browser = Chromium();
  LVE_NEEDS(!browser.empty(), "chromium is not installed (scripts/setup installs it): the chart was not shown");
  testutil::TempDir dir;
  const std::string svg = dir / "chart.svg", blank = dir / "blank.svg";
  testutil::WriteFile(svg, cli::RenderSVG("alice<&>", Day(), 1'800'000'000, 1'800'000'000 + 86400));
  testutil::WriteFile(blank, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1100\" height=\"1130\">"
                             "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/></svg>");
  ASSERT_EQ(Screenshot(browser, svg, dir / "chart.png", dir.path()), 0);
  ASSERT_EQ(Screenshot(browser, blank, dir / "blank.png", dir.path()), 0);
  // A chart the browser could not read shows an error page or nothing: the
  // picture of six panels of lines and text holds far more than a white page.
  const auto chart = fs::file_size(dir / "chart.png"), white = fs::file_size(dir / "blank.png");
  EXPECT_GT(chart, 4 * white) << "chart " << chart << " bytes, blank page " << white;
  const char* bin = std::getenv("LVE_BINARY_DIR");
  const fs::path artefacts = fs::path(bin ? bin : dir.path()) / "artefacts";
  fs::create_directories(artefacts);
  fs::copy_file(dir / "chart.png", artefacts / "history-chart.png", fs::copy_options::overwrite_existing);
  std::printf("screenshot: %s\n", (artefacts / "history-chart.png").c_str());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The text of the panel with the given key.
std::string PanelOf(const std::string& svg, const std::string& key) {
  size_t at = svg.find("<g class=\"panel\" id=\"panel-" + key + "\">");
  if (at == std::string::npos) return "";
  return svg.substr(at, svg.find("</g>", at) - at);
}

TEST(HistoryChart, ReadAtAPointInTime) {
  testutil::ZoneGuard zone("UTC0");
  auto rows = Day();
  // No IO limit at all; the last hours without a task limit.
  for (auto& r : rows) r.limits.IOMBps = 0;
  for (auto& r : rows) r.point.stat.Max.CPU = 90;
  const int64_t start = rows.front().point.t;
  // Asked from two hours before the data begins.
  const std::string svg = cli::RenderSVG("alice", rows, start - 7200, start + 86400);
  // Time ticks at round hours (a day: every 3 hours), with grid lines.
  for (const char* tick : {">03:00<", ">06:00<", ">09:00<", ">12:00<", ">21:00<"})
    EXPECT_NE(svg.find(tick), std::string::npos) << tick;
  EXPECT_GE(Count(svg, "class=\"grid\""), 6u * 8);
  // Value ticks at round values in the table's units, not the odd top.
  const std::string mem = PanelOf(svg, "mem");
  for (const char* tick : {">0B<", ">200M<", ">400M<", ">600M<"}) EXPECT_NE(mem.find(tick), std::string::npos) << tick;
  // The limit's value on its line; "no limit" where there is none.
  EXPECT_NE(mem.find(">limit 512M<"), std::string::npos);
  EXPECT_NE(PanelOf(svg, "cpu").find(">limit 100%<"), std::string::npos);
  // IO in the unit the panel set it in, MB/s of 10^6 bytes.
  rows.back().limits.IOMBps = 50;
  EXPECT_NE(PanelOf(cli::RenderSVG("alice", rows, start, start + 86400), "io").find(">limit 50MB/s (47.7M/s)<"),
            std::string::npos);
  EXPECT_NE(PanelOf(svg, "io").find(">no limit<"), std::string::npos);
  EXPECT_EQ(PanelOf(svg, "io").find("class=\"lim\""), std::string::npos);
  // Memory faults marked on the memory panel only: every sixth hour.
  EXPECT_EQ(Count(mem, "class=\"fault\""), 4u);
  EXPECT_EQ(Count(PanelOf(svg, "cpu"), "class=\"fault\""), 0u);
  // Each period's figures as a tooltip.
  EXPECT_EQ(Count(mem, "<circle"), 24u);
  EXPECT_NE(mem.find("<title>2027-01-15T08:00:00 (3600s)  avg "), std::string::npos) << mem.substr(0, 2000);
  EXPECT_NE(mem.find("  max 510M  limit 512M  faults 1</title>"), std::string::npos);
  // The span starts where the data does, and the missing part is said.
  EXPECT_NE(svg.find("no data from 2027-01-15T06:00 to 2027-01-15T08:00"), std::string::npos);
  EXPECT_NE(svg.find("alice: 2027-01-15T08:00 to 2027-01-16T08:00"), std::string::npos);
  // The maximum is drawn in a colour of its own, not a paler average.
  EXPECT_NE(svg.find(".max{fill:none;stroke:#e07b00"), std::string::npos);
  EXPECT_NE(svg.find(".avg{fill:none;stroke:#1f5fbf"), std::string::npos);
}

}  // namespace
