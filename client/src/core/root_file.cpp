#include "core/root_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

#include "core/escape.h"
#include "core/quoted.h"

namespace corvane {
namespace {

// As many symbolic links as the kernel follows in one path (MAXSYMLINKS).
constexpr int k_max_links = 40;

using Failure = std::unexpected<RootFileError>;

// The kernel's pseudo file systems, by statfs's f_type, with the name of their
// mount type (procfs for proc). Their files are made up as they are read,
// from what the system's processes hold: /proc/PID/cmdline is root's and
// read-only, and says what the arguments of a setuid program started by
// anyone say; a cgroup's files list the processes that others put in it.
struct PseudoFileSystem {
  long type;
  std::string_view name;
};
// Not in <linux/magic.h>.
constexpr long k_configfs_magic = 0x62656570;
constexpr long k_fusectl_magic = 0x65735543;
constexpr long k_mqueue_magic = 0x19800202;
constexpr long k_rpc_pipefs_magic = 0x67596969;
constexpr long k_nfsd_magic = 0x6e667364;
constexpr PseudoFileSystem k_pseudo_file_systems[] = {
    {PROC_SUPER_MAGIC, "procfs"},       {SYSFS_MAGIC, "sysfs"},         {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},   {DEBUGFS_MAGIC, "debugfs"},     {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},   {AAFS_MAGIC, "apparmorfs"},     {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},           {k_configfs_magic, "configfs"}, {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},         {EFIVARFS_MAGIC, "efivarfs"},   {BINFMTFS_MAGIC, "binfmt_misc"},
    {RDTGROUP_SUPER_MAGIC, "resctrl"},  {k_fusectl_magic, "fusectl"},   {k_mqueue_magic, "mqueue"},
    {k_rpc_pipefs_magic, "rpc_pipefs"}, {k_nfsd_magic, "nfsd"},
};

Failure unreadable(Error cause) {
  return std::unexpected(RootFileError{RootFileError::Kind::Unreadable, std::move(cause)});
}

Failure unreadable(int error_number) { return unreadable(Error{os_error_text(error_number)}); }

// "alice (uid 1000)", or "uid 1000" for a number without a user.
std::string owner_text(uid_t uid) {
  std::string owner = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    owner = std::string(found->pw_name) + " (" + owner + ")";
  }
  return owner;
}

// "owned by alice (uid 1000) with mode 0664"
std::string status_text(const struct stat& status) {
  std::array<char, 8> mode{};
  std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return "owned by " + owner_text(status.st_uid) + " with mode " + mode.data();
}

// How a refusal says to set `path` right: `commands`, each "{}" in them
// standing for the path as a shell word, so that they are safe to paste; or,
// where the path cannot be shown as it is (a control character, a name cut at
// the bound of a shown value), `words` that say the same without it.
std::string fix(const std::string& path, std::string_view commands, std::string_view words) {
  if (shown(path) != path) {
    return std::string(words) + "; its name cannot be shown as it is";
  }
  // A word that starts with "-" would be taken for an option.
  const std::string word = shell_word(path.starts_with('-') ? "./" + path : path);
  std::string text;
  for (std::size_t start = 0;;) {
    const std::size_t at = commands.find("{}", start);
    text.append(commands.substr(start, at - start));
    if (at == std::string_view::npos) {
      return text;
    }
    text.append(word);
    start = at + 2;
  }
}

// Root takes another user's file or link as nothing of its own: chown would
// keep their content or their target.
constexpr std::string_view k_replace_commands = "rm -- {}, then put root's own in its place";
constexpr std::string_view k_replace_words = "remove it, then put root's own in its place";

// The path from `/`: a relative one goes on from the working directory.
// open(2) reads a path as a C string, up to a NUL.
std::expected<std::string, RootFileError> from_root(const std::string& path) {
  std::string absolute = path.c_str();
  if (absolute.empty()) {
    return unreadable(ENOENT);
  }
  if (!absolute.starts_with('/')) {
    std::array<char, PATH_MAX> working_directory{};
    if (::getcwd(working_directory.data(), working_directory.size()) == nullptr) {
      return unreadable(errno);
    }
    absolute = std::string(working_directory.data()) + "/" + absolute;
  }
  return absolute;
}

// Takes the first name off `rest`, a path that goes on from the directory
// at hand: "a//b/" gives "a", then "b", then "." (a path that ends in "/"
// names a directory).
std::string take_name(std::string& rest) {
  const auto start = rest.find_first_not_of('/');
  if (start == std::string::npos) {
    rest.clear();
    return ".";
  }
  const auto end = std::min(rest.find('/', start), rest.size());
  std::string name = rest.substr(start, end - start);
  rest.erase(0, end);
  return name;
}

// A name looked up in a directory, not followed if it is a link, and its
// status.
struct Entry {
  UniqueFd fd;
  struct stat status {};
};

std::expected<Entry, RootFileError> look_up(int dir, const char* name, int flags) {
  Entry entry{UniqueFd{::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags)}};
  if (!entry.fd || ::fstat(entry.fd.get(), &entry.status) != 0) {
    return unreadable(errno);
  }
  return entry;
}

// One walk down a path for a file that root relies on: the directory at
// hand, judged, and how a refusal names the file.
class Walk {
public:
  Walk(const std::string& path, const RootFile& file) : m_path(path), m_shown(shown(path)), m_file(file) {}

  std::expected<OpenFile, RootFileError> open(std::string rest) {
    CORVANE_TRY(enter_root());
    for (int links = 0; !rest.empty();) {
      const std::string name = take_name(rest);
      const bool last = rest.empty();
      if (name == "..") {
        const std::size_t parent_end = std::max<std::size_t>(1, m_where.rfind('/'));
        CORVANE_TRY(enter(look_up(m_dir.get(), "..", O_DIRECTORY), m_where.substr(0, parent_end)));
      }
      if (name == "." || name == "..") {
        if (last) {
          return unreadable(EISDIR);
        }
        continue;
      }
      const std::string where = (m_where == "/" ? "" : m_where) + "/" + name;
      CORVANE_TRY_ASSIGN(auto entry, look_up(m_dir.get(), name.c_str(), 0));
      if (S_ISLNK(entry.status.st_mode)) {
        CORVANE_TRY(follow(entry, where, rest, ++links));
      } else if (S_ISDIR(entry.status.st_mode)) {
        CORVANE_TRY(enter(std::move(entry), where));
        if (last) {
          return unreadable(EISDIR);
        }
      } else if (!last) {
        return unreadable(ENOTDIR);
      } else {
        return open_here(entry, name, where);
      }
    }
    return unreadable(EISDIR);
  }

private:
  std::expected<void, RootFileError> enter_root() { return enter(look_up(AT_FDCWD, "/", O_DIRECTORY), "/"); }

  // Makes `dir` the directory at hand once it is judged: whoever may rename,
  // remove or add its entries decides what the names in it stand for. A
  // sticky directory lets others add entries but not touch root's, and every
  // entry the walk uses must be root's.
  std::expected<void, RootFileError> enter(std::expected<Entry, RootFileError> dir, std::string where) {
    CORVANE_TRY_ASSIGN(auto entry, std::move(dir));
    const struct stat& status = entry.status;
    const bool writable = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
    if (status.st_uid != 0 || writable) {
      return refuse("directory `" + shown(where) + "` is " + status_text(status),
                    "every directory on its path must be owned by root and writable by root alone",
                    fix(where, "chown root:root {}; chmod go-w {}", "chown root:root and chmod go-w it"));
    }
    m_dir = std::move(entry.fd);
    m_where = std::move(where);
    return {};
  }

  // Puts the target of the link `link` before `rest`, from `/` when it is
  // absolute, else from the link's own directory, which is at hand.
  std::expected<void, RootFileError> follow(const Entry& link, const std::string& where, std::string& rest, int links) {
    if (link.status.st_uid != 0) {
      return refuse("symbolic link `" + shown(where) + "` is owned by " + owner_text(link.status.st_uid),
                    "every symbolic link on its path must be owned by root",
                    fix(where, k_replace_commands, k_replace_words));
    }
    if (links > k_max_links) {
      return unreadable(ELOOP);
    }
    std::array<char, PATH_MAX> target{};
    const ssize_t size = ::readlinkat(link.fd.get(), "", target.data(), target.size());
    if (size < 0 || static_cast<std::size_t>(size) == target.size()) {
      return unreadable(size < 0 ? errno : ENAMETOOLONG);
    }
    rest = std::string(target.data(), static_cast<std::size_t>(size)) + (rest.empty() ? "" : "/" + rest);
    return rest.starts_with('/') ? enter_root() : std::expected<void, RootFileError>{};
  }

  // Opens the file `name` of the directory at hand, `entry` as looked up, and
  // judges it: a file of a pseudo file system before it is opened, since
  // opening one already runs the kernel's code for it.
  std::expected<OpenFile, RootFileError> open_here(const Entry& entry, const std::string& name,
                                                   const std::string& where) {
    struct statfs system {};
    if (::fstatfs(entry.fd.get(), &system) != 0) {
      return unreadable(errno);
    }
    for (const auto& [type, system_name] : k_pseudo_file_systems) {
      if (system.f_type == type) {
        return refuse("`" + shown(where) + "` is a file of " + std::string(system_name) + ", made up as it is read",
                      "it must be a file stored on disk", "copy it to one");
      }
    }
    auto file = open_file_in(m_dir.get(), name);
    if (!file) {
      return unreadable(std::move(file.error()));
    }
    const bool writable = m_file.rule == RootFileRule::WritableByRootAlone;
    // With an access control list the group bits are its mask, the most that
    // any named user or group gets: they cover those entries too.
    const mode_t others = writable ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
    if (file->status.st_uid != 0 || (file->status.st_mode & others) != 0) {
      const std::string chmod = writable ? "chmod go-w" : "chmod go-rwx";
      return refuse(
          status_text(file->status),
          std::string("it must be owned by root and ") + (writable ? "writable" : "readable") + " by root alone",
          file->status.st_uid != 0
              ? fix(m_path, k_replace_commands, k_replace_words)
              : fix(m_path, "chown root:root {}; " + chmod + " {}", "chown root:root and " + chmod + " it"));
    }
    return std::move(*file);
  }

  // "Refused config file `P`: {what}, but {reason}: {rule} ({fix})"
  Failure refuse(const std::string& what, std::string_view rule, const std::string& fix) const {
    return std::unexpected(
        RootFileError{RootFileError::Kind::Refused,
                      Error{"Refused " + std::string(m_file.kind) + " `" + m_shown + "`: " + what + ", but " +
                            std::string(m_file.reason) + ": " + std::string(rule) + " (" + fix + ")"}});
  }

  const std::string& m_path;
  std::string m_shown;
  const RootFile& m_file;
  UniqueFd m_dir;
  // The path of the directory at hand, as the walk reached it: no link, no
  // "." or "..".
  std::string m_where;
};

} // namespace

std::expected<OpenFile, RootFileError> open_root_file(const std::string& path, const RootFile& file) {
  if (::geteuid() != 0) {
    auto opened = open_file(path);
    if (!opened) {
      return unreadable(std::move(opened.error()));
    }
    return std::move(*opened);
  }
  CORVANE_TRY_ASSIGN(auto absolute, from_root(path));
  return Walk(path, file).open(std::move(absolute));
}

} // namespace corvane
