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
  const report::Limits limits{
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

}  // namespace
