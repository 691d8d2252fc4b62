#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "extension/windows_service/program.h"
#include "extension/windows_service/starter.h"
#include "extension/windows_service/systemd_framework.h"

namespace extension::windows_service {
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
  api::Result<std::shared_ptr<Logger>> logger;
  api::Status runResult;
  api::Result<std::shared_ptr<Logger>> GetLogger() override { return logger; }
  api::Status Run() override { return runResult; }
};

class RecordingLogger final : public Logger {
 public:
  std::vector<std::string> lines;
  api::Status Error(std::string_view text) override {
    lines.emplace_back(text);
    return {};
  }
};

class ScriptedFramework final : public Framework {
 public:
  api::Result<std::unique_ptr<Service>> next;
  api::Result<std::unique_ptr<Service>> New(Interface&, const ServiceConfig&) override { return std::move(next); }
};

class ProgramTest : public testing::Test {
 protected:
  std::shared_ptr<CountingHandler> handler = std::make_shared<CountingHandler>();
  ScriptedService service;
};

TEST_F(ProgramTest, StartReturnsWhileTheStartUpTaskRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running = false;
  program callbacks(handler, [&running, released] {
    running = true;
    released.wait();
  });
  ASSERT_TRUE(callbacks.Start(service));
  while (!running) std::this_thread::yield();
  release.set_value();
}

TEST_F(ProgramTest, StopDestroysTheHandlerExactlyOnce) {
  program callbacks(handler, [] {});
  EXPECT_TRUE(callbacks.Stop(service));
  EXPECT_TRUE(callbacks.Stop(service));
  EXPECT_EQ(handler->destroyed, 1);
}

TEST(StartTest, FrameworkThatCannotCreateTheServiceEndsTheProcess) {
  EXPECT_EXIT(
      {
        ScriptedFramework framework;
        framework.next = api::Fail("service manager unreachable");
        Start({"n", "n", "n"}, std::make_shared<CountingHandler>(), {"prog"}, framework);
      },
      testing::ExitedWithCode(1), "service manager unreachable");
}

TEST(StartTest, ServiceWithoutLoggerEndsTheProcess) {
  EXPECT_EXIT(
      {
        ScriptedFramework framework;
        auto service = std::make_unique<ScriptedService>();
        service->logger = api::Fail("no event log");
        framework.next = std::unique_ptr<Service>(std::move(service));
        Start({"n", "n", "n"}, std::make_shared<CountingHandler>(), {"prog"}, framework);
      },
      testing::ExitedWithCode(1), "no event log");
}

TEST(StartTest, RunFailureGoesToTheServiceLoggerAndStartReturns) {
  ScriptedFramework framework;
  auto service = std::make_unique<ScriptedService>();
  auto logger = std::make_shared<RecordingLogger>();
  service->logger = std::shared_ptr<Logger>(logger);
  service->runResult = api::Fail("lost the service manager");
  framework.next = std::unique_ptr<Service>(std::move(service));
  Start({"n", "n", "n"}, std::make_shared<CountingHandler>(), {"prog"}, framework);
  EXPECT_EQ(logger->lines, std::vector<std::string>{"lost the service manager"});
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  NotifySocket() {
    path = std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() {
    ::close(fd);
    std::filesystem::remove(path);
  }
  std::string receive() {
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
  }
  std::filesystem::path path;
  int fd = -1;
};

TEST(NotifyTest, SendsTheStateAsOneDatagram) {
  NotifySocket manager;
  ASSERT_TRUE(Notify(manager.path.string(), "READY=1"));
  EXPECT_EQ(manager.receive(), "READY=1");
}

TEST(NotifyTest, NothingToDoWithoutASocket) { EXPECT_TRUE(Notify("", "READY=1")); }

TEST(NotifyTest, UnreachableSocketIsAnError) {
  EXPECT_FALSE(Notify("/nonexistent/notify.sock", "READY=1"));
}

}  // namespace
}  // namespace extension::windows_service
