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
    .server = {5000, false, "cert.pem", "key.pem", false, "*"}, .device = {}, .log = {false, "", 5, 3, 14}};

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
  const auto config = GetConfigFrom(R"({"server":{"server_port":0,"use_ws":true},"log":{"max_size":-1}})");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(config->server.port, 5000);
  EXPECT_TRUE(config->server.useWs);
  EXPECT_EQ(config->log.maxSize, -1);
  EXPECT_EQ(config->log.maxBackups, 3);
}

TEST_F(GetConfigTest, MissingFileGivesTheOpenError) {
  const auto path = (*directory_ / "missing.json").string();
  const auto config = GetConfig(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text, "open " + path + ": no such file or directory");
}

TEST_F(GetConfigTest, DirectoryGivesTheReadError) {
  const auto path = directory_->Path().string();
  const auto config = GetConfig(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text, "read " + path + ": is a directory");
}

TEST_F(GetConfigTest, EmptyFileGivesEof) {
  const auto config = GetConfigFrom("");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text, "EOF");
}

TEST_F(GetConfigTest, PortAsStringGivesTheTypeError) {
  const auto config = GetConfigFrom(R"({"server":{"server_port":"5000"}})");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text, "json: cannot unmarshal string into config field server.server_port of type int32");
}

}  // namespace
}  // namespace extension::config
