#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "extension/platform/handle.h"
#include "extension/service_host/agent_service.h"
#include "extension/service_host/systemd_framework.h"
#include "extension/starter/starter.h"
#include "tests/unit/captured_log.h"
#include "tests/unit/fake_clock.h"

namespace extension::service_host {
namespace {

class CountingHandler final : public api::Handler {
 public:
  std::atomic<int> destroyed = 0;
  void Destroy() override { ++destroyed; }
  api::Result<model::Policy> GetData() override { return model::Policy{}; }
  api::Result<std::vector<model::Reader>> GetReaders() override { return std::vector<model::Reader>{}; }
  void Init(const model::config::DeviceConfig&) override {}
};

// A service whose Run calls nothing back; what Start does with its answers is under test.
class ScriptedService final : public Service {
 public:
  api::Result<std::unique_ptr<logger::Sink>> errorSink = nullptr;
  api::Status runResult;
  api::Result<std::unique_ptr<logger::Sink>> ErrorSink() override { return std::move(errorSink); }
  api::Status Run() override { return runResult; }
};

// A service manager's log: keeps the lines as they come, undated, as such a log does.
class RecordingSink final : public logger::Sink {
 public:
  explicit RecordingSink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  std::string Format(api::Clock::WallTime, std::string_view message) const override { return std::string(message); }
  api::Status Write(std::string_view line) override {
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

class ScriptedFramework final : public Framework {
 public:
  api::Result<std::unique_ptr<Service>> next;
  api::Result<std::unique_ptr<Service>> New(Interface&, const ServiceConfig&) override { return std::move(next); }
};

// An agent that counts its stops; with `finishes` false, its stop leaves a device call running.
class CountingAgent final : public initializer::Agent {
 public:
  explicit CountingAgent(std::shared_ptr<std::atomic<int>> stops, bool finishes = true)
      : stops_(std::move(stops)), finishes_(finishes) {}
  bool Stop() override {
    ++*stops_;
    return finishes_;
  }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
  bool finishes_;
};

class AgentServiceTest : public testing::Test {
 protected:
  AgentService::StartAgent Starting() {
    return [this]() -> std::expected<std::unique_ptr<initializer::Agent>, int> {
      ++starts_;
      return std::make_unique<CountingAgent>(stops_);
    };
  }
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
  int starts_ = 0;
  ScriptedService service_;
};

TEST_F(AgentServiceTest, StartRunsTheStartUpAndStopStopsTheAgent) {
  AgentService callbacks(Starting());
  ASSERT_TRUE(callbacks.Start(service_));
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(*stops_, 0);
  EXPECT_TRUE(callbacks.Stop(service_));
  EXPECT_EQ(*stops_, 1);
  EXPECT_EQ(callbacks.StartFailure(), 0);
  EXPECT_FALSE(callbacks.LeftDeviceCallRunning());
}

TEST_F(AgentServiceTest, AStopThatLeftADeviceCallRunningIsRemembered) {
  AgentService callbacks([this]() -> std::expected<std::unique_ptr<initializer::Agent>, int> {
    return std::make_unique<CountingAgent>(stops_, false);
  });
  ASSERT_TRUE(callbacks.Start(service_));
  EXPECT_TRUE(callbacks.Stop(service_));  // the stop itself succeeded: the service reports stopped
  EXPECT_TRUE(callbacks.LeftDeviceCallRunning());
}

TEST_F(AgentServiceTest, FailedStartUpFailsStartAndKeepsItsExitStatus) {
  AgentService callbacks(
      []() -> std::expected<std::unique_ptr<initializer::Agent>, int> { return std::unexpected(2); });
  EXPECT_FALSE(callbacks.Start(service_));
  EXPECT_EQ(callbacks.StartFailure(), 2);
  EXPECT_TRUE(callbacks.Stop(service_));  // a stop request after a failed start finds nothing to stop
}

// A framework that runs the callbacks as a service manager would: Start, then Stop.
class CallingService final : public Service {
 public:
  explicit CallingService(Interface& callbacks) : callbacks_(callbacks) {}
  api::Result<std::unique_ptr<logger::Sink>> ErrorSink() override {
    return std::make_unique<RecordingSink>(std::make_shared<std::vector<std::string>>());
  }
  api::Status Run() override {
    if (auto started = callbacks_.Start(*this); !started) return started;
    return callbacks_.Stop(*this);
  }

 private:
  Interface& callbacks_;
};

class CallingFramework final : public Framework {
 public:
  api::Result<std::unique_ptr<Service>> New(Interface& callbacks, const ServiceConfig&) override {
    return std::make_unique<CallingService>(callbacks);
  }
};

struct FrameworkFailureCase {
  const char* name;
  std::function<void(ScriptedFramework&)> arrange;
  std::string logged;  // the framework's error, through the agent's logger: the framework has no other yet
};

class FrameworkFailureTest : public testing::TestWithParam<FrameworkFailureCase> {};

TEST_P(FrameworkFailureTest, EndsWithStatusOne) {
  ScriptedFramework framework;
  GetParam().arrange(framework);
  testing_clock::FakeClock clock;
  testing_log::CapturedLog log;
  CountingHandler handler;
  EXPECT_EQ(starter::RunService(log, {"n", "n", "n"}, handler, clock, {"prog"}, framework), 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{GetParam().logged});
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameworkFailureTest,
                         testing::Values(FrameworkFailureCase{"CannotCreateTheService",
                                                              [](ScriptedFramework& framework) {
                                                                framework.next =
                                                                    api::Fail("service manager unreachable");
                                                              },
                                                              "service manager unreachable"},
                                         FrameworkFailureCase{"ServiceWithoutLogger",
                                                              [](ScriptedFramework& framework) {
                                                                auto service = std::make_unique<ScriptedService>();
                                                                service->errorSink = api::Fail("no event log");
                                                                framework.next =
                                                                    std::unique_ptr<Service>(std::move(service));
                                                              },
                                                              "no event log"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunTest, RunFailureGoesToTheServiceLoggerAndEndsWithStatusOne) {
  ScriptedFramework framework;
  auto service = std::make_unique<ScriptedService>();
  const auto managerLog = std::make_shared<std::vector<std::string>>();
  service->errorSink = std::make_unique<RecordingSink>(managerLog);
  service->runResult = api::Fail("lost the service manager");
  framework.next = std::unique_ptr<Service>(std::move(service));
  testing_clock::FakeClock clock;
  testing_log::CapturedLog log;
  CountingHandler handler;
  EXPECT_EQ(starter::RunService(log, {"n", "n", "n"}, handler, clock, {"prog"}, framework), 1);
  EXPECT_EQ(*managerLog, std::vector<std::string>{"lost the service manager"});
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RunTest, BadCommandLineEndsWithItsOwnStatusAndNothingForTheServiceLogger) {
  CallingFramework framework;
  testing_clock::FakeClock clock;
  testing_log::CapturedLog log;
  CountingHandler handler;
  testing::internal::CaptureStderr();
  const int status = starter::RunService(log, {"n", "n", "n"}, handler, clock, {"prog", "-x"}, framework);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(written.starts_with("flag provided but not defined: -x\nUsage of prog:")) << written;
  EXPECT_TRUE(log.Lines().empty());  // the command line's words are for the person who typed it, undated
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  NotifySocket() {
    path = std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    socket = platform::FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { std::filesystem::remove(path); }
  std::string Receive() {
    char buffer[256];
    const ssize_t n = ::recv(socket.Get(), buffer, sizeof buffer, 0);
    return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
  }
  std::filesystem::path path;
  platform::FileDescriptor socket;
};

// Under systemd the service's own failures go with the agent's lines: they land where the agent's do.
TEST(SystemdFrameworkTest, ServiceErrorsGoWhereTheAgentsLinesGo) {
  testing_log::CapturedLog log;
  SystemdFramework framework;
  AgentService callbacks(
      []() -> std::expected<std::unique_ptr<initializer::Agent>, int> { return std::unexpected(1); });
  auto service = framework.New(callbacks, {"n", "n", "n"});
  ASSERT_TRUE(service);
  auto errorSink = (*service)->ErrorSink();
  ASSERT_TRUE(errorSink);
  log.SetErrorSink(std::move(*errorSink));
  log.Error("lost the service manager");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"lost the service manager"});
}

TEST(NotifyTest, SendsTheStateAsOneDatagram) {
  NotifySocket manager;
  ASSERT_TRUE(Notify(manager.path.string(), "READY=1"));
  EXPECT_EQ(manager.Receive(), "READY=1");
}

TEST(NotifyTest, NothingToDoWithoutASocket) { EXPECT_TRUE(Notify("", "READY=1")); }

TEST(NotifyTest, UnreachableSocketIsAnError) { EXPECT_FALSE(Notify("/nonexistent/notify.sock", "READY=1")); }

}  // namespace
}  // namespace extension::service_host
