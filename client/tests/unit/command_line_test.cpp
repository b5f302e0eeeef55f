/*
 * Feeds word lists to parse_command_line() and checks both ways it can end: a CliArgs value, or an
 * exit that carries a text, an output stream and a status. Requested help takes the exit way too,
 * with status 0 on standard output, while usage errors, and help shown for want of words, go to
 * standard error with status 2. The tests are tables: command_line() puts a program name before
 * the words of a case, expect_exit() checks the three parts of an exit, and parsed values are
 * compared whole. Tables that hold dates set the time zone first, because a date is read as local
 * time.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/escape.h"
#include "support/help_screens.h"
#include "support/time_zone.h"

namespace corvane::cli {

// Readable failures: "config=... ban ips=[...] jail=... time=... info=...".
void PrintTo(const CliArgs& args, std::ostream* out) {
  *out << "config=" << args.config << " ";
  // Shared by unban and ban. It writes straight to the stream, so it must be called right after
  // the command's word; an empty list still prints as ips=[].
  const auto print_ips = [&](const std::vector<IpPrefix>& ips) {
    *out << " ips=[";
    for (const auto& ip : ips) {
      *out << ip.to_string() << " ";
    }
    *out << "]";
  };
  // The alternatives are tried one after another. A new command needs its own branch here, or a
  // failed comparison prints nothing but the config.
  if (std::holds_alternative<Process>(args.command)) {
    *out << "process";
  } else if (std::holds_alternative<List>(args.command)) {
    *out << "list";
  } else if (const auto* unban = std::get_if<Unban>(&args.command)) {
    *out << "unban";
    print_ips(unban->ips);
  } else if (const auto* ban = std::get_if<Ban>(&args.command)) {
    *out << "ban";
    // A dash stands for an absent time or info. Of a time that is present, just the offset is
    // printed.
    print_ips(ban->ips);
    *out << " jail=" << ban->jail << " time=" << (ban->time ? std::to_string(ban->time->offset) : "-")
         << " info=" << ban->info.value_or("-");
  } else if (const auto* other = std::get_if<Other>(&args.command)) {
    *out << "other " << other->word;
    // The brackets keep an empty argument, or one with spaces in it, visible in the output.
    for (const auto& argument : other->arguments) {
      *out << " [" << argument << "]";
    }
  }
}

namespace {

using namespace corvane::support;

// A command line as the system passes it, the program's name first.
std::vector<std::string> command_line(std::vector<std::string> words, std::string program = "corvane-client") {
  // The words are a copy, so the const tables stay as they are. An empty list becomes one that
  // holds the program's name alone, which is not the same input as no arguments at all.
  words.insert(words.begin(), std::move(program));
  return words;
}

// These lines hold for the default program name of command_line(). A case that starts the program
// under another name has to build its usage line from that name, as the last test does.
constexpr std::string_view k_top_usage = "corvane-client [OPTIONS] <COMMAND>";
constexpr std::string_view k_ban_usage = "corvane-client ban [OPTIONS] <IP>...";
constexpr std::string_view k_unban_usage = "corvane-client unban <IP>...";

// For faults in the shape of the command line: unknown, repeated or missing arguments, and bytes
// that are not UTF-8. The usage line depends on where the fault was met: '-V' as the first word
// gives the top one, '-V' after ban gives that of ban.
std::string error_with_usage(std::string_view message, std::string_view usage) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) +
         "\n\nFor more information, try '--help'.\n";
}

// For an option or argument that is known but whose value is at fault, either rejected by its
// parser or not supplied. The message names the placeholder, such as '<IP>...', and no usage line
// follows.
std::string error_without_usage(std::string_view message) {
  return "error: " + std::string(message) + "\n\nFor more information, try '--help'.\n";
}

// The text is a view, so it must refer to storage that outlives the table, as the help constants
// do. Tables whose texts are built by the error helpers use a struct with a std::string instead,
// since a view of such a temporary would dangle.
struct ExitCase {
  std::vector<std::string> words;
  std::string_view text;
};

// Takes the arguments with the program's name already in front, so that a test can also pass none.
// A failed ASSERT leaves this helper and not the test that called it, so the remaining cases of a
// table still run.
void expect_exit(const std::vector<std::string>& arguments, std::string_view text, Stream stream, int status) {
  // Goes with each check, because the tables have no case names. The brackets show where an
  // argument starts and ends, even an empty one.
  std::string shown;
  for (const auto& argument : arguments) {
    shown += "[" + argument + "] ";
  }
  const auto result = parse_command_line(arguments);
  // Has to stop here on a successful parse: error() must not be read when the result holds a
  // value.
  ASSERT_FALSE(result.has_value()) << shown;
  EXPECT_EQ(result.error().text, text) << shown;
  EXPECT_EQ(result.error().stream, stream) << shown;
  EXPECT_EQ(result.error().status, status) << shown;
}

// value() throws on text that does not parse, so a mistyped address in a table fails the test
// instead of being compared.
IpPrefix ip(std::string_view text) { return net::parse_ip_prefix(text).value(); }

// Help wins as soon as its flag is reached, even over arguments that would be errors. In "-hj" the
// h is met first, so it does not matter that j lacks a value; "-h" followed by "\xff" shows that
// UTF-8 is not checked for the whole line in advance.
TEST(CommandLine, ShowsHelpOnRequestOnStandardOutput) {
  const ExitCase cases[] = {
      {{"-h"}, k_top_help},
      {{"--help"}, k_top_help},
      {{"-c", "x.toml", "--help"}, k_top_help},
      {{"-h", "--bogus", "\xff"}, k_top_help},
      {{"help"}, k_top_help},
      {{"help", "ban"}, k_ban_help},
      {{"help", "unban"}, k_unban_help},
      {{"help", "process"}, k_process_help},
      {{"help", "list"}, k_list_help},
      {{"help", "help"}, k_help_help},
      {{"help", "--help"}, k_help_help},
      {{"-c", "x.toml", "help", "ban"}, k_ban_help},
      {{"ban", "-h"}, k_ban_help},
      {{"ban", "10.0.0.1", "-j", "sshd", "--help"}, k_ban_help},
      // Nothing after the flag is examined.
      {{"ban", "--help", "not-an-address", "--bogus", "\xff"}, k_ban_help},
      {{"ban", "-hj"}, k_ban_help},
      {{"unban", "--help"}, k_unban_help},
      {{"unban", "10.0.0.1", "-h"}, k_unban_help},
      {{"process", "-h"}, k_process_help},
      {{"list", "--help"}, k_list_help},
  };
  for (const auto& c : cases) {
    expect_exit(command_line(c.words), c.text, Stream::Out, 0);
  }
}

// Nothing follows here means no word at all after the program's name or after the command. Options
// before the command do not count: "--config x.toml ban" still gives the help of ban. Once an
// option follows ban, as in "ban --jail sshd", the outcome is the error about the missing <IP> in
// the next test, and "--config" with its value but no command is an error as well.
TEST(CommandLine, ShowsHelpAsAnErrorWhenNothingFollows) {
  const ExitCase cases[] = {
      {{}, k_top_help},
      {{"ban"}, k_ban_help},
      {{"unban"}, k_unban_help},
      {{"--config", "x.toml", "ban"}, k_ban_help},
  };
  for (const auto& c : cases) {
    expect_exit(command_line(c.words), c.text, Stream::Err, 2);
  }
  // A system may start a program with no arguments at all.
  expect_exit({}, k_top_help, Stream::Err, 2);
}

TEST(CommandLine, ReportsUsageErrors) {
  // Owns its text, because the error helpers return temporaries. Note the two forms of an unknown
  // long option with a value: "--bogus=1" is reported as '--bogus', but "--help=yes" is repeated
  // whole, since the flag exists and takes no value.
  const struct {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      // The example users see in the documentation, whole.
      {{"ban", "--time", "2024-05-01T13:45:00", "1.2.3.4"},
       "error: invalid value '2024-05-01T13:45:00' for '--time <time>': datetime not valid "
       "format: input contains invalid characters\n\nFor more information, try '--help'.\n"},
      {{"--config", "/etc/x.toml"},
       "error: 'corvane-client' requires a subcommand but one was not provided\n"
       "  [subcommands: process, list, unban, ban, help]\n\n"
       "Usage: corvane-client [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"--"},
       error_with_usage("'corvane-client' requires a subcommand but one was not provided\n"
                        "  [subcommands: process, list, unban, ban, help]",
                        k_top_usage)},

      // A value that its parser rejects.
      {{"unban", "foo"}, error_without_usage("invalid value 'foo' for '<IP>...': invalid address: foo")},
      {{"ban", "10.0.0.0/255.0.255.0"},
       error_without_usage("invalid value '10.0.0.0/255.0.255.0' for '<IP>...': invalid address: "
                           "10.0.0.0/255.0.255.0")},
      {{"ban", "-j", "sshd", "1.2.3.4", "10.0.0.1/33"},
       error_without_usage("invalid value '10.0.0.1/33' for '<IP>...': invalid address: 10.0.0.1/33")},
      {{"ban", "--", "-1.2.3.4"},
       error_without_usage("invalid value '-1.2.3.4' for '<IP>...': invalid address: -1.2.3.4")},
      {{"unban", "-"}, error_without_usage("invalid value '-' for '<IP>...': invalid address: -")},
      // What comes before a help flag is examined.
      {{"ban", "host.example", "-h"},
       error_without_usage("invalid value 'host.example' for '<IP>...': invalid address: host.example")},
      {{"ban", "--time", "2024-02-30 10:00:00", "1.2.3.4"},
       error_without_usage("invalid value '2024-02-30 10:00:00' for '--time <time>': datetime not "
                           "valid format: input is out of range")},
      {{"ban", "-t2024-05-01", "1.2.3.4"},
       error_without_usage("invalid value '2024-05-01' for '--time <time>': datetime not valid "
                           "format: premature end of input")},

      // No IP value after options.
      {{"ban", "--jail", "sshd"},
       error_with_usage("the following required arguments were not provided:\n  <IP>...", k_ban_usage)},
      {{"ban", "-j", "sshd", "--"},
       error_with_usage("the following required arguments were not provided:\n  <IP>...", k_ban_usage)},
      {{"unban", "--"},
       error_with_usage("the following required arguments were not provided:\n  <IP>...", k_unban_usage)},

      // An option without its value.
      {{"ban", "1.2.3.4", "--jail"},
       error_without_usage("a value is required for '--jail <jail>' but none was supplied")},
      {{"ban", "-j", "-t", "2024-05-01 13:45:00", "1.2.3.4"},
       error_without_usage("a value is required for '--jail <jail>' but none was supplied")},
      {{"ban", "-i", "--", "1.2.3.4"},
       error_without_usage("a value is required for '--info <info>' but none was supplied")},
      {{"ban", "-t", "-h"}, error_without_usage("a value is required for '--time <time>' but none was supplied")},
      {{"-c"}, error_without_usage("a value is required for '--config <config>' but none was supplied")},
      {{"--config", "-h"}, error_without_usage("a value is required for '--config <config>' but none was supplied")},

      // The same option twice.
      {{"ban", "-j", "a", "--jail=b", "1.2.3.4"},
       error_with_usage("the argument '--jail <jail>' cannot be used multiple times", k_ban_usage)},
      {{"ban", "-i", "", "-ix", "1.2.3.4"},
       error_with_usage("the argument '--info <info>' cannot be used multiple times", k_ban_usage)},
      {{"-c", "a", "--config", "b", "process"},
       error_with_usage("the argument '--config <config>' cannot be used multiple times", k_top_usage)},

      // Options the command does not have, and words after process or list.
      {{"-V"}, error_with_usage("unexpected argument '-V' found", k_top_usage)},
      {{"--version"}, error_with_usage("unexpected argument '--version' found", k_top_usage)},
      {{"-Vc", "x"}, error_with_usage("unexpected argument '-V' found", k_top_usage)},
      {{"--bogus=1", "process"}, error_with_usage("unexpected argument '--bogus' found", k_top_usage)},
      {{"--help=yes"}, error_with_usage("unexpected argument '--help=yes' found", k_top_usage)},
      {{"ban", "--config", "x.toml", "1.2.3.4"}, error_with_usage("unexpected argument '--config' found", k_ban_usage)},
      {{"ban", "-V", "1.2.3.4"}, error_with_usage("unexpected argument '-V' found", k_ban_usage)},
      {{"ban", "-\xc3\xa9", "1.2.3.4"}, error_with_usage("unexpected argument '-\xc3\xa9' found", k_ban_usage)},
      {{"unban", "-j", "sshd", "1.2.3.4"}, error_with_usage("unexpected argument '-j' found", k_unban_usage)},
      {{"process", "foo"}, error_with_usage("unexpected argument 'foo' found", "corvane-client process")},
      {{"process", "--", "foo"}, error_with_usage("unexpected argument 'foo' found", "corvane-client process")},
      {{"list", "-c", "x.toml"}, error_with_usage("unexpected argument '-c' found", "corvane-client list")},

      // Arguments that are not UTF-8 text: a lone continuation byte, an
      // overlong form, a UTF-16 surrogate, a cut sequence.
      {{"ban", "-j", "\x80", "1.2.3.4"},
       error_with_usage("invalid UTF-8 was detected in one or more arguments", k_ban_usage)},
      {{"ban", "--info=\xc0\xaf", "1.2.3.4"},
       error_with_usage("invalid UTF-8 was detected in one or more arguments", k_ban_usage)},
      {{"ban", "1.2.3.4", "\xed\xa0\x80"},
       error_with_usage("invalid UTF-8 was detected in one or more arguments", k_ban_usage)},
      {{"unban", "--", "\xe2\x82"},
       error_with_usage("invalid UTF-8 was detected in one or more arguments", k_unban_usage)},
      {{"-c", "\xff", "process"}, error_with_usage("invalid UTF-8 was detected in one or more arguments", k_top_usage)},
      {{"b\xffn"}, error_with_usage("invalid UTF-8 was detected in one or more arguments", k_top_usage)},

      // Help about a command that does not exist.
      {{"help", "bna"}, error_with_usage("unrecognized subcommand 'bna'", k_top_usage)},
      {{"help", "ban", "sshd"}, error_with_usage("unrecognized subcommand 'sshd'", k_ban_usage)},
      {{"help", "\xff"},
       error_with_usage("invalid UTF-8 was detected in one or more arguments", "corvane-client help [COMMAND]...")},
  };
  // Must live until the loop ends. It keeps the --time cases independent of the zone of the
  // machine that runs the tests.
  ScopedTimeZone zone("UTC");
  for (const auto& c : cases) {
    expect_exit(command_line(c.words), c.text, Stream::Err, 2);
  }
}

// An argument that a usage error repeats is shown as any text from outside:
// none can add a line to the journal, drive the terminal or set its title,
// and a long one is cut at its bound.
TEST(CommandLine, UsageErrorsShowTheirArgumentsAsTextFromOutside) {
  // Far above the bound for shown text. The value occurs twice in the message, and each occurrence
  // is cut on its own. The expected text comes from shown() itself, so it follows that function if
  // the bound changes.
  const std::string long_value(5000, '7');
  const struct {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"unban", "1.2.3.4\n<0>forged\x1b[31m"},
       error_without_usage("invalid value '1.2.3.4\\n<0>forged\\u{1b}[31m' for '<IP>...': invalid address: "
                           "1.2.3.4\\n<0>forged\\u{1b}[31m")},
      {{"ban", "-t", "2027\x1b]0;x\a", "1.2.3.4"},
       error_without_usage("invalid value '2027\\u{1b}]0;x\\u{7}' for '--time <time>': datetime not valid "
                           "format: input contains invalid characters")},
      {{"ban", "--time=2027-01-01 00:00:00\r\xe2\x80\xae", "1.2.3.4"},
       error_without_usage("invalid value '2027-01-01 00:00:00\\r\\u{202e}' for '--time <time>': datetime not "
                           "valid format: trailing input")},
      {{"ban",
        "-t\xc2\x9b"
        "2J",
        "1.2.3.4"},
       error_without_usage("invalid value '\\u{9b}2J' for '--time <time>': datetime not valid format: input "
                           "contains invalid characters")},
      {{"unban", long_value},
       error_without_usage("invalid value '" + shown(long_value) +
                           "' for '<IP>...': invalid address: " + shown(long_value))},
      {{"process", "a\rb"}, error_with_usage("unexpected argument 'a\\rb' found", "corvane-client process")},
      {{"list", "--", "\n"}, error_with_usage("unexpected argument '\\n' found", "corvane-client list")},
      {{"--\x1b]0;x\a"}, error_with_usage("unexpected argument '--\\u{1b}]0;x\\u{7}' found", k_top_usage)},
      {{"--bo\ngus=1", "process"}, error_with_usage("unexpected argument '--bo\\ngus' found", k_top_usage)},
      {{"--help=\x1b[2J"}, error_with_usage("unexpected argument '--help=\\u{1b}[2J' found", k_top_usage)},
      {{"ban", "-\x1b", "1.2.3.4"}, error_with_usage("unexpected argument '-\\u{1b}' found", k_ban_usage)},
      {{"ban", "-\xe2\x80\xae", "1.2.3.4"}, error_with_usage("unexpected argument '-\\u{202e}' found", k_ban_usage)},
      {{"help", "\x1b[2J"}, error_with_usage("unrecognized subcommand '\\u{1b}[2J'", k_top_usage)},
  };
  ScopedTimeZone zone("UTC");
  for (const auto& c : cases) {
    expect_exit(command_line(c.words), c.text, Stream::Err, 2);
  }
}

// Values may be separate, joined to a short option or set off by "=". A single "=" after a short
// option is dropped, so "-c=/etc/x.toml" gives the path alone and "-i=" gives an empty info.
TEST(CommandLine, ParsesCommandsAndTheirValues) {
  // The path expected wherever a case gives no config option. An option with an empty value does
  // not fall back to it: "--config=" gives an empty path.
  const std::string config(k_default_config_path);
  const struct {
    std::vector<std::string> words;
    CliArgs expected;
  } cases[] = {
      {{"process"}, {config, Process{}}},
      {{"list"}, {config, List{}}},
      {{"process", "--"}, {config, Process{}}},
      {{"-c", "/etc/x.toml", "process"}, {"/etc/x.toml", Process{}}},
      {{"--config", "/etc/x.toml", "list"}, {"/etc/x.toml", List{}}},
      {{"--config=/etc/x.toml", "list"}, {"/etc/x.toml", List{}}},
      {{"-c/etc/x.toml", "list"}, {"/etc/x.toml", List{}}},
      {{"-c=/etc/x.toml", "list"}, {"/etc/x.toml", List{}}},
      {{"--config=", "list"}, {"", List{}}},
      {{"-c", "-", "list"}, {"-", List{}}},
      {{"--", "process"}, {config, Process{}}},
      {{"ban", "10.0.0.1", "-j", "sshd", "10.0.0.2/24", "2001:db8::1"},
       {config, Ban{{ip("10.0.0.1"), ip("10.0.0.2/24"), ip("2001:db8::1")}, "sshd", {}, {}}}},
      {{"ban", "10.0.0.1"}, {config, Ban{{ip("10.0.0.1")}, "", {}, {}}}},
      {{"ban", "10.1.2.3/255.0.0.0"}, {config, Ban{{ip("10.1.2.3/8")}, "", {}, {}}}},
      {{"ban", "--jail=sshd", "-ifirst offence", "1.2.3.4", "1.2.3.4"},
       {config, Ban{{ip("1.2.3.4"), ip("1.2.3.4")}, "sshd", {}, "first offence"}}},
      {{"ban", "-jsshd", "-i=", "1.2.3.4"}, {config, Ban{{ip("1.2.3.4")}, "sshd", {}, ""}}},
      {{"ban", "-j", "", "--info", "", "1.2.3.4"}, {config, Ban{{ip("1.2.3.4")}, "", {}, ""}}},
      {{"ban", "-j", "-", "--info=--", "1.2.3.4"}, {config, Ban{{ip("1.2.3.4")}, "-", {}, "--"}}},
      {{"ban", "--time", "2024-05-01 13:45:00", "::1"},
       {config, Ban{{ip("::1")}, "", ZonedDateTime{2024, 5, 1, 13, 45, 0, 0, 7200}, {}}}},
      {{"ban", "-j", "sshd", "--", "1.2.3.4", "::ffff:1.2.3.4"},
       {config, Ban{{ip("1.2.3.4"), ip("::ffff:1.2.3.4")}, "sshd", {}, {}}}},
      {{"unban", "10.0.0.1", "--", "2001:db8::/32"}, {config, Unban{{ip("10.0.0.1"), ip("2001:db8::/32")}}}},
      // Any other word: the rest stays as given, top-level options included.
      {{"bna", "1.2.3.4"}, {config, Other{"bna", {"1.2.3.4"}}}},
      {{"-c", "x.toml", "bna", "-c", "y.toml", "--help", "\xff"},
       {"x.toml", Other{"bna", {"-c", "y.toml", "--help", "\xff"}}}},
      {{"BAN"}, {config, Other{"BAN", {}}}},
      {{"-"}, {config, Other{"-", {}}}},
      {{"--", "-x", "-h"}, {config, Other{"-x", {"-h"}}}},
  };
  // A zone other than UTC shows that the local offset is applied. On 2024-05-01 Berlin has summer
  // time, two hours ahead of UTC, hence the 7200 seconds in the expected ban.
  ScopedTimeZone zone("Europe/Berlin");
  for (const auto& c : cases) {
    const auto result = parse_command_line(command_line(c.words));
    // The message is evaluated when the check fails and not otherwise, so error() is not read from
    // a successful result. This ASSERT stands in the test itself: the first case that does not
    // parse ends the whole table.
    ASSERT_TRUE(result.has_value()) << c.words.size() << " words: " << result.error().text;
    // On a mismatch googletest prints both sides through PrintTo() above.
    EXPECT_EQ(*result, c.expected);
  }
}

// The name is the last component of the first argument, and a trailing slash is ignored, so
// "bin/ccl/" gives ccl. Where no usable name remains, as with an empty string, "/", ".." or bytes
// that are not UTF-8, the default name takes its place.
TEST(CommandLine, NamesTheProgramAfterTheLastPathComponent) {
  const struct {
    std::string program;
    std::string name;
  } cases[] = {
      {"/usr/local/bin/corvane-client", "corvane-client"},
      {"./ccl", "ccl"},
      {"bin/ccl/", "ccl"},
      {"", "corvane-client"},
      {"/", "corvane-client"},
      {"bin/..", "corvane-client"},
      {"/usr/bin/\xff", "corvane-client"},
      // Whoever starts the program chooses the name: shown as text from
      // outside.
      {"/tmp/c\nl\x1b]0;x\a", "c\\nl\\u{1b}]0;x\\u{7}"},
  };
  for (const auto& c : cases) {
    // Here the name occurs twice, in the message and in the usage line, and both must be escaped
    // alike.
    expect_exit(command_line({"-c", "x.toml"}, c.program),
                error_with_usage("'" + c.name +
                                     "' requires a subcommand but one was not provided\n"
                                     "  [subcommands: process, list, unban, ban, help]",
                                 c.name + " [OPTIONS] <COMMAND>"),
                Stream::Err, 2);
    // A fault inside a command puts the name before that command's own usage line.
    expect_exit(command_line({"process", "x"}, c.program),
                error_with_usage("unexpected argument 'x' found", c.name + " process"), Stream::Err, 2);
  }
  // Help texts must carry the name as well, so here the text is written out: k_unban_help holds
  // for the default name.
  const auto help = parse_command_line(command_line({"help", "unban"}, "/opt/ccl"));
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().text,
            "unban ips\n\nUsage: ccl unban <IP>...\n\nArguments:\n  <IP>...\n\nOptions:\n"
            "  -h, --help  Print help\n");
}

} // namespace
} // namespace corvane::cli
