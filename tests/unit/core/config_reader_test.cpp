/*
 * Checks how a configuration is read from a JSON file and how unset fields get their defaults. One
 * group hands RedefineConfig a Config built in memory and compares the whole struct; the others
 * call GetConfig with a real path, so opening, reading, decoding and defaulting run in a row.
 * Those share a fixture that makes a new temporary directory for each test. The failure groups
 * compare the full error text, so a changed wording in the reader breaks them.
 */
#include "extension/config/config_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "temp_directory.h"

namespace extension::config {
namespace {

using model::config::Config;
using testing_support::TempDirectory;
using testing_support::WriteFile;

struct RedefineCase {
  const char* name;
  Config given;
  Config expected;
};

class RedefineConfigTest : public testing::TestWithParam<RedefineCase> {};

TEST_P(RedefineConfigTest, FillsDefaultsOfZeroAndEmptyFields) {
  Config config = GetParam().given;
  // RedefineConfig fills its argument in place, so the test works on a copy of the constant
  // parameter.
  RedefineConfig(config);
  EXPECT_EQ(config, GetParam().expected);
}

// What a Config with nothing set turns into. The server and log values are positional, so a field
// added or moved in those structs shifts them here. Booleans, the device and the log's text stay
// false or empty; the zeros become 5000, 5, 3 and 14.
const Config ALL_DEFAULTS{
    .server = {5000, false, "cert.pem", "key.pem", false, "*"}, .device = {}, .log = {false, "", 5, 3, 14}};

// The rules differ by field. A port of zero or below is replaced, so -8 becomes 5000, while 1 and
// even 70000 stay, as there is no upper check. Log numbers are replaced only at exactly zero, so
// -1, -2 and -3 survive.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedefineConfigTest,
    testing::Values(
        RedefineCase{"ZeroConfig", {}, ALL_DEFAULTS},
        RedefineCase{"NegativePortBecomesDefault", {.server = {.port = -8}}, ALL_DEFAULTS},
        RedefineCase{"PortOneKept",
                     {.server = {.port = 1}},
                     {.server = {1, false, "cert.pem", "key.pem", false, "*"}, .log = {false, "", 5, 3, 14}}},
        RedefineCase{"PortBeyondTcpRangeKept",
                     {.server = {.port = 70000}},
                     {.server = {70000, false, "cert.pem", "key.pem", false, "*"}, .log = {false, "", 5, 3, 14}}},
        RedefineCase{"NegativeLogNumbersKept",
                     {.log = {.maxSize = -1, .maxBackups = -2, .maxAge = -3}},
                     {.server = ALL_DEFAULTS.server, .log = {false, "", -1, -2, -3}}},
        RedefineCase{
            "SetValuesKept",
            {.server = {8080, true, "c", "k", true, "h"}, .device = {"COM1"}, .log = {true, "a.log", 1, 2, 3}},
            {.server = {8080, true, "c", "k", true, "h"}, .device = {"COM1"}, .log = {true, "a.log", 1, 2, 3}}},
        RedefineCase{"CertificateDefaultsEvenWithoutSsl",
                     {.server = {.useSsl = false, .keyFilePath = "k"}},
                     {.server = {5000, false, "cert.pem", "k", false, "*"}, .log = {false, "", 5, 3, 14}}}),
    [](const auto& info) { return info.param.name; });

// GetConfig reads a real file.
class GetConfigTest : public testing::Test {
 protected:
  void SetUp() override { directory_ = std::make_unique<TempDirectory>(); }

  api::Result<Config> GetConfigFrom(const std::string& content) {
    const auto path = (*directory_ / "conf.json").string();
    WriteFile(path, content);
    return GetConfig(path);
  }

  std::unique_ptr<TempDirectory> directory_;
};

TEST_F(GetConfigTest, EmptyObjectGivesEveryDefault) {
  const auto config = GetConfigFrom("{}");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(*config, ALL_DEFAULTS);
}

TEST_F(GetConfigTest, ValuesFromTheFileThenDefaults) {
  // A port of 0 written in the file counts as unset and becomes 5000, which shows that defaults
  // are applied after decoding. The absent log field gets 3 and the explicit -1 stays.
  const auto config = GetConfigFrom(R"({"server":{"server_port":0,"use_ws":true},"log":{"max_size":-1}})");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(config->server.port, 5000);
  EXPECT_TRUE(config->server.useWs);
  EXPECT_EQ(config->log.maxSize, -1);
  EXPECT_EQ(config->log.maxBackups, 3);
}

// A path that cannot be read as a file: its error names the step and the path.
struct UnreadablePathCase {
  const char* name;
  const char* inDirectory;  // the path below the test's directory; empty: the directory itself
  const char* step;
  const char* error;  // what follows "<step> <path>: "
};

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class UnreadablePathTest : public GetConfigTest, public testing::WithParamInterface<UnreadablePathCase> {};

TEST_P(UnreadablePathTest, GivesTheErrorOfItsStep) {
  const std::string inDirectory = GetParam().inDirectory;
  const auto path = inDirectory.empty() ? directory_->Path().string() : (*directory_ / inDirectory).string();
  const auto config = GetConfig(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text, std::string(GetParam().step) + " " + path + ": " + GetParam().error);
}

// On POSIX a directory can be opened for reading and fails only at the read, which is why the two
// cases name different steps.
INSTANTIATE_TEST_SUITE_P(Cases, UnreadablePathTest,
                         testing::Values(UnreadablePathCase{"MissingFileGivesTheOpenError", "missing.json", "open",
                                                            "no such file or directory"},
                                         UnreadablePathCase{"DirectoryGivesTheReadError", "", "read",
                                                            "is a directory"}),
                         [](const auto& info) { return info.param.name; });

struct BadContentCase {
  const char* name;
  const char* content;
  const char* error;
};

class BadContentTest : public GetConfigTest, public testing::WithParamInterface<BadContentCase> {};

TEST_P(BadContentTest, GivesTheDecodersError) {
  const auto config = GetConfigFrom(GetParam().content);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text, GetParam().error);
}

// Decoding errors come without a step or path in front, unlike those of opening and reading. A
// quoted "5000" is not converted to a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadContentTest,
    testing::Values(BadContentCase{"EmptyFileGivesEof", "", "EOF"},
                    BadContentCase{"PortAsStringGivesTheTypeError", R"({"server":{"server_port":"5000"}})",
                                   "json: cannot unmarshal string into config field server.server_port of type int32"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace extension::config
