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

namespace corvane {
namespace {

// As many symbolic links as the kernel follows in one path (MAXSYMLINKS).
constexpr int k_max_links = 40;

using Failure = std::unexpected<RootFileError>;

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
  Walk(const std::string& path, const RootFile& file) : m_shown(shown(path)), m_file(file) {}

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
      auto entry = look_up(m_dir.get(), name.c_str(), 0);
      CORVANE_TRY(entry);
      if (S_ISLNK(entry->status.st_mode)) {
        CORVANE_TRY(follow(*entry, where, rest, ++links));
      } else if (S_ISDIR(entry->status.st_mode)) {
        CORVANE_TRY(enter(std::move(entry), where));
        if (last) {
          return unreadable(EISDIR);
        }
      } else if (!last) {
        return unreadable(ENOTDIR);
      } else {
        return open_here(name, where);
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
    CORVANE_TRY(dir);
    const struct stat& status = dir->status;
    const bool writable = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
    if (status.st_uid != 0 || writable) {
      return refuse("directory `" + shown(where) + "` is " + status_text(status),
                    "every directory on its path must be owned by root and writable by root alone",
                    "chown root:root " + shown(where) + "; chmod go-w " + shown(where));
    }
    m_dir = std::move(dir->fd);
    m_where = std::move(where);
    return {};
  }

  // Puts the target of the link `link` before `rest`, from `/` when it is
  // absolute, else from the link's own directory, which is at hand.
  std::expected<void, RootFileError> follow(const Entry& link, const std::string& where, std::string& rest, int links) {
    if (link.status.st_uid != 0) {
      return refuse("symbolic link `" + shown(where) + "` is owned by " + owner_text(link.status.st_uid),
                    "every symbolic link on its path must be owned by root", "chown -h root:root " + shown(where));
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

  // Opens the file `name` of the directory at hand, and judges it.
  std::expected<OpenFile, RootFileError> open_here(const std::string& name, const std::string& where) {
    auto file = open_file_in(m_dir.get(), name);
    if (!file) {
      return unreadable(std::move(file.error()));
    }
    // A file of procfs or sysfs is made up as it is read, from what the
    // system's processes hold: /proc/PID/cmdline is root's, read-only, and
    // says what the arguments of a setuid program started by anyone say.
    struct statfs system {};
    if (::fstatfs(file->fd.get(), &system) != 0) {
      return unreadable(errno);
    }
    for (const auto& [type, system_name] : {std::pair{PROC_SUPER_MAGIC, "procfs"}, std::pair{SYSFS_MAGIC, "sysfs"}}) {
      if (system.f_type == type) {
        return refuse("`" + shown(where) + "` is a file of " + system_name + ", made up as it is read",
                      "it must be a file stored on disk", "copy it to one");
      }
    }
    const bool writable = m_file.rule == RootFileRule::WritableByRootAlone;
    // With an access control list the group bits are its mask, the most that
    // any named user or group gets: they cover those entries too.
    const mode_t others = writable ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
    if (file->status.st_uid != 0 || (file->status.st_mode & others) != 0) {
      return refuse(
          status_text(file->status),
          std::string("it must be owned by root and ") + (writable ? "writable" : "readable") + " by root alone",
          "chown root:root " + m_shown + "; chmod " + (writable ? "go-w " : "go-rwx ") + m_shown);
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
  auto absolute = from_root(path);
  CORVANE_TRY(absolute);
  return Walk(path, file).open(std::move(*absolute));
}

} // namespace corvane
