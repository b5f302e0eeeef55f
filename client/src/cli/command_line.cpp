/*
 * Turns the program's arguments into a CliArgs, or into a CliExit with the text, stream and status
 * to end with. Constant tables describe the commands, and the parser reads the same tables as the
 * texts do. Parser reads the top level up to the command word, looks that word up, and reads the
 * rest against the command's own table. Each such read fills a Matches, from which build_command
 * makes the typed command. Requested help leaves by the same error path as a usage error, so the
 * first of either ends the parsing.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <utility>

#include "core/error.h"
#include "core/escape.h"
#include "core/exit_status.h"
#include "core/utf8.h"

namespace corvane::cli {
namespace {

// ---------------------------------------------------------------------------
// The definition: every command, option and argument, in the order of the
// help screens. Help screens, usage lines and error texts are all made from it.

constexpr std::string_view k_command_name = "corvane-client";

// Selects the parser of a value and so the type held in Value: Text gives std::string, ExpireTime
// gives ZonedDateTime and IpPrefix gives the prefix type of that name. Code that takes the value
// out must ask for the same type.
enum class ValueKind { Text, ExpireTime, IpPrefix };

enum class CommandId { Top, Process, List, Unban, Ban, Help };

// An option with one value, or the built-in help flag (no value name).
struct OptionDef {
  char short_name;
  std::string_view long_name;
  std::string_view value_name;
  ValueKind kind = ValueKind::Text;
  // Stored as plain text without passing through parse_value, so a default fits only a Text
  // option. On another kind, std::get in Matches::option would throw.
  std::optional<std::string_view> default_value = std::nullopt;
  std::string_view help = {};

  bool is_help_flag() const { return value_name.empty(); }
};

// A positional argument; every one here takes a list of values ("<IP>...").
struct PositionalDef {
  std::string_view value_name;
  bool required;
  ValueKind kind;
  std::string_view help = {};
};

// The spans point into constant tables of static storage, so pointers to entries stay valid for
// the whole run. A command with entries in `commands` stops reading at its first plain word; one
// without them takes the word as a positional value or refuses it.
struct CommandDef {
  CommandId id;
  std::string_view name;
  std::string_view about;
  std::span<const OptionDef> options;
  std::optional<PositionalDef> positional = std::nullopt;
  std::span<const CommandDef> commands = {};
};

// Part of each option table below, but the help command has no table, so help_command tests for
// "-h" and "--help" itself.
constexpr OptionDef k_help_flag{'h', "help", "", ValueKind::Text, std::nullopt, "Print help"};

constexpr OptionDef k_top_options[] = {
    {'c', "config", "config", ValueKind::Text, k_default_config_path},
    k_help_flag,
};
constexpr OptionDef k_help_only[] = {k_help_flag};
// The jail option has a default, so its slot is filled after every successful read and
// build_command can dereference it. The time and info slots stay empty when not given.
constexpr OptionDef k_ban_options[] = {
    {'j', "jail", "jail", ValueKind::Text, ""},
    {'t', "time", "time", ValueKind::ExpireTime},
    {'i', "info", "info", ValueKind::Text},
    k_help_flag,
};
constexpr PositionalDef k_ip_argument{"IP", true, ValueKind::IpPrefix};

constexpr CommandDef k_subcommands[] = {
    {CommandId::Process, "process", "process changes from server", k_help_only},
    {CommandId::List, "list", "list all banned IPs", k_help_only},
    {CommandId::Unban, "unban", "unban ips", k_help_only, k_ip_argument},
    {CommandId::Ban, "ban", "ban ips", k_ban_options, k_ip_argument},
    // Its words name the command whose help to show.
    {CommandId::Help,
     "help",
     "Print this message or the help of the given subcommand(s)",
     {},
     PositionalDef{"COMMAND", false, ValueKind::Text, "Print help for the subcommand(s)"}},
};

// The top level has no description.
constexpr CommandDef k_top{
    .id = CommandId::Top, .name = k_command_name, .about = "", .options = k_top_options, .commands = k_subcommands};

// The usage errors: message forms ("{}" takes the next value) and whether the
// command's usage line follows the message.
enum class UsageError {
  InvalidValue,
  MissingCommand,
  MissingArgument,
  MissingValue,
  RepeatedOption,
  UnexpectedArgument,
  InvalidUtf8,
  UnknownCommand,
};

struct UsageErrorForm {
  UsageError error;
  std::string_view message;
  bool shows_usage;
};

// Each UsageError needs a row here, because usage_error dereferences its search result without a
// test. The "{}" pairs must match the values passed by the callers: a surplus pair is printed as
// it stands, and a surplus value is dropped.
constexpr UsageErrorForm k_usage_errors[] = {
    {UsageError::InvalidValue, "invalid value '{}' for '{}': {}", false},
    {UsageError::MissingCommand, "'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", true},
    {UsageError::MissingArgument, "the following required arguments were not provided:\n  {}", true},
    {UsageError::MissingValue, "a value is required for '{}' but none was supplied", false},
    {UsageError::RepeatedOption, "the argument '{}' cannot be used multiple times", true},
    {UsageError::UnexpectedArgument, "unexpected argument '{}' found", true},
    {UsageError::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", true},
    {UsageError::UnknownCommand, "unrecognized subcommand '{}'", true},
};

// ---------------------------------------------------------------------------
// Text helpers.

// The last path component of the first argument, as a shell shows it, in
// the one form of text from outside: whoever starts the program chooses it.
std::string program_name(std::span<const std::string> arguments) {
  if (arguments.empty() || !utf8::is_valid(arguments.front())) {
    return std::string(k_command_name);
  }
  std::string_view path = arguments.front();
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  // Where no slash is left, rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name. With the trailing slashes gone, "/opt/tool/" gives "tool", while "/" becomes empty and
  // falls back to the built-in name.
  const auto name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::string(k_command_name);
  }
  return shown(name);
}

// A lone "-" and an empty text count as ordinary values. The size test also guarantees that
// read_option finds a character at argument[1].
bool looks_like_option(std::string_view argument) { return argument.size() > 1 && argument.front() == '-'; }

// "<IP>..." or "[COMMAND]...".
std::string positional_text(const PositionalDef& positional) {
  return (positional.required ? "<" : "[") + std::string(positional.value_name) + (positional.required ? ">" : "]") +
         "...";
}

// "--jail <jail>", as errors name an option.
std::string option_name(const OptionDef& option) {
  auto text = "--" + std::string(option.long_name);
  if (!option.is_help_flag()) {
    text += " <" + std::string(option.value_name) + ">";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Values read for one command.

using Value = std::variant<std::string, IpPrefix, ZonedDateTime>;

// A failure carries the parser's own message, which callers put last in the InvalidValue text.
// Text itself cannot fail.
std::expected<Value, Error> parse_value(ValueKind kind, const std::string& text) {
  switch (kind) {
  case ValueKind::IpPrefix:
    return net::parse_ip_prefix(text);
  case ValueKind::ExpireTime:
    return time::parse_expire_time(text);
  case ValueKind::Text:
    break;
  }
  return text;
}

// `options` runs parallel to command->options: slot k belongs to the option at index k, and an
// empty slot means that it was neither given nor has a default.
struct Matches {
  const CommandDef* command;
  std::vector<std::optional<Value>> options;
  std::vector<Value> positionals;
  // The command word, at the top level: its index among the arguments read.
  std::optional<std::size_t> command_at;

  // The name must stand in the command's table: for an unknown one the index equals the number of
  // slots, and at() throws. T must match the option's kind, else std::get throws.
  template <class T>
  std::optional<T> option(std::string_view long_name) const {
    const auto& defs = command->options;
    const auto found = std::ranges::find(defs, long_name, &OptionDef::long_name);
    const auto& value = options.at(static_cast<std::size_t>(found - defs.begin()));
    return value ? std::optional<T>(std::get<T>(*value)) : std::nullopt;
  }

  template <class T>
  std::vector<T> positional_values() const {
    std::vector<T> values;
    for (const auto& value : positionals) {
      values.push_back(std::get<T>(value));
    }
    return values;
  }
};

// Expects Matches that read returned as a success, since only then are required positionals
// present and defaults filled in.
CliCommand build_command(const Matches& matches) {
  switch (matches.command->id) {
  case CommandId::Process:
    return Process{};
  case CommandId::List:
    return List{};
  case CommandId::Unban:
    return Unban{matches.positional_values<IpPrefix>()};
  case CommandId::Ban:
    return Ban{matches.positional_values<IpPrefix>(), *matches.option<std::string>("jail"),
               matches.option<ZonedDateTime>("time"), matches.option<std::string>("info")};
  case CommandId::Top:
  case CommandId::Help:
    // Never built: the top level holds the command, and help answers itself.
    break;
  }
  // Getting here is undefined behavior, so a new CommandId needs its own case above, or parse must
  // answer it before building.
  std::unreachable();
}

// ---------------------------------------------------------------------------
// The parser.

class Parser {
public:
  // Keeps a view of the caller's strings, which must outlive the parser. The first argument is the
  // program's name and is left out; an empty span is kept as it is, since subspan(1) on it would
  // be undefined.
  explicit Parser(std::span<const std::string> arguments)
      : m_program(program_name(arguments)), m_arguments(arguments.empty() ? arguments : arguments.subspan(1)) {}

  std::expected<CliArgs, CliExit> parse() const {
    // Only a call without any arguments gets the full help screen; one with options but no command
    // word, such as "-c a.toml", ends in the MissingCommand error below.
    if (m_arguments.empty()) {
      return std::unexpected(help_exit(k_top, Stream::Err));
    }
    CORVANE_TRY_ASSIGN(const auto top, read(k_top, m_arguments));
    if (!top.command_at) {
      return std::unexpected(usage_error(k_top, UsageError::MissingCommand, {m_program, command_list()}));
    }
    // The default in k_top_options keeps this slot from being empty. The option counts only before
    // the command word: after "ban", a "-c" is looked up in that command's table and refused.
    auto config = *top.option<std::string>("config");

    const auto& word = m_arguments[*top.command_at];
    const auto rest = m_arguments.subspan(*top.command_at + 1);
    const auto found = std::ranges::find(k_subcommands, std::string_view(word), &CommandDef::name);
    if (found == std::ranges::end(k_subcommands)) {
      // A word outside the table is no error here. It is handed on with its arguments unread, so
      // their options and their UTF-8 are unchecked.
      return CliArgs{std::move(config), Other{word, {rest.begin(), rest.end()}}};
    }
    // Answered before read, because the words after "help" are command names to follow through the
    // tables, not values to collect.
    if (found->id == CommandId::Help) {
      return std::unexpected(help_command(*found, rest));
    }
    // Only the bare command word gets the help screen: "ban" shows it, while "ban -j sshd" goes on
    // to read and fails with MissingArgument.
    if (rest.empty() && found->positional && found->positional->required) {
      return std::unexpected(help_exit(*found, Stream::Err));
    }
    CORVANE_TRY_ASSIGN(const auto matches, read(*found, rest));
    return CliArgs{std::move(config), build_command(matches)};
  }

private:
  // Reads options and positional values from left to right. At the top level
  // the first word that is not an option is the command word, and reading
  // stops there.
  std::expected<Matches, CliExit> read(const CommandDef& command, std::span<const std::string> arguments) const {
    Matches matches{&command, std::vector<std::optional<Value>>(command.options.size()), {}, {}};
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
      // Comes before any lookup or message uses the argument. A value taken from the following
      // argument skips this test, since read_option moves `i` past it, and is therefore tested
      // there.
      if (!utf8::is_valid(argument)) {
        return std::unexpected(usage_error(command, UsageError::InvalidUtf8));
      }
      // Only the first "--" is dropped; later ones are ordinary values. After it a leading "-"
      // loses its meaning, so "ban -- -x" hands "-x" to the prefix parser.
      if (!options_ended && argument == "--") {
        options_ended = true;
        continue;
      }
      if (!options_ended && looks_like_option(argument)) {
        CORVANE_TRY(read_option(command, arguments, i, matches));
        continue;
      }
      if (!command.commands.empty()) {
        matches.command_at = i;
        break;
      }
      if (!command.positional) {
        return std::unexpected(usage_error(command, UsageError::UnexpectedArgument, {shown(argument)}));
      }
      auto value = parse_value(command.positional->kind, argument);
      if (!value) {
        return std::unexpected(
            usage_error(command, UsageError::InvalidValue,
                        {shown(argument), positional_text(*command.positional), value.error().message}));
      }
      matches.positionals.push_back(std::move(*value));
    }

    // Tested after the loop, so "ban -h" still shows the help and a bad option is reported before
    // a missing argument.
    if (command.positional && command.positional->required && matches.positionals.empty()) {
      return std::unexpected(usage_error(command, UsageError::MissingArgument, {positional_text(*command.positional)}));
    }
    // Defaults must come last, because read_option takes a filled slot as a repetition: filled
    // earlier, even the first "-j sshd" would be refused.
    for (std::size_t k = 0; k < command.options.size(); ++k) {
      if (!matches.options[k] && command.options[k].default_value) {
        matches.options[k] = std::string(*command.options[k].default_value);
      }
    }
    return matches;
  }

  // One argument that begins with "-": "--name", "--name=value" or a short
  // option with its value attached or following. Moves `i` past a value
  // taken from the next argument.
  std::expected<void, CliExit> read_option(const CommandDef& command, std::span<const std::string> arguments,
                                           std::size_t& i, Matches& matches) const {
    const std::string_view argument = arguments[i];
    const OptionDef* option = nullptr;
    std::optional<std::string> attached;
    if (argument.starts_with("--")) {
      const auto equals = argument.find('=');
      // In "--jail=sshd" the "=" is at 6, so 4 characters are taken: "jail". Without "=", npos - 2
      // still exceeds the length, and substr runs to the end.
      const auto name = argument.substr(2, equals - 2);
      const auto found = std::ranges::find(command.options, name, &OptionDef::long_name);
      if (found == command.options.end()) {
        // The message leaves out the value, so "--jial=sshd" is named as "--jial". Where the name
        // is empty, as in "--=x", the whole argument is shown.
        const auto word = name.empty() ? argument : argument.substr(0, equals);
        return std::unexpected(usage_error(command, UsageError::UnexpectedArgument, {shown(word)}));
      }
      option = &*found;
      if (equals != std::string_view::npos) {
        if (option->is_help_flag()) {
          return std::unexpected(usage_error(command, UsageError::UnexpectedArgument, {shown(argument)}));
        }
        // An empty rest still counts as a value: "--jail=" gives an empty text and does not take
        // the next argument.
        attached = std::string(argument.substr(equals + 1));
      }
    } else {
      const auto found = std::ranges::find(command.options, argument[1], &OptionDef::short_name);
      if (found == command.options.end()) {
        std::size_t end = 1;
        // The unknown character may take several bytes. Decoding moves `end` past all of them, so
        // the message does not cut a character apart; for "-xyz" it names "-x".
        utf8::decode_next(argument, end);
        const auto word = argument.substr(0, end);
        return std::unexpected(usage_error(command, UsageError::UnexpectedArgument, {shown(word)}));
      }
      option = &*found;
      // "-jsshd" and "-j=sshd" both give "sshd".
      if (!option->is_help_flag() && argument.size() > 2) {
        auto value = argument.substr(2);
        // Only one "=" is dropped, so "-j==a" gives "=a".
        if (value.starts_with('=')) {
          value.remove_prefix(1);
        }
        attached = std::string(value);
      }
    }

    // Ends the reading at once, so mistakes further right go unreported while those further left
    // come first. Letters after a short help flag are ignored: "-hx" shows the help too.
    if (option->is_help_flag()) {
      return std::unexpected(help_exit(command, Stream::Out));
    }
    // `option` points into command.options, so its distance from the start is the index of its
    // slot.
    auto& slot = matches.options[static_cast<std::size_t>(option - command.options.data())];
    if (slot) {
      return std::unexpected(usage_error(command, UsageError::RepeatedOption, {option_name(*option)}));
    }
    if (!attached) {
      // A following argument that looks like an option is not taken as the value: "-j -x" fails,
      // while "-j=-x" gives "-x". A lone "-" is taken.
      if (i + 1 >= arguments.size() || looks_like_option(arguments[i + 1])) {
        return std::unexpected(usage_error(command, UsageError::MissingValue, {option_name(*option)}));
      }
      attached = arguments[++i];
      if (!utf8::is_valid(*attached)) {
        return std::unexpected(usage_error(command, UsageError::InvalidUtf8));
      }
    }
    auto value = parse_value(option->kind, *attached);
    if (!value) {
      return std::unexpected(usage_error(command, UsageError::InvalidValue,
                                         {shown(*attached), option_name(*option), value.error().message}));
    }
    slot = std::move(*value);
    return {};
  }

  // «help», «help ban»: each word names a command below the one before.
  CliExit help_command(const CommandDef& help, std::span<const std::string> words) const {
    const CommandDef* target = &k_top;
    for (const auto& word : words) {
      // These words have not gone through read, so their UTF-8 is tested here before they are
      // compared or shown.
      if (!utf8::is_valid(word)) {
        return usage_error(help, UsageError::InvalidUtf8);
      }
      // Shows the screen of the help command itself, even in "help ban -h", where `target` is
      // already ban.
      if (word == "-h" || word == "--help") {
        return help_exit(help, Stream::Out);
      }
      // A command without commands below it matches no further word, so "help ban list" fails at
      // "list", with the usage line of ban.
      const auto found = std::ranges::find(target->commands, std::string_view(word), &CommandDef::name);
      if (found == target->commands.end()) {
        return usage_error(*target, UsageError::UnknownCommand, {shown(word)});
      }
      target = &*found;
    }
    return help_exit(*target, Stream::Out);
  }

  // -------------------------------------------------------------------------
  // Texts.

  // "corvane-client" or "corvane-client ban".
  std::string bin_name(const CommandDef& command) const {
    return command.id == CommandId::Top ? m_program : m_program + " " + std::string(command.name);
  }

  std::string usage_line(const CommandDef& command) const {
    auto line = bin_name(command);
    // The help flag alone does not count: unban gets "unban <IP>...", while ban gets "ban
    // [OPTIONS] <IP>...".
    if (std::ranges::any_of(command.options, [](const auto& o) { return !o.is_help_flag(); })) {
      line += " [OPTIONS]";
    }
    if (command.positional) {
      line += " " + positional_text(*command.positional);
    }
    if (!command.commands.empty()) {
      line += " <COMMAND>";
    }
    return line;
  }

  std::string command_list() const {
    std::string list;
    for (const auto& command : k_subcommands) {
      list += (list.empty() ? "" : ", ") + std::string(command.name);
    }
    return list;
  }

  using Rows = std::vector<std::pair<std::string, std::string>>;

  // A blank line, the title, and each entry with its text at a common column.
  static void append_section(std::string& text, std::string_view title, const Rows& rows) {
    if (rows.empty()) {
      return;
    }
    std::size_t width = 0;
    for (const auto& row : rows) {
      width = std::max(width, row.first.size());
    }
    text += "\n";
    text += title;
    text += "\n";
    for (const auto& [entry, description] : rows) {
      text += "  " + entry;
      if (!description.empty()) {
        // `width` is the largest entry size, so the subtraction cannot wrap. Among the commands it
        // is 7, from "process", so "ban" is followed by 7 - 3 + 2 = 6 blanks and "process" by 2.
        text += std::string(width - entry.size() + 2, ' ') + description;
      }
      text += "\n";
    }
  }

  std::string help_screen(const CommandDef& command) const {
    std::string text;
    if (!command.about.empty()) {
      text += std::string(command.about) + "\n\n";
    }
    text += "Usage: " + usage_line(command) + "\n";

    Rows commands;
    for (const auto& sub : command.commands) {
      commands.emplace_back(sub.name, sub.about);
    }
    Rows arguments;
    if (command.positional) {
      arguments.emplace_back(positional_text(*command.positional), command.positional->help);
    }
    Rows options;
    for (const auto& option : command.options) {
      auto entry = "-" + std::string(1, option.short_name) + ", " + option_name(option);
      std::string description(option.help);
      if (option.default_value) {
        description +=
            (description.empty() ? "" : " ") + std::string("[default: ") + std::string(*option.default_value) + "]";
      }
      options.emplace_back(std::move(entry), std::move(description));
    }
    // All three go in for every command, since append_section drops a title without rows; the help
    // command thus shows no options.
    append_section(text, "Commands:", commands);
    append_section(text, "Arguments:", arguments);
    append_section(text, "Options:", options);
    return text;
  }

  // Help on request goes to standard output (0); help instead of a missing
  // argument goes to standard error (2).
  CliExit help_exit(const CommandDef& command, Stream stream) const {
    return CliExit{help_screen(command), stream, stream == Stream::Out ? k_exit_success : k_exit_usage};
  }

  // "error: ", the message, the usage line where the error calls for it, and
  // the pointer to the help.
  CliExit usage_error(const CommandDef& command, UsageError error,
                      std::initializer_list<std::string_view> values = {}) const {
    const auto& form = *std::ranges::find(k_usage_errors, error, &UsageErrorForm::error);
    auto text = std::string("error: ");
    auto value = values.begin();
    // Only the message form is scanned. Inserted values go straight to `text`, so a "{}" typed by
    // the user is printed as it is and takes no value.
    for (std::size_t at = 0; at < form.message.size();) {
      if (form.message.substr(at, 2) == "{}" && value != values.end()) {
        // The views may point to temporaries of the calling expression, such as the result of
        // shown(), so their characters are copied before the call returns.
        text += *value++;
        at += 2;
      } else {
        text += form.message[at++];
      }
    }
    text += "\n";
    if (form.shows_usage) {
      text += "\nUsage: " + usage_line(command) + "\n";
    }
    text += "\nFor more information, try '--help'.\n";
    return CliExit{std::move(text), Stream::Err, k_exit_usage};
  }

  // Goes into usage lines as it is, since program_name has already put it through shown() or
  // chosen the built-in name.
  std::string m_program;
  std::span<const std::string> m_arguments;
};

} // namespace

std::expected<CliArgs, CliExit> parse_command_line(std::span<const std::string> arguments) {
  return Parser(arguments).parse();
}

} // namespace corvane::cli
