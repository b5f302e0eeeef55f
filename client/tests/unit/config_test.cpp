#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/utf8.h"
#include "ops/session.h"
#include "support/child_process.h"

namespace corvane::config {
namespace {

using support::ScratchDir;
using namespace std::string_literals;

// The configuration as a run reads it, from the file at `path`.
std::expected<Config, Error> read_configuration(const std::string& path) {
  CORVANE_TRY_ASSIGN(auto opened, ops::open_configuration(path));
  return std::move(opened.config);
}

// The three required root keys, on lines 1 to 3.
const std::string k_root =
    "client_bundle = \"bundle.pem\"\n"
    "ca_certs = \"ca.pem\"\n"
    "address = \"https://coord.example:8443/api\"\n";

Config root_config(Fail2BanCommands commands) {
  return Config{"bundle.pem", "ca.pem", "https://coord.example:8443/api", std::move(commands)};
}

// What the default commands do is proven against a real fail2ban-server by
// the end-to-end tests, which build their commands from these.
const Fail2BanCommands k_default_commands = Fail2BanCommands::defaults();

const Fail2BanCommands k_custom_commands{
    .ban_command = {"/usr/bin/fail2ban-client", {"set", "{jail}", "banip", "{ip}"}},
    .unban_command = {"fail2ban-client", {}},
    .unban_all_command = {"true", {"{jail}"}},
};

struct LoadCase {
  const char* name;
  std::string text;
  Config expected;
};

TEST(LoadConfig, MapsEveryWayOfWritingTheRecords) {
  const LoadCase cases[] = {
      {"only the root keys: the default commands", k_root, root_config(k_default_commands)},
      {"root keys in another order, comments and blank lines",
       "# corvane\n\naddress = \"https://coord.example:8443/api\"\n"
       "ca_certs = 'ca.pem'\n\nclient_bundle = \"\"\"bundle.pem\"\"\"\n",
       root_config(k_default_commands)},
      {"table headers, unknown keys at every level",
       "colour = \"blue\"\n" + k_root +
           "[extra]\nx = 1\n"
           "[fail2ban_commands]\nretries = 3\n"
           "[fail2ban_commands.ban_command]\nprogram = \"/usr/bin/fail2ban-client\"\n"
           "args = [\"set\", \"{jail}\", \"banip\", \"{ip}\"]\nnice = true\n"
           "[fail2ban_commands.unban_command]\nprogram = \"fail2ban-client\"\nargs = []\n"
           "[fail2ban_commands.unban_all_command]\nargs = [\"{jail}\"]\nprogram = \"true\"\n",
       root_config(k_custom_commands)},
      {"inline tables",
       k_root + "fail2ban_commands = { ban_command = { program = \"/usr/bin/fail2ban-client\", "
                "args = [\"set\", \"{jail}\", \"banip\", \"{ip}\"] }, unban_command = { args = [], "
                "program = \"fail2ban-client\", other = {} }, unban_all_command = { program = \"true\", "
                "args = [\"{jail}\"] } }\n",
       root_config(k_custom_commands)},
      {"dotted keys",
       k_root + "fail2ban_commands.ban_command.program = \"/usr/bin/fail2ban-client\"\n"
                "fail2ban_commands.ban_command.args = [\"set\", \"{jail}\", \"banip\", \"{ip}\"]\n"
                "fail2ban_commands.unban_command = { program = \"fail2ban-client\", args = [] }\n"
                "[fail2ban_commands.unban_all_command]\nprogram = \"true\"\nargs = [\"{jail}\"]\n"
                "ignored.x = 1\n",
       root_config(k_custom_commands)},
      {"records as arrays of their values",
       k_root + "fail2ban_commands = [[\"/usr/bin/fail2ban-client\", [\"set\", \"{jail}\", \"banip\", "
                "\"{ip}\"]], { program = \"fail2ban-client\", args = [] }, [\"true\", [\"{jail}\"]]]\n",
       root_config(k_custom_commands)},
      {"a byte-order mark and CRLF line ends",
       "\xEF\xBB\xBF"
       "client_bundle = \"bundle.pem\"\r\nca_certs = \"ca.pem\"\r\n"
       "address = \"https://coord.example:8443/api\"\r\n",
       root_config(k_default_commands)},
      {"non-ASCII text and the UTF-8 boundaries U+07FF, U+FFFF, U+10000, U+10FFFF",
       "# \xDF\xBF \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\n" + k_root +
           "[fail2ban_commands]\nban_command = { program = \"b\xC3\xA4n\", args = [\"\xF0\x9F\x99\x82\"] }\n"
           "unban_command = { program = \"u\", args = [] }\n"
           "unban_all_command = { program = \"a\", args = [] }\n",
       root_config({{"b\xC3\xA4n", {"\xF0\x9F\x99\x82"}}, {"u", {}}, {"a", {}}})},
      {"batch on the commands that take an address, at both bounds, before or after args",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"/usr/bin/fail2ban-client\"\n"
                "args = [\"set\", \"{jail}\", \"banip\", \"{ip}\"]\nbatch = 1000\n"
                "[fail2ban_commands.unban_command]\nbatch = 1\nprogram = \"u\"\nargs = [\"{jail}\", \"{ip}\"]\n"
                "[fail2ban_commands.unban_all_command]\nprogram = \"true\"\nargs = [\"{jail}\"]\n",
       root_config({{"/usr/bin/fail2ban-client", {"set", "{jail}", "banip", "{ip}"}, 1000},
                    {"u", {"{jail}", "{ip}"}, 1},
                    {"true", {"{jail}"}}})},
  };

  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir dir;
    const auto config = read_configuration(dir.write("config.toml", test.text));
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->client_bundle, test.expected.client_bundle);
    EXPECT_EQ(config->ca_certs, test.expected.ca_certs);
    EXPECT_EQ(config->address, test.expected.address);
    EXPECT_EQ(config->fail2ban_commands.ban_command, test.expected.fail2ban_commands.ban_command);
    EXPECT_EQ(config->fail2ban_commands.unban_command, test.expected.fail2ban_commands.unban_command);
    EXPECT_EQ(config->fail2ban_commands.unban_all_command, test.expected.fail2ban_commands.unban_all_command);
  }
}

struct FailureCase {
  const char* name;
  std::string text;
  // What follows "Unable to load data from config file `{path}` ".
  std::string description;
};

TEST(LoadConfig, ReportsTheFirstProblemWithItsPlace) {
  const FailureCase cases[] = {
      // Missing fields of the root have no place; those of a nested table are
      // marked at its header, its braces or the dotted key that made it.
      {"empty file", "", "missing field `client_bundle`\n"},
      {"root without address", "client_bundle = \"b\"\nca_certs = \"c\"\n", "missing field `address`\n"},
      {"misspelt root key is missing under its own name",
       "client_bundel = \"b\"\nca_certs = \"c\"\naddress = \"https://a\"\n", "missing field `client_bundle`\n"},
      {"partial commands table, never merged with the defaults",
       k_root + "[fail2ban_commands]\nban_command = { program = \"p\", args = [] }\n"
                "unban_command = { program = \"p\", args = [] }\n",
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [fail2ban_commands]\n"
       "  | ^^^^^^^^^^^^^^^^^^^\n"
       "missing field `unban_all_command`\n"},
      {"misspelt nested key, marked at the table header",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\narg = []\n",
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [fail2ban_commands.ban_command]\n"
       "  | ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "missing field `args`\n"},
      {"missing field of an inline table, marked at its braces",
       k_root + "[fail2ban_commands]\nban_command = { program = \"p\" }\n",
       "TOML parse error at line 5, column 15\n"
       "  |\n"
       "5 | ban_command = { program = \"p\" }\n"
       "  |               ^^^^^^^^^^^^^^^^^\n"
       "missing field `args`\n"},
      {"missing field of a dotted table, marked at its key",
       k_root + "[fail2ban_commands]\nban_command.program = \"p\"\n",
       "TOML parse error at line 5, column 1\n"
       "  |\n"
       "5 | ban_command.program = \"p\"\n"
       "  | ^^^^^^^^^^^\n"
       "missing field `args`\n"},
      {"a table made by a deeper header, marked at that header",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\nargs = []\n",
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [fail2ban_commands.ban_command]\n"
       "  | ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "missing field `unban_command`\n"},
      {"integer address", "client_bundle = \"b\"\nca_certs = \"c\"\naddress = 5\n",
       "TOML parse error at line 3, column 11\n"
       "  |\n"
       "3 | address = 5\n"
       "  |           ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"string args, the whole value marked",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\nargs = \"x\"\n",
       "TOML parse error at line 6, column 8\n"
       "  |\n"
       "6 | args = \"x\"\n"
       "  |        ^^^\n"
       "invalid type: string \"x\", expected a sequence\n"},
      {"an argument that is not a string",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\nargs = [\"ok\", 7]\n",
       "TOML parse error at line 6, column 15\n"
       "  |\n"
       "6 | args = [\"ok\", 7]\n"
       "  |               ^\n"
       "invalid type: integer `7`, expected a string\n"},
      {"a command given as a string", k_root + "[fail2ban_commands]\nban_command = \"fail2ban-client ban\"\n",
       "TOML parse error at line 5, column 15\n"
       "  |\n"
       "5 | ban_command = \"fail2ban-client ban\"\n"
       "  |               ^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: string \"fail2ban-client ban\", expected struct Fail2BanCommand\n"},
      {"commands given as an integer", k_root + "fail2ban_commands = 5\n",
       "TOML parse error at line 4, column 21\n"
       "  |\n"
       "4 | fail2ban_commands = 5\n"
       "  |                     ^\n"
       "invalid type: integer `5`, expected struct FailToBanCommands\n"},
      {"a value over several lines is marked to the end of its first line",
       k_root + "[fail2ban_commands.ban_command]\nprogram = [\"a\",\n  \"b\"]\n",
       "TOML parse error at line 5, column 11\n"
       "  |\n"
       "5 | program = [\"a\",\n"
       "  |           ^^^^^\n"
       "invalid type: sequence, expected a string\n"},
      {"a command array that is too short", k_root + "[fail2ban_commands]\nban_command = [\"p\"]\n",
       "TOML parse error at line 5, column 15\n"
       "  |\n"
       "5 | ban_command = [\"p\"]\n"
       "  |               ^^^^^\n"
       "invalid length 1, expected struct Fail2BanCommand with 2 elements\n"},
      {"a command array that is too long", k_root + "[fail2ban_commands]\nban_command = [\"p\", [], \"x\"]\n",
       "TOML parse error at line 5, column 15\n"
       "  |\n"
       "5 | ban_command = [\"p\", [], \"x\"]\n"
       "  |               ^^^^^^^^^^^^^^\n"
       "invalid length 3, expected struct Fail2BanCommand with 2 elements\n"},
      {"an array of tables for the commands", k_root + "[[fail2ban_commands]]\nprogram = \"p\"\nargs = []\n",
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [[fail2ban_commands]]\n"
       "  | ^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid length 1, expected struct FailToBanCommands with 3 elements\n"},
      {"batch of none", k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\nargs = [\"{ip}\"]\nbatch = 0\n",
       "TOML parse error at line 7, column 9\n"
       "  |\n"
       "7 | batch = 0\n"
       "  |         ^\n"
       "invalid value: integer `0`, expected an integer from 1 to 1000\n"},
      {"batch below none and beyond its bound",
       k_root + "fail2ban_commands.unban_command = { program = \"p\", args = [\"{ip}\"], batch = -5 }\n",
       "TOML parse error at line 4, column 77\n"
       "  |\n"
       "4 | fail2ban_commands.unban_command = { program = \"p\", args = [\"{ip}\"], batch = -5 }\n"
       "  |                                                                             ^^\n"
       "invalid value: integer `-5`, expected an integer from 1 to 1000\n"},
      {"batch beyond its bound",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\nargs = [\"{ip}\"]\nbatch = 1001\n",
       "TOML parse error at line 7, column 9\n"
       "  |\n"
       "7 | batch = 1001\n"
       "  |         ^^^^\n"
       "invalid value: integer `1001`, expected an integer from 1 to 1000\n"},
      {"batch as text",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\nargs = [\"{ip}\"]\nbatch = \"100\"\n",
       "TOML parse error at line 7, column 9\n"
       "  |\n"
       "7 | batch = \"100\"\n"
       "  |         ^^^^^\n"
       "invalid type: string \"100\", expected an integer from 1 to 1000\n"},
      {"batch as a fraction",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\nargs = [\"{ip}\"]\nbatch = 100.0\n",
       "TOML parse error at line 7, column 9\n"
       "  |\n"
       "7 | batch = 100.0\n"
       "  |         ^^^^^\n"
       "invalid type: floating point `100.0`, expected an integer from 1 to 1000\n"},
      {"batch before args without a bare {ip}, judged once the table is read",
       k_root + "[fail2ban_commands.ban_command]\nbatch = 10\nprogram = \"p\"\nargs = [\"--ip={ip}\", \"{ip:}\"]\n",
       "TOML parse error at line 5, column 9\n"
       "  |\n"
       "5 | batch = 10\n"
       "  |         ^^\n"
       "`batch` needs exactly one argument that is exactly `{ip}`, found 0\n"},
      {"batch with {ip} twice",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\nargs = [\"{ip}\", \"{ip}\"]\nbatch = 10\n",
       "TOML parse error at line 7, column 9\n"
       "  |\n"
       "7 | batch = 10\n"
       "  |         ^^\n"
       "`batch` needs exactly one argument that is exactly `{ip}`, found 2\n"},
      {"batch on the unban of everything",
       k_root + "[fail2ban_commands.unban_all_command]\nprogram = \"p\"\nargs = [\"{ip}\"]\nbatch = 10\n",
       "TOML parse error at line 7, column 9\n"
       "  |\n"
       "7 | batch = 10\n"
       "  |         ^^\n"
       "`batch` is not taken here: an unban of everything runs once per action\n"},
      {"document order wins over key order", "client_bundle = 1\naddress = 2\n",
       "TOML parse error at line 1, column 17\n"
       "  |\n"
       "1 | client_bundle = 1\n"
       "  |                 ^\n"
       "invalid type: integer `1`, expected a string\n"},
      {"document order of nested headers",
       k_root + "[fail2ban_commands.unban_command]\nprogram = 2\n"
                "[fail2ban_commands.ban_command]\nprogram = 1\n",
       "TOML parse error at line 5, column 11\n"
       "  |\n"
       "5 | program = 2\n"
       "  |           ^\n"
       "invalid type: integer `2`, expected a string\n"},
      {"a wrong value comes before a missing key", "fail2ban_commands = true\n",
       "TOML parse error at line 1, column 21\n"
       "  |\n"
       "1 | fail2ban_commands = true\n"
       "  |                     ^^^^\n"
       "invalid type: boolean `true`, expected struct FailToBanCommands\n"},
      {"duplicate key", k_root + "client_bundle = \"again\"\n",
       "TOML parse error at line 4, column 17\n"
       "  |\n"
       "4 | client_bundle = \"again\"\n"
       "  |                 ^\n"
       "Error while parsing key-value pair: cannot redefine existing string 'client_bundle'\n"},
      {"duplicate key in a nested table",
       k_root + "[fail2ban_commands.ban_command]\nprogram = \"p\"\nprogram = \"q\"\n",
       "TOML parse error at line 6, column 11\n"
       "  |\n"
       "6 | program = \"q\"\n"
       "  |           ^\n"
       "Error while parsing key-value pair: cannot redefine existing string 'program'\n"},
      {"syntax error at the end of a line", "client_bundle = \n",
       "TOML parse error at line 1, column 17\n"
       "  |\n"
       "1 | client_bundle = \n"
       "  |                 ^\n"
       "Error while parsing key-value pair: expected value, saw '\\n'\n"},
      {"syntax error on line 10, gutter one wider", "\n\n\n\n\n\n\n\n\naddress = @\n",
       "TOML parse error at line 10, column 11\n"
       "   |\n"
       "10 | address = @\n"
       "   |           ^\n"
       "Error while parsing value: could not determine value type\n"},
      {"columns count characters, not bytes",
       k_root +
           "fail2ban_commands = { ban_command = { program = \"\xC5\x82\xE2\x82\xAC\xF0\x9F\x99\x82\", args = 1 } }\n",
       "TOML parse error at line 4, column 63\n"
       "  |\n"
       "4 | fail2ban_commands = { ban_command = { program = \"\xC5\x82\xE2\x82\xAC\xF0\x9F\x99\x82\", args = 1 } }\n"
       "  |                                                               ^\n"
       "invalid type: integer `1`, expected a sequence\n"},
      {"a non-ASCII value is marked one caret per character",
       "client_bundle = \"b\"\nca_certs = \"c\"\naddress = \"https://x\"\n"
       "[fail2ban_commands.ban_command]\nprogram = \"p\"\nargs = \"\xC3\xA4\xC3\xB6\"\n",
       "TOML parse error at line 6, column 8\n"
       "  |\n"
       "6 | args = \"\xC3\xA4\xC3\xB6\"\n"
       "  |        ^^^^\n"
       "invalid type: string \"\xC3\xA4\xC3\xB6\", expected a sequence\n"},
      {"tabs before the column stay tabs in the marker line",
       "client_bundle = \"b\"\nca_certs = \"c\"\naddress\t=\t5\n",
       "TOML parse error at line 3, column 11\n"
       "  |\n"
       "3 | address\t=\t5\n"
       "  |        \t \t^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"CRLF line end is not part of the excerpt", "client_bundle = \"b\"\r\nca_certs = \"c\"\r\naddress = 5\r\n",
       "TOML parse error at line 3, column 11\n"
       "  |\n"
       "3 | address = 5\n"
       "  |           ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"a character that reorders text is shown escaped, the marker under its place",
       "client_bundle = \"b\"\nca_certs = \"c\"\naddress = 5 # \xe2\x80\xae"
       "evil\n",
       "TOML parse error at line 3, column 11\n"
       "  |\n"
       "3 | address = 5 # \\u{202e}evil\n"
       "  |           ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"a NUL byte is shown escaped and marked as wide as it is shown", "client_bundle = \"b\0x\"\n"s,
       "TOML parse error at line 1, column 19\n"
       "  |\n"
       "1 | client_bundle = \"b\\u{0}x\"\n"
       "  |                   ^^^^^\n"
       "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
       "prohibited\n"},
      {"a long line is shown from a little before the column, cut with its length",
       "client_bundle = \"" + std::string(3000, 'a') + "\" y = 1" + std::string(2000, ' ') + "\n",
       "TOML parse error at line 1, column 3020\n"
       "  |\n"
       // 1,024 bytes in all: 969 blanks and the mark after "..." and 40 more.
       "1 | ..." +
           std::string(30, 'a') + "\" y = 1" + std::string(969, ' ') +
           "...(5024 bytes)\n"
           "  |    " +
           std::string(32, ' ') +
           "^\n"
           "Error while parsing key-value pair: expected a comment or whitespace, saw 'y'\n"},
      {"a table header without its key", k_root + "[ =x]\n",
       "TOML parse error at line 4, column 3\n"
       "  |\n"
       "4 | [ =x]\n"
       "  |   ^\n"
       "Error while parsing key: expected bare key starting character or string delimiter, saw '='\n"},
      {"a byte-order mark is not a column",
       "\xEF\xBB\xBF"
       "client_bundle = 5\n",
       "TOML parse error at line 1, column 17\n"
       "  |\n"
       "1 | client_bundle = 5\n"
       "  |                 ^\n"
       "invalid type: integer `5`, expected a string\n"},
  };

  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir dir;
    const std::string path = dir.write("config.toml", test.text);
    const auto config = read_configuration(path);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, "Unable to load data from config file `" + path + "` " + test.description);
  }
}

TEST(LoadConfig, NamesTheValueThatWasFound) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e300", "floating point `1e+300`"},
      {"-inf", "floating point `-inf`"},
      {"nan", "floating point `nan`"},
      {"0x1F", "integer `31`"},
      {"-7", "integer `-7`"},
      {"false", "boolean `false`"},
      {"{ a = 1 }", "map"},
      {"[1, 2]", "sequence"},
      {"1979-05-27", "date `1979-05-27`"},
      {"07:32:00.5", "time `07:32:00.5`"},
      {"1979-05-27T07:32:00Z", "date-time `1979-05-27T07:32:00Z`"},
      {"1979-05-27 07:32:00-07:30", "date-time `1979-05-27T07:32:00-07:30`"},
  };
  for (const auto& [value, found] : cases) {
    SCOPED_TRACE(value);
    ScratchDir dir;
    const std::string path = dir.write("config.toml", "client_bundle = " + value + "\n");
    const auto config = read_configuration(path);
    ASSERT_FALSE(config.has_value());
    const std::string& message = config.error().message;
    const std::string expected = "\ninvalid type: " + found + ", expected a string\n";
    EXPECT_TRUE(message.ends_with(expected)) << message;
  }
}

TEST(LoadConfig, QuotesAStringValueOnOneLine) {
  ScratchDir dir;
  const std::string path = dir.write("config.toml",
                                     "client_bundle = 'b'\nca_certs = \"c\"\naddress = \"https://a\"\n"
                                     "fail2ban_commands = \"\"\"say \"hi\"\\\\\n\tnow\\u001b\\u007f\"\"\"\n");
  const auto config = read_configuration(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().message.ends_with(
      "\ninvalid type: string \"say \\\"hi\\\"\\\\\\n\\tnow\\u{1b}\\u{7f}\", expected struct "
      "FailToBanCommands\n"))
      << config.error().message;
}

// The address is judged as the file is read, by one rule whatever libcurl
// the client runs on: an address that libcurl would encode on one release
// and refuse on another (a blank, a control, "%" in a host) is refused here,
// so that `check` shows it. What a request makes of a scheme other than
// https or a trailing "/" shows at the request.
TEST(LoadConfig, JudgesTheAddressAsTheFileIsRead) {
  const std::string taken[] = {
      "https://coord.example",
      "http://coord.example",
      "https://coord.example/",
      "HTTPS://Coord.Example:8443/Api/v1",
      "https://user:p%40ss@coord.example:8443/api",
      "https://127.0.0.1:9",
      "https://[2001:DB8::1]:8443",
      "https://[fe80::1%25eth0]",
      "https://coord.example/a%20b/~x_y-z.!$&()*+,;=:@/..",
      "https://b\xC3\xBC:\xC3\xBC@coord.example/\xC3\xBC",
  };
  for (const auto& address : taken) {
    SCOPED_TRACE(address);
    ScratchDir dir;
    const auto config = read_configuration(
        dir.write("config.toml", "client_bundle = \"b\"\nca_certs = \"c\"\naddress = '" + address + "'\n"));
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->address, address);
  }

  const std::string expected_start =
      "expected a scheme, \"://\" and the server's host, as in \"https://bans.example.net\"";
  const std::pair<std::string, std::string> refused[] = {
      // As TOML writes them on line 3.
      {R"("https://127.0.0.1:9/a b")", "a space (character 22) has no place in a URL: write it as %20"},
      {R"(" https://coord.example")", "a space (character 1) has no place in a URL: write it as %20"},
      {R"("https://coord.example/a\tb")", R"("\t" (character 24) has no place in a URL: write it as %09)"},
      {R"("https://coord.example/\u0000")", R"("\u{0}" (character 23) has no place in a URL: write it as %00)"},
      {R"("https://coord.example/\u007f")", R"("\u{7f}" (character 23) has no place in a URL: write it as %7F)"},
      {"\"https://b\xC3\xBC"
       "cher.example\"",
       "the host \"b\xC3\xBC"
       "cher.example\" is neither a name of letters, digits, \"-\", \".\", \"_\" and \"~\" nor an IPv6 address in "
       "brackets (write an international name in its ASCII \"xn--\" form)"},
      {R"("https://coord.example/{tenant}")", R"("{" (character 23) has no place in a URL: write it as %7B)"},
      {R"("https://coord.example\\api")", R"("\\" (character 22) has no place in a URL: write it as %5C)"},
      {R"("https://coord.example/%zz")", R"("%zz" (character 23) is no %XX escape: write a "%" itself as %25)"},
      {R"("https://coord.example/100%")", R"("%" (character 26) is no %XX escape: write a "%" itself as %25)"},
      {R"("https://coord.example/api?x=1")",
       R"("?" (character 26) starts a query, where the request paths appended to the address would end up: )"
       "leave it out"},
      {R"("https://coord.example/api#top")",
       R"("#" (character 26) starts a fragment, where the request paths appended to the address would end up: )"
       "leave it out"},
      {R"("https://coord.example/a[b]")", R"("[" (character 24) stands only around an IPv6 address: write it as %5B)"},
      {R"("https://coord.example/%2e%2e/api")",
       R"(the path segment "%2e%2e" (character 23) is a dot segment written with escapes: write it as "..")"},
      {R"("https://user:p@ss@coord.example")",
       R"("@" (character 18) ends the user information once: write any other as %40)"},
      {R"("https://coord%2eexample")",
       R"(the host "coord%2eexample" is neither a name of letters, digits, "-", ".", "_" and "~" nor an IPv6 )"
       "address in brackets"},
      {R"("https://coord!.example")",
       R"(the host "coord!.example" is neither a name of letters, digits, "-", ".", "_" and "~" nor an IPv6 )"
       "address in brackets"},
      {R"("https://@coord.example")", R"(the user information before "@" (character 9) is empty: leave the "@" out)"},
      {R"("https://127.1:8443")",
       R"(the host "127.1" ends in a number but is no IPv4 address of four decimal numbers from 0 to 255)"},
      {R"("https://[2001:db8::1")", R"(the IPv6 address at character 9 lacks its "]")"},
      {R"("https://[192.0.2.1]")", R"("192.0.2.1" in brackets is no IPv6 address)"},
      {R"("https://[fe80::1%eth0]")", R"("%et" (character 17) is no %XX escape: write a "%" itself as %25)"},
      {R"("https://[fe80::1%25]")",
       R"(the zone "%25" of the IPv6 address is not "%25" and a name of letters, digits, "-", ".", "_" and "~")"},
      {R"("https://[::1]x")", R"("x" (character 14) follows the IPv6 address where only a ":" and the port may)"},
      {R"("https://coord.example:99999")", R"(the port "99999" is not a number from 1 to 65535)"},
      {R"("https://coord.example:0")", R"(the port "0" is not a number from 1 to 65535)"},
      {R"("https://coord.example:")", R"(the port "" is not a number from 1 to 65535)"},
      {R"("https://coord.example:8443:1")", R"(the port "8443:1" is not a number from 1 to 65535)"},
      {R"("https://")", R"(expected the server's host after "://", as in "https://bans.example.net")"},
      {R"("https://:8443/api")", R"(expected the server's host after "://", as in "https://bans.example.net")"},
      {R"("coord.example")", expected_start},
      {R"("https:coord.example")", expected_start},
      {R"("https:/coord.example")", expected_start},
      {R"("1x://coord.example")", expected_start},
      {R"("")", expected_start},
  };
  for (const auto& [value, message] : refused) {
    SCOPED_TRACE(value);
    ScratchDir dir;
    const std::string path =
        dir.write("config.toml", "client_bundle = \"b\"\nca_certs = \"c\"\naddress = " + value + "\n");
    const auto config = read_configuration(path);
    ASSERT_FALSE(config.has_value());
    // The marker stands under the whole value, a caret for each character.
    const std::string marker(utf8::count(value), '^');
    EXPECT_EQ(config.error().message, "Unable to load data from config file `" + path +
                                          "` TOML parse error at line 3, column 11\n"
                                          "  |\n"
                                          "3 | address = " +
                                          value +
                                          "\n"
                                          "  |           " +
                                          marker + "\ninvalid address: " + message + "\n");
  }
}

// The parser's test for non-ASCII blanks sends most characters of three of
// its ranges down a branch that it marks unreachable; these rows hold what the
// compiled program makes of characters from those ranges and of true blanks.
TEST(LoadConfig, TellsNonAsciiBlanksFromOtherCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3\xA9", "expected a comment or whitespace, saw '\xC3\xA9'"},         // U+00E9
      {"\xE3\x81\x82", "expected a comment or whitespace, saw '\xE3\x81\x82'"}, // U+3042
      {"\xEF\xBB\xBC", "expected a comment or whitespace, saw '\xEF\xBB\xBC'"}, // U+FEFC
      {"\xC2\xA0", "expected space or tab, saw '\\u00A0'"},
      {"\xE3\x80\x80", "expected space or tab, saw '\\u3000'"},
      {"\xEF\xBB\xBF", "expected space or tab, saw '\\uFEFF'"},
  };
  for (const auto& [character, description] : cases) {
    SCOPED_TRACE(description);
    ScratchDir dir;
    const auto config = read_configuration(dir.write("config.toml", "client_bundle = 'b' " + character + "\n"));
    ASSERT_FALSE(config.has_value());
    const std::string& message = config.error().message;
    EXPECT_TRUE(message.ends_with("\nError while parsing key-value pair: " + description + "\n")) << message;
  }
}

TEST(LoadConfig, UnreadableFilesAreReadFailures) {
  ScratchDir dir;
  struct ReadCase {
    const char* name;
    std::string path;
  };
  std::vector<ReadCase> cases = {
      {"missing file", dir.path() + "/missing.toml"},
      {"missing relative path, shown unchanged", "./no/such/dir/../config.toml"},
      {"directory", dir.path()},
  };
  // Each of these bytes or sequences, in a comment, makes the file unreadable.
  const char* invalid_utf8[] = {
      "\x80",             // stray continuation byte
      "\xC0\xAF",         // overlong "/"
      "\xC1\xBF",         // overlong
      "\xE0\x80\xAF",     // overlong "/"
      "\xED\xA0\x80",     // surrogate U+D800
      "\xED\xBF\xBF",     // surrogate U+DFFF
      "\xF0\x8F\xBF\xBF", // overlong U+FFFF
      "\xF4\x90\x80\x80", // U+110000
      "\xF5\x80\x80\x80", // lead byte beyond U+10FFFF
      "\xFF",             // never in UTF-8
      "\xE2\x28\xA1",     // bad continuation
      "\xE2\x82",         // cut off at the end of the file
  };
  int number = 0;
  for (const char* bytes : invalid_utf8) {
    cases.push_back({"invalid UTF-8", dir.write("bad" + std::to_string(number++) + ".toml", k_root + "# " + bytes)});
  }

  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.name) + ": " + test.path);
    const auto config = read_configuration(test.path);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, "Could not read config file `" + test.path + "`");
  }
}

// The path comes from the command line: a line of its own whatever it holds.
TEST(LoadConfig, ShowsThePathEscaped) {
  ScratchDir dir;
  const std::string name = "/bad\nname\x1b[31m\u202e.toml";
  const auto missing = read_configuration(dir.path() + name);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "Could not read config file `" + dir.path() + "/bad\\nname\\u{1b}[31m\\u{202e}.toml`");
  const auto empty = read_configuration(dir.write(name.substr(1), ""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().message.starts_with("Unable to load data from config file `" + dir.path() +
                                                "/bad\\nname\\u{1b}[31m\\u{202e}.toml` "))
      << empty.error().message;
}

// The tests run as root, who may read any file: the load runs in a child
// that gives up root for nobody first.
TEST(LoadConfig, FileWithoutReadPermissionIsAReadFailure) {
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string path = dir.write("config.toml", k_root, 0200);
  const auto child = support::run_forked([&] {
    if (::geteuid() == 0) {
      const passwd* const nobody = ::getpwnam("nobody");
      if (nobody == nullptr || ::setgroups(0, nullptr) != 0 ||
          ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
          ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
        std::printf("cannot become nobody");
        return 2;
      }
    }
    const auto config = read_configuration(path);
    std::printf("%s", config ? "loaded" : config.error().message.c_str());
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(child.out, "Could not read config file `" + path + "`");
}

} // namespace
} // namespace corvane::config
