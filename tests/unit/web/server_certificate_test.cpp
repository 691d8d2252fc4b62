// The HTTPS server's look at its certificate's dates at start, on the calendar of the clock it is given.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "extension/webserver/server.h"
#include "tests/unit/captured_log.h"
#include "tests/unit/core/temp_directory.h"
#include "tests/unit/fake_clock.h"

namespace extension::webserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Writes a self-signed certificate valid from 2030-01-01 to 2031-01-01 (UTC) and its key.
void WriteCertificate(const fs::path& certificatePath, const fs::path& keyPath) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), "20300101000000Z"), 1);
  ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), "20310101000000Z"), 1);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<FILE, decltype(&std::fclose)> certificateFile(std::fopen(certificatePath.c_str(), "w"), &std::fclose);
  std::unique_ptr<FILE, decltype(&std::fclose)> keyFile(std::fopen(keyPath.c_str(), "w"), &std::fclose);
  ASSERT_TRUE(certificateFile && keyFile);
  ASSERT_EQ(PEM_write_X509(certificateFile.get(), certificate.get()), 1);
  ASSERT_EQ(PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

struct DateCase {
  const char* name;
  system_clock::time_point now;       // the calendar of the server's clock at start
  std::vector<std::string> warnings;  // what the start logs
};

class CertificateDateTest : public testing::TestWithParam<DateCase> {
 protected:
  void TearDown() override {
    runtime_.Stop();
    server_.reset();
  }

  testing_support::TempDirectory directory_;
  testing_clock::FakeClock clock_;  // the server's, so it outlives the server
  testing_log::CapturedLog log_;
  Runtime runtime_;
  std::unique_ptr<Server> server_;
};

// The real calendar is years before the certificate's dates: only the given clock can make it valid or expired.
TEST_P(CertificateDateTest, StartWarnsByTheClocksCalendar) {
  const fs::path certificatePath = directory_ / "cert.pem";
  const fs::path keyPath = directory_ / "key.pem";
  WriteCertificate(certificatePath, keyPath);
  clock_.SetWallNow(GetParam().now);
  config::ServerSettings config;
  config.port = 0;
  config.tls = config::TlsFiles{.certificate = certificatePath.string(), .key = keyPath.string()};
  Limits limits;
  limits.clock = &clock_;
  auto started = Server::Start(log_, runtime_, config, nullptr, nullptr, limits);
  ASSERT_TRUE(started) << started.error().text;
  server_ = std::move(*started);
  std::vector<std::string> expected;
  for (const auto& warning : GetParam().warnings) {
    expected.push_back(fmt::format(fmt::runtime(warning), config.tls->certificate));
  }
  EXPECT_EQ(log_.Lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateDateTest,
    testing::Values(DateCase{"Valid", sys_days{year{2030} / 6 / 1}, {}},
                    DateCase{"Expired",
                             sys_days{year{2031} / 2 / 1},
                             {"Warning: the certificate {} expired on 2031-01-01 00:00:00 UTC: browsers refuse this "
                              "agent's HTTPS until it is replaced"}},
                    DateCase{"NotYetValid",
                             sys_days{year{2029} / 12 / 1},
                             {"Warning: the certificate {} is not valid before 2030-01-01 00:00:00 UTC: browsers "
                              "refuse this agent's HTTPS until then (or the clock is wrong)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An expired certificate is said again once a day of the server's clock, for as long as it is served.
TEST(CertificateDailyWarningTest, AnExpiredCertificateIsToldAgainEachDay) {
  testing_support::TempDirectory directory;
  const fs::path certificatePath = directory / "cert.pem";
  const fs::path keyPath = directory / "key.pem";
  WriteCertificate(certificatePath, keyPath);
  auto clock = std::make_shared<testing_clock::FakeClock>();
  clock->SetWallNow(sys_days{year{2031} / 2 / 1});
  testing_log::CapturedLog log;
  Runtime runtime;
  config::ServerSettings config;
  config.port = 0;
  config.tls = config::TlsFiles{.certificate = certificatePath.string(), .key = keyPath.string()};
  Limits limits;
  limits.clock = clock.get();
  auto started = Server::Start(log, runtime, config, nullptr, nullptr, limits);
  ASSERT_TRUE(started) << started.error().text;
  runtime.Run();
  // The deadline check and the daily look have set their timers; each move below wakes some of them, which
  // log what they have to and set their timers again.
  ASSERT_TRUE(clock->AwaitWakesAskedFor(2));
  const auto settle = [&](api::Clock::Duration by) {
    const auto asked = clock->WakesAskedFor();
    return clock->AwaitWakesAskedFor(asked + clock->Advance(by));
  };
  const std::string warning = fmt::format(
      "Warning: the certificate {} expired on 2031-01-01 00:00:00 UTC: browsers refuse this agent's HTTPS until it "
      "is replaced",
      certificatePath.string());
  ASSERT_EQ(log.Lines(), std::vector<std::string>{warning});
  ASSERT_TRUE(settle(hours(24) - seconds(1)));
  EXPECT_EQ(log.Lines().size(), 1u);
  ASSERT_TRUE(settle(seconds(1)));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{warning, warning}));
  ASSERT_TRUE(settle(hours(24)));
  EXPECT_EQ(log.Lines().size(), 3u);
  runtime.Stop();
  started->reset();
}

}  // namespace
}  // namespace extension::webserver
