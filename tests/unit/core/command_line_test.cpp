/*
 * Checks the parsing of a program's arguments, which yields either the path of the configuration
 * file or an error made of a message and the usage text. StandardErrorText then turns such an
 * error into what is printed. The two tables cover accepted and refused argument lists, and the
 * argument list includes the program's name as its first entry.
 */
#include "extension/config/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace extension::config {
namespace {

// The usage as it reads for a program called "prog". The error cases compare against it, so each
// of them must have "prog" as its first argument.
const std::string USAGE = "Usage of prog:\n  -confFilePath string\n    \t (default \"conf.json\")\n";

struct PathCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string path;
};

class CommandLinePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(CommandLinePathTest, GivesTheConfigurationFilePath) {
  const auto result = ParseCommandLine(GetParam().arguments);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, GetParam().path);
}

// The scan stops at the first argument that is not an option, at a lone "-" or at "--", so an
// option after one of these is ignored and the default conf.json remains. A joined value is split
// at the first equals sign: "--confFilePath=a=b.json" gives "a=b.json". An empty joined value is a
// value and does not fall back to the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLinePathTest,
    testing::Values(PathCase{"NoArguments", {"prog"}, "conf.json"}, PathCase{"NoProgramName", {}, "conf.json"},
                    PathCase{"ValueAsNextArgument", {"prog", "-confFilePath", "a.json"}, "a.json"},
                    PathCase{"ValueJoinedByEquals", {"prog", "-confFilePath=a.json"}, "a.json"},
                    PathCase{"TwoHyphens", {"prog", "--confFilePath", "a.json"}, "a.json"},
                    PathCase{"TwoHyphensJoined", {"prog", "--confFilePath=a=b.json"}, "a=b.json"},
                    PathCase{"EmptyJoinedValue", {"prog", "-confFilePath="}, ""},
                    PathCase{"NextArgumentTakenEvenWithHyphen", {"prog", "-confFilePath", "-x"}, "-x"},
                    PathCase{"LaterOptionWins", {"prog", "-confFilePath", "a", "-confFilePath=b"}, "b"},
                    PathCase{"WordEndsOptions", {"prog", "word", "-confFilePath", "a.json"}, "conf.json"},
                    PathCase{"LoneHyphenEndsOptions", {"prog", "-", "-confFilePath", "a.json"}, "conf.json"},
                    PathCase{"DoubleHyphenEndsOptions", {"prog", "--", "-confFilePath", "a.json"}, "conf.json"},
                    PathCase{"ArgumentsAfterDoubleHyphenIgnored", {"prog", "-confFilePath=a", "--", "-x"}, "a"},
                    PathCase{"UnknownOptionAfterWordIgnored", {"prog", "-confFilePath=a", "word", "-x"}, "a"}),
    [](const auto& info) { return info.param.name; });

struct ErrorCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;  // empty: a request for help, usage only
};

class CommandLineErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(CommandLineErrorTest, GivesMessageAndUsage) {
  const auto result = ParseCommandLine(GetParam().arguments);
  // On failure this prints the path that was accepted by mistake.
  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_EQ(result.error(), (CommandLineError{GetParam().message, USAGE}));
}

// Options are judged from left to right, so "-x" is reported although a good option follows. An
// unknown option is named with one hyphen and without its value, so "--x=1" is reported as "-x",
// while bad syntax is quoted exactly as typed. Help counts as an error with an empty message, even
// after a valid option.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineErrorTest,
    testing::Values(
        ErrorCase{"UnknownOption", {"prog", "-x"}, "flag provided but not defined: -x"},
        ErrorCase{"UnknownOptionTwoHyphens", {"prog", "--x=1"}, "flag provided but not defined: -x"},
        ErrorCase{
            "OptionNameIsCaseSensitive", {"prog", "-conffilepath=a"}, "flag provided but not defined: -conffilepath"},
        ErrorCase{"UnknownBeforeKnown", {"prog", "-x", "-confFilePath=a"}, "flag provided but not defined: -x"},
        ErrorCase{"MissingValue", {"prog", "-confFilePath"}, "flag needs an argument: -confFilePath"},
        ErrorCase{"MissingValueTwoHyphens", {"prog", "--confFilePath"}, "flag needs an argument: -confFilePath"},
        ErrorCase{"ThreeHyphens", {"prog", "---x"}, "bad flag syntax: ---x"},
        ErrorCase{"EqualsFirst", {"prog", "-=x"}, "bad flag syntax: -=x"},
        ErrorCase{"TwoHyphensEqualsFirst", {"prog", "--=x"}, "bad flag syntax: --=x"},
        ErrorCase{"ShortHelp", {"prog", "-h"}, ""}, ErrorCase{"LongHelp", {"prog", "-help"}, ""},
        ErrorCase{"LongHelpTwoHyphens", {"prog", "--help"}, ""}, ErrorCase{"HelpWithValue", {"prog", "-h=1"}, ""},
        ErrorCase{"HelpAfterKnownOption", {"prog", "-confFilePath", "a", "-h"}, ""}),
    [](const auto& info) { return info.param.name; });

// The name is the first argument unchanged, with its folder.
TEST(CommandLineUsageTest, NamesTheProgramAsCalled) {
  const auto result = ParseCommandLine({"/opt/agent/card_reader_console", "-h"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().usage,
            "Usage of /opt/agent/card_reader_console:\n  -confFilePath string\n    \t (default \"conf.json\")\n");
}

TEST(CommandLineStandardErrorTextTest, MessageLineThenUsage) {
  EXPECT_EQ(StandardErrorText({"flag provided but not defined: -x", USAGE}),
            "flag provided but not defined: -x\n" + USAGE);
}

// An empty message must not leave a blank line above the usage.
TEST(CommandLineStandardErrorTextTest, HelpIsUsageOnly) { EXPECT_EQ(StandardErrorText({"", USAGE}), USAGE); }

}  // namespace
}  // namespace extension::config
