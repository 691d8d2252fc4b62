/*
 * Checks how the properties of an install become a plan. RecallChoices fills in the choices that
 * were not given, and PlanInstall turns the full set either into data for later actions or into
 * one line of refusal. Small text helpers carry arguments and messages between the install and the
 * configure tool. The plan tests share a fixture that hands PlanInstall the real RunConfigureTool
 * through a recording callback, so a test sees the result and also whether, and with what
 * arguments, the tool ran. An empty string in the plan means the action has nothing to do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../core/temp_directory.h"
#include "extension/configure/configure.h"
#include "extension/configure/install_plan.h"

namespace extension::configure {
namespace {

using testing_support::TempDirectory;
using testing_support::WriteFile;

// ---- the choices a later install recalls ----

struct RecallCase {
  // Becomes the end of the test's name, so gtest needs it to be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  InstallProperties given;
  InstallProperties remembered;
  InstallProperties expected;
};

class RecallChoicesTest : public testing::TestWithParam<RecallCase> {};

TEST_P(RecallChoicesTest, GivenElseRememberedElseDefault) {
  EXPECT_EQ(RecallChoices(GetParam().given, GetParam().remembered), GetParam().expected);
}

// Each property is settled by itself. In UpgradeKeepsTheSitesChoices the empty SERVICE counts as
// not given, so the remembered "scanner" is taken, not the default "card". In CommandLineWins the
// given "both" and "1" beat the remembered "scanner" and "0", while BROWSER_ORIGIN, found in
// neither set, still appears in the result as an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecallChoicesTest,
    testing::Values(
        RecallCase{"FirstInstall", {}, {}, {{"SERVICE", "card"}, {"AUTOSTART", "1"}, {"BROWSER_ORIGIN", ""}}},
        RecallCase{"UpgradeKeepsTheSitesChoices",
                   {{"SERVICE", ""}},
                   {{"SERVICE", "scanner"}, {"AUTOSTART", "0"}, {"BROWSER_ORIGIN", "https://mis.example"}},
                   {{"SERVICE", "scanner"}, {"AUTOSTART", "0"}, {"BROWSER_ORIGIN", "https://mis.example"}}},
        RecallCase{"CommandLineWins",
                   {{"SERVICE", "both"}, {"AUTOSTART", "1"}},
                   {{"SERVICE", "scanner"}, {"AUTOSTART", "0"}},
                   {{"SERVICE", "both"}, {"AUTOSTART", "1"}, {"BROWSER_ORIGIN", ""}}},
        // What a run without a valid choice gives is checked by CheckConfiguration, not replaced here.
        RecallCase{"AWrongValueStays",
                   {{"AUTOSTART", "yes"}},
                   {},
                   {{"SERVICE", "card"}, {"AUTOSTART", "yes"}, {"BROWSER_ORIGIN", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- clinic_agent_configure's messages in the install's words ----

struct PropertyNamesCase {
  const char* name;
  const char* message;
  const char* expected;
};

class InPropertyNamesTest : public testing::TestWithParam<PropertyNamesCase> {};

TEST_P(InPropertyNamesTest, NamesThePropertiesOutsideQuotes) {
  EXPECT_EQ(InPropertyNames(GetParam().message), GetParam().expected);
}

// Only whole option names outside double quotes are replaced. "--log-dirs" and "--port-x" start
// with known options but go on, so they stay, while the final "--port" becomes PORT. In
// EscapedQuoteStaysQuoted the backslash keeps the inner quote from closing the value, so the
// "--port" after it is still quoted text and must not change: it is what the user typed.
INSTANTIATE_TEST_SUITE_P(
    Cases, InPropertyNamesTest,
    testing::Values(
        PropertyNamesCase{"ProgramNameGoes", "clinic-agent-configure: --port \"x\": not a number",
                          "PORT \"x\": not a number"},
        PropertyNamesCase{"EveryOption", "--use-ssl needs --cert-file and --key-file",
                          "USE_SSL needs CERT_FILE and KEY_FILE"},
        PropertyNamesCase{"QuotedValueStays", "--serial-port \"--port\": no such port",
                          "SERIAL_PORT \"--port\": no such port"},
        PropertyNamesCase{"EscapedQuoteStaysQuoted", "--mode \"a\\\" --port\": not poll or push",
                          "MODE \"a\\\" --port\": not poll or push"},
        PropertyNamesCase{"WholeOptionsOnly", "--log-dirs and --port-x and --port", "--log-dirs and --port-x and PORT"},
        PropertyNamesCase{"NothingToName", "the configuration check failed", "the configuration check failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Parts are joined by a line feed, so an empty part shows as two line feeds in a row and must
// survive the split; losing it would shift an option's value onto the next argument. Empty data
// gives no parts at all, not one empty part.
TEST(ActionDataTest, SplitUndoesJoinWithEmptyParts) {
  const std::vector<std::string> parts = {"--conf-dir", "C:\\ProgramData\\Clinic Agent", "--port", "", "x"};
  EXPECT_EQ(JoinActionData(parts), "--conf-dir\nC:\\ProgramData\\Clinic Agent\n--port\n\nx");
  EXPECT_EQ(SplitActionData(JoinActionData(parts)), parts);
  EXPECT_TRUE(SplitActionData("").empty());  // no data: the action does nothing
}

// Both kinds of separator are dropped, however many there are: "C:\Logs\\/" loses three
// characters. The root keeps its backslash because on Windows "C:" alone means the current folder
// of that drive.
TEST(FolderPathTest, DropsTheTrailingSeparatorsButNotADrivesRoot) {
  EXPECT_EQ(FolderPath("C:\\ProgramData\\Clinic Agent\\"), "C:\\ProgramData\\Clinic Agent");
  EXPECT_EQ(FolderPath("C:\\Logs\\\\/"), "C:\\Logs");
  EXPECT_EQ(FolderPath("C:\\"), "C:\\");
  EXPECT_EQ(FolderPath(""), "");
}

// ---- CheckConfiguration's decision ----

class PlanInstallTest : public testing::Test {
 protected:
  // The properties of a plain install into the test's folder, `changed` on top.
  InstallProperties Properties(const InstallProperties& changed = {}) const {
    // The two folders end in a separator, as Windows Installer writes folder properties. Data()
    // has none, so the comparisons with it also prove that the plan drops it.
    InstallProperties properties = {{"SERVICE", "card"},
                                    {"AUTOSTART", "1"},
                                    {"DATADIR", (folder_.Path() / "data").string() + "/"},
                                    {"LOGDIR", (folder_.Path() / "logs").string() + "/"}};
    // A name already present is overwritten and a new one is added, so a test states only what
    // differs from the plain install.
    for (const auto& [name, value] : changed) properties[name] = value;
    return properties;
  }

  // Runs PlanInstall with the real tool behind it, so refusals come in the tool's own words. The
  // arguments are recorded before the tool is called, so a run that ends in a refusal is counted
  // too.
  std::expected<InstallPlan, std::string> Plan(const InstallProperties& properties) {
    return PlanInstall(
        properties,
        [this](const std::vector<std::string>& arguments) {
          runs_.push_back(arguments);
          return RunConfigureTool(arguments, [this](const std::string& line) { lines_.push_back(line); });
        },
        [this](const std::string& line) { lines_.push_back(line); });
  }

  std::string Data() const { return (folder_.Path() / "data").string(); }

  TempDirectory folder_;
  // One entry for each run of the tool, added up over all Plan calls of a test; clear it before
  // counting the runs of a later call.
  std::vector<std::vector<std::string>> runs_;
  // Receives the lines reported by the tool and those reported by PlanInstall itself, in one
  // sequence.
  std::vector<std::string> lines_;
};

TEST_F(PlanInstallTest, AFirstInstallChecksThenWritesAndStartsTheChosenService) {
  const auto plan = Plan(Properties({{"SERVICE", "scanner"}, {"SERIAL_PORT", "COM3"}, {"PORT", "5123"}}));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Has to be an ASSERT, since runs_[0] is read next.
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].back(), "--check");  // checked only: the deferred action writes
  const auto arguments = SplitActionData(plan->writeConfiguration);
  // Guards the range of four below, which would run past the end of a shorter list.
  ASSERT_GE(arguments.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 4),
            (std::vector<std::string>{"--conf-dir", Data(), "--log-dir", (folder_.Path() / "logs").string()}));
  EXPECT_EQ(arguments.back(), "--keep-existing");
  // Finds the port as an argument of its own, not as part of a longer one.
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "COM3"), arguments.end());
  const std::string file = Data() + "/scanner.json";
  EXPECT_EQ(plan->undoConfiguration, file);
  EXPECT_EQ(plan->protectDataFolder, Data());
  EXPECT_EQ(plan->enableService, JoinActionData({"Barcode scanner extencion", file}));
  EXPECT_EQ(plan->writeBrowserPolicy, "");
  // Planning leaves the disk alone: the file is named in the plan but does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// With scanner.json in place the tool is not run, so the missing SERIAL_PORT goes unnoticed; the
// same properties without the file are refused in TheToolsRefusalIsInPropertyNames. The undo data
// is empty as well, because this install writes no file that would have to be undone.
TEST_F(PlanInstallTest, TheSitesFileStaysAndItsValuesAreNotChecked) {
  std::filesystem::create_directories(Data());
  WriteFile(Data() + "/scanner.json", "{}");
  // No SERIAL_PORT: a scanner workstation's plain upgrade.
  const auto plan = Plan(Properties({{"SERVICE", "scanner"}}));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(plan->writeConfiguration, "");
  EXPECT_EQ(plan->undoConfiguration, "");
  EXPECT_EQ(lines_, std::vector<std::string>{"Keeping the site's " + Data() +
                                             "/scanner.json; the configuration properties are not used"});
  EXPECT_EQ(plan->enableService, JoinActionData({"Barcode scanner extencion", Data() + "/scanner.json"}));
}

// The two cases differ in the undo data. SERVICE=none has no configuration file, so there is
// nothing to undo, while AUTOSTART=0 still gets its card_reader.json and only goes without the
// enabling.
TEST_F(PlanInstallTest, NoServiceOrNoAutostartEnablesNothing) {
  const auto none = Plan(Properties({{"SERVICE", "none"}}));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->enableService, "");
  EXPECT_EQ(none->undoConfiguration, "");
  const auto manual = Plan(Properties({{"AUTOSTART", "0"}}));
  ASSERT_TRUE(manual.has_value()) << manual.error();
  EXPECT_EQ(manual->enableService, "");
  EXPECT_EQ(manual->undoConfiguration, Data() + "/card_reader.json");
}

// Scheme and host are lowered and the port is kept, since browsers compare origins in that form.
// The plan's properties hold just the one value that was rewritten, not the whole input.
TEST_F(PlanInstallTest, TheBrowserOriginGoesToThePolicyAsBrowsersWriteIt) {
  const auto plan = Plan(Properties({{"BROWSER_ORIGIN", "HTTPS://MIS.Example:8443"}}));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->writeBrowserPolicy, "https://mis.example:8443");
  EXPECT_EQ(plan->properties, (InstallProperties{{"BROWSER_ORIGIN", "https://mis.example:8443"}}));
  // The policy is the install's own: the tool never sees the origin.
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(std::find(runs_[0].begin(), runs_[0].end(), "--browser-origin"), runs_[0].end());
}

struct RefusalCase {
  const char* name;
  InstallProperties changed;
  const char* expected;  // the one line; nullptr: any line that names the property
};

// Takes WithParamInterface instead of TestWithParam because PlanInstallTest already derives from
// testing::Test, and a second Test base would be ambiguous.
class PlanInstallRefusalTest : public PlanInstallTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(PlanInstallRefusalTest, StopsTheInstallWithOneLine) {
  const auto plan = Plan(Properties(GetParam().changed));
  ASSERT_FALSE(plan.has_value());
  if (GetParam().expected != nullptr) {
    EXPECT_EQ(plan.error(), GetParam().expected);
  } else {
    // Each case changes a single property, so the first entry is the one the message has to begin
    // with.
    EXPECT_TRUE(plan.error().starts_with(GetParam().changed.begin()->first)) << plan.error();
  }
  EXPECT_TRUE(runs_.empty());  // refused before the tool runs
}

// These values are refused by PlanInstall itself. A value with a line feed cannot be passed on,
// because action data separates its parts by line feeds: "a\nb" would come back as two arguments.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanInstallRefusalTest,
    testing::Values(
        RefusalCase{"Autostart", {{"AUTOSTART", "yes"}}, "AUTOSTART \"yes\": not 0 or 1"},
        RefusalCase{"Service", {{"SERVICE", "printer"}}, "SERVICE \"printer\": not card, scanner, both or none"},
        RefusalCase{"ValueOnTwoLines", {{"ALLOWED_HOSTS", "a\nb"}}, "ALLOWED_HOSTS: a value cannot span lines"},
        RefusalCase{"NotAnOrigin", {{"BROWSER_ORIGIN", "mis.example"}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlanInstallTest, TheToolsRefusalIsInPropertyNames) {
  const auto scanner = Plan(Properties({{"SERVICE", "scanner"}}));
  ASSERT_FALSE(scanner.has_value());
  EXPECT_NE(scanner.error().find("SERIAL_PORT is needed for SERVICE scanner"), std::string::npos) << scanner.error();
  // One case lacks a needed value and the other has a malformed one; both must reach the user
  // without the tool's name or its option spelling.
  for (const auto& changed : {InstallProperties{{"SERVICE", "scanner"}}, InstallProperties{{"PORT", "x"}}}) {
    // The Plan call above the loop and the previous round have left their runs here, and the count
    // below is for this round alone.
    runs_.clear();
    const auto plan = Plan(Properties(changed));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(runs_.size(), 1u);
    EXPECT_EQ(plan.error().find("clinic-agent-configure"), std::string::npos) << plan.error();
    EXPECT_EQ(plan.error().find("--"), std::string::npos) << plan.error();
    EXPECT_NE(plan.error().find(changed.begin()->first), std::string::npos) << plan.error();
  }
}

// Only the key is created, so the message can blame nothing but the certificate. The same
// properties with AUTOSTART=0 pass, since the service is not started by the install.
TEST_F(PlanInstallTest, HttpsWithoutItsCertificateCannotStart) {
  const std::string cert = (folder_.Path() / "agent.crt").string(), key = (folder_.Path() / "agent.key").string();
  WriteFile(key, "key");
  const auto plan = Plan(Properties({{"USE_SSL", "1"}, {"CERT_FILE", cert}, {"KEY_FILE", key}}));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), "Card reader extencion cannot start on " + Data() + "/card_reader.json: CERT_FILE \"" + cert +
                              "\": no such file, and HTTPS (use_ssl) cannot start without it. Put the certificate and "
                              "key there before the install, or install "
                              "with AUTOSTART=0 and start the service once they are there");
  // Started by hand later, once the files are there.
  EXPECT_TRUE(Plan(Properties({{"USE_SSL", "1"}, {"CERT_FILE", cert}, {"KEY_FILE", key}, {"AUTOSTART", "0"}})));
}

// Covers the three outcomes of reading a configuration: a log file, a default Config, whose
// writeToFile is false, and an error, whose text is passed on.
TEST(WhereToLookTest, PointsToTheServicesOwnLog) {
  model::config::Config toFile;
  toFile.log.writeToFile = true;
  toFile.log.logFilePath = "C:\\Logs\\card_reader_service.log";
  EXPECT_EQ(WhereToLook(toFile), "; its log C:\\Logs\\card_reader_service.log says why");
  EXPECT_EQ(WhereToLook(model::config::Config{}),
            "; it logs to standard error, which a service keeps nowhere (LOG_DIR gives it a log file)");
  EXPECT_EQ(WhereToLook(api::Fail("unexpected EOF")), "; its configuration cannot be read: unexpected EOF");
}

}  // namespace
}  // namespace extension::configure
