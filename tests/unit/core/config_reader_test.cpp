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
  RedefineConfig(config);
  EXPECT_EQ(config, GetParam().expected);
}

const Config ALL_DEFAULTS{
    .Server = {5000, false, "cert.pem", "key.pem", false, "*"}, .Device = {}, .Log = {false, "", 5, 3, 14}};

INSTANTIATE_TEST_SUITE_P(
    Cases, RedefineConfigTest,
    testing::Values(
        RedefineCase{"ZeroConfig", {}, ALL_DEFAULTS},
        RedefineCase{"NegativePortBecomesDefault", {.Server = {.Port = -8}}, ALL_DEFAULTS},
        RedefineCase{"PortOneKept",
                     {.Server = {.Port = 1}},
                     {.Server = {1, false, "cert.pem", "key.pem", false, "*"}, .Log = {false, "", 5, 3, 14}}},
        RedefineCase{"PortBeyondTcpRangeKept",
                     {.Server = {.Port = 70000}},
                     {.Server = {70000, false, "cert.pem", "key.pem", false, "*"}, .Log = {false, "", 5, 3, 14}}},
        RedefineCase{"NegativeLogNumbersKept",
                     {.Log = {.MaxSize = -1, .MaxBackups = -2, .MaxAge = -3}},
                     {.Server = ALL_DEFAULTS.Server, .Log = {false, "", -1, -2, -3}}},
        RedefineCase{
            "SetValuesKept",
            {.Server = {8080, true, "c", "k", true, "h"}, .Device = {"COM1"}, .Log = {true, "a.log", 1, 2, 3}},
            {.Server = {8080, true, "c", "k", true, "h"}, .Device = {"COM1"}, .Log = {true, "a.log", 1, 2, 3}}},
        RedefineCase{"CertificateDefaultsEvenWithoutSsl",
                     {.Server = {.UseSSL = false, .KeyFilePath = "k"}},
                     {.Server = {5000, false, "cert.pem", "k", false, "*"}, .Log = {false, "", 5, 3, 14}}}),
    [](const auto& info) { return info.param.name; });

// GetConfig reads a real file.
class GetConfigTest : public testing::Test {
 protected:
  void SetUp() override { directory = std::make_unique<TempDirectory>(); }

  api::Result<Config> GetConfigFrom(const std::string& content) {
    const auto path = (*directory / "conf.json").string();
    WriteFile(path, content);
    return GetConfig(path);
  }

  std::unique_ptr<TempDirectory> directory;
};

TEST_F(GetConfigTest, EmptyObjectGivesEveryDefault) {
  const auto config = GetConfigFrom("{}");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(*config, ALL_DEFAULTS);
}

TEST_F(GetConfigTest, ValuesFromTheFileThenDefaults) {
  const auto config = GetConfigFrom(R"({"server":{"server_port":0,"use_ws":true},"log":{"max_size":-1}})");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(config->Server.Port, 5000);
  EXPECT_TRUE(config->Server.UseWs);
  EXPECT_EQ(config->Log.MaxSize, -1);
  EXPECT_EQ(config->Log.MaxBackups, 3);
}

// A path that cannot be read as a file: its error names the step and the path.
struct UnreadablePathCase {
  const char* name;
  const char* inDirectory;  // the path below the test's directory; empty: the directory itself
  const char* step;
  const char* error;  // what follows "<step> <path>: "
};

class UnreadablePathTest : public GetConfigTest, public testing::WithParamInterface<UnreadablePathCase> {};

TEST_P(UnreadablePathTest, GivesTheErrorOfItsStep) {
  const std::string inDirectory = GetParam().inDirectory;
  const auto path = inDirectory.empty() ? directory->Path().string() : (*directory / inDirectory).string();
  const auto config = GetConfig(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text, std::string(GetParam().step) + " " + path + ": " + GetParam().error);
}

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

INSTANTIATE_TEST_SUITE_P(
    Cases, BadContentTest,
    testing::Values(BadContentCase{"EmptyFileGivesEof", "", "EOF"},
                    BadContentCase{"PortAsStringGivesTheTypeError", R"({"server":{"server_port":"5000"}})",
                                   "json: cannot unmarshal string into config field server.server_port of type int32"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace extension::config
