#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"

namespace corvane {

// What a process running as root asks of a file that decides what it runs or
// who it is, as sudo does of its rules and ssh of a private key.
enum class RootFileRule {
  // The file names commands that root runs, or whom it trusts: owned by
  // root, writable by no one else (group and others without write
  // permission).
  WritableByRootAlone,
  // The file holds root's private key: owned by root, group and others
  // without any permission, as ssh asks of a private key.
  ReadableByRootAlone,
};

// A file that root relies on: its name in a report ("config file") and why
// root relies on it ("root runs the commands it names").
struct RootFile {
  std::string_view kind;
  std::string_view reason;
  RootFileRule rule;
};

// Why open_root_file gave no file.
struct RootFileError {
  enum class Kind {
    // The system's cause, as open_file gives it ("No such file or directory
    // (os error 2)"), for the caller to put its own words before.
    Unreadable,
    // The whole line that refuses the file.
    Refused,
  };
  Kind kind = Kind::Unreadable;
  Error error;
};

// Opens a file that root relies on, as open_file does. Run as root
// (effective uid 0), it refuses the file, with one line that names `path`
// as every report shows it (P), when anyone but root could change what is
// read:
// - the file not owned by root, or breaking its rule: "Refused config file
//   `P`: owned by root (uid 0) with mode 0666, but root runs the commands it
//   names: it must be owned by root and writable by root alone (chown
//   root:root P; chmod go-w P)"; another user's file is to be replaced, not
//   taken over: "(rm -- P, then put root's own in its place)";
// - a directory on the way from `/` (for a relative path, from `/` through
//   the working directory), or on the way to a symbolic link's target, not
//   owned by root, or writable by its group or others and not sticky:
//   "Refused config file `P`: directory `D` is owned by ... with mode ...,
//   but ...: every directory on its path must be owned by root and writable
//   by root alone (chown root:root D; chmod go-w D)";
// - a symbolic link on the way not owned by root ("symbolic link `L` is
//   owned by ...", to be replaced as another user's file is);
// - a file of one of the kernel's pseudo file systems (procfs, sysfs,
//   cgroup, debugfs and the like), made up as it is read: root-owned and
//   read-only, and still what another user's process chose.
// The commands in parentheses are safe to paste: a path that needs it is
// quoted as a shell word, and one that cannot be shown as it is gets the
// same advice in words instead. The path is walked one name at a time from
// the descriptors of the directories already judged, and symbolic links are
// followed by hand, so that the file judged is the file opened. Runs as
// another user open the path as open_file does.
std::expected<OpenFile, RootFileError> open_root_file(const std::string& path, const RootFile& file);

} // namespace corvane
