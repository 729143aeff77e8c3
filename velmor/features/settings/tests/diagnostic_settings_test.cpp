/*
 * Presses the export button of the diagnostics row while prepared folder dialogs answer in place
 * of a user. DiagnosticRowFixture sets up diagnostics inside the folder of the page fixture and
 * then shows the row. Each test prepares the dialog's answer before it clicks, then waits for the
 * row to react before it checks texts or files.
 */
#include <velmor/features/settings/diagnostic_settings.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/folder_dialogs.hpp"
#include "support/settings_page_fixture.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>

namespace velmor::features::settings {
namespace {

namespace fs = std::filesystem;
using testing::SettingsPageFixture;
using testing::spinSettingsUntil;

const QString kExportSaved = QStringLiteral("Diagnostic package saved.");
const QString kExportFailed = QStringLiteral("Could not export diagnostics. Please try again.");

struct DiagnosticRowFixture {
  DiagnosticRowFixture() {
    diagnostics::AppDiagnosticsOptions options;
    options.applicationSupportFolder = [this] { return f.folder.path() / "Support"; };
    options.temporaryFolder = f.folder.path() / "tmp";
    handle = diagnostics::AppDiagnostics::initialize(f.executor, options);
    row = new DiagnosticSettings(*f.container);
    f.show(row, {640, 160});
  }
  // The diagnostics instance is shared by the whole process, so it is reset for the next test.
  // This runs before the members are destroyed, while the executor and the folder it was given
  // still exist.
  ~DiagnosticRowFixture() {
    handle.reset();
    diagnostics::AppDiagnostics::resetInstance();
  }
  [[nodiscard]] std::vector<fs::path> packages(const fs::path& folder) const {
    std::vector<fs::path> found;
    // A missing folder counts as empty; directory_iterator would throw on it.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  }
  bool idle() {
    return spinSettingsUntil([&] {
      auto* button = f.find("export-diagnostics");
      return button != nullptr && button->isEnabled();
    });
  }

  SettingsPageFixture f;
  testing::FolderDialogs dialogs;
  std::shared_ptr<diagnostics::AppDiagnostics> handle;
  DiagnosticSettings* row = nullptr;
};

TEST(DiagnosticSettingsRow, ACancelledDialogWritesAndShowsNothing) {
  DiagnosticRowFixture d;
  // An empty path stands for a cancelled dialog.
  d.dialogs.choose({});
  ASSERT_TRUE(d.f.click("export-diagnostics"));
  // Waiting for the dialog comes first: right after the click the button may still be enabled, and
  // idle() alone could return too early.
  ASSERT_TRUE(spinSettingsUntil([&] { return d.dialogs.shown() == 1; }));
  ASSERT_TRUE(d.idle());
  // Compares the complete list of texts, so a message of either kind would fail the test.
  EXPECT_EQ(d.f.texts(d.row), QStringList{QStringLiteral("Diagnostics")});
}

TEST(DiagnosticSettingsRow, ThePackageLandsInTheChosenFolderWithTheEventsUpToThePress) {
  DiagnosticRowFixture d;
  // Recorded before the click, so the text must turn up in the package.
  diagnostics::AppDiagnostics::failure("settings", "before-export",
                                       std::make_exception_ptr(std::runtime_error("recorded before the press")));
  const fs::path chosen = d.f.folder.path() / "Support case";
  fs::create_directories(chosen);
  d.dialogs.choose(chosen);
  ASSERT_TRUE(d.f.click("export-diagnostics"));
  ASSERT_TRUE(d.f.waitForText(kExportSaved, d.row));
  const auto written = d.packages(chosen);
  ASSERT_EQ(written.size(), 1U);
  EXPECT_TRUE(std::regex_match(written[0].filename().string(), std::regex(R"(velmor-diagnostics-\d{16}\.json)")))
      << written[0];
  std::stringstream text;
  text << std::ifstream(written[0]).rdbuf();
  EXPECT_NE(text.str().find("recorded before the press"), std::string::npos);
}

TEST(DiagnosticSettingsRow, AnUnwritableFolderShowsTheFailureUntilTheNextExportStarts) {
  DiagnosticRowFixture d;
  const fs::path blocker = d.f.folder.path() / "blocker";
  // No folder can be created below a regular file, whatever rights the user has, so the export
  // fails on every machine. The temporary stream closes the file at the end of the statement.
  std::ofstream(blocker) << "a file, not a folder";
  d.dialogs.givePath((blocker / "inside").string());
  ASSERT_TRUE(d.f.click("export-diagnostics"));
  ASSERT_TRUE(d.f.waitForText(kExportFailed, d.row));
  EXPECT_FALSE(d.f.texts(d.row).contains(kExportSaved));

  const fs::path good = d.f.folder.path() / "good";
  fs::create_directories(good);
  // The second export succeeds in the same row, which shows that the old failure text is removed
  // and not left beside the new one.
  d.dialogs.givePath(good.string());
  ASSERT_TRUE(d.f.click("export-diagnostics"));
  ASSERT_TRUE(d.f.waitForText(kExportSaved, d.row));
  EXPECT_FALSE(d.f.texts(d.row).contains(kExportFailed));
}

}  // namespace
}  // namespace velmor::features::settings
