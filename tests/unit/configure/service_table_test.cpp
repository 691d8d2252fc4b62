#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "extension/configure/services.h"

// The installer and the systemd units name the services in files of their own; these tests hold those files to
// the one table the programs use, so that a service renamed in one place cannot be missed in another.
namespace extension::configure {
namespace {

std::string Source(const std::string& path) {
  std::ifstream file(std::string(EXTENSION_SOURCE_DIR) + "/" + path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// An XML attribute's value in `element`, its &quot; read back as the quote it stands for.
std::string Attribute(const std::string& element, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(element, match, std::regex("\\s" + name + "=\"([^\"]*)\""))) return "<none>";
  return std::regex_replace(match[1].str(), std::regex("&quot;"), "\"");
}

// The MSI's services as the Windows service's name and what it registers: its program, its display name, its
// description, its arguments and the service its ServiceControl stops and removes.
struct MsiService {
  std::string program, displayName, description, arguments, controlled;
  bool operator==(const MsiService&) const = default;
};

std::map<std::string, MsiService> MsiServices() {
  const std::string wxs = Source("packaging/windows/clinic-agent.wxs");
  std::map<std::string, MsiService> services;
  const std::regex component("<Component\\b[^>]*>([\\s\\S]*?)</Component>");
  for (std::sregex_iterator it(wxs.begin(), wxs.end(), component), end; it != end; ++it) {
    const std::string body = (*it)[1];
    std::smatch install, file, control;
    if (!std::regex_search(body, install, std::regex("<ServiceInstall\\b[^>]*>"))) continue;
    std::regex_search(body, file, std::regex("<File\\b[^>]*>"));
    std::regex_search(body, control, std::regex("<ServiceControl\\b[^>]*>"));
    services[Attribute(install[0], "Name")] = {Attribute(file[0], "Source"), Attribute(install[0], "DisplayName"),
                                               Attribute(install[0], "Description"), Attribute(install[0], "Arguments"),
                                               Attribute(control[0], "Name")};
  }
  return services;
}

TEST(ServiceTableTest, TheMsiRegistersEachServiceOfTheTableAndNoOther) {
  std::map<std::string, MsiService> expected;
  for (const auto& names : SERVICES) {
    const std::string name(names.windowsName);
    expected[name] = {"$(var.BinDir)/" + std::string(names.program) + ".exe", name, name,
                      "-confFilePath \"[DATADIR]" + std::string(names.file) + "\"", name};
  }
  const auto found = MsiServices();
  ASSERT_FALSE(found.empty()) << "no ServiceInstall in clinic-agent.wxs";
  EXPECT_EQ(found, expected);
}

TEST(ServiceTableTest, EachSystemdUnitRunsItsProgramOnItsFile) {
  for (const auto& names : SERVICES) {
    const std::string unit = Source("packaging/systemd/" + std::string(names.unit) + ".service.in");
    ASSERT_FALSE(unit.empty()) << names.unit;
    EXPECT_NE(unit.find("\nDescription=" + std::string(names.windowsName) + ":"), std::string::npos) << names.unit;
    EXPECT_NE(unit.find("\nExecStart=@CMAKE_INSTALL_FULL_BINDIR@/" + std::string(names.program) +
                        " -confFilePath /etc/clinic-agent/" + std::string(names.file) + "\n"),
              std::string::npos)
        << names.unit;
  }
}

TEST(ServiceTableTest, OptionsAndNamesFindEachOther) {
  for (const auto& names : SERVICES) {
    EXPECT_EQ(ServiceByOption(names.option), &names);
    EXPECT_EQ(NamesOf(names.service), &names);
  }
  EXPECT_EQ(ServiceByOption("none"), nullptr);
  EXPECT_EQ(NamesOf(Service::NONE), nullptr);
}

}  // namespace
}  // namespace extension::configure
