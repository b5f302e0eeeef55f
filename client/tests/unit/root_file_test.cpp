#include "core/root_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/escape.h"
#include "support/child_process.h"

namespace corvane {
namespace {

constexpr uid_t k_nobody = 65534;
constexpr RootFile k_ca{"certificate", "it names whom root trusts as the server", RootFileRule::WritableByRootAlone};

// The line that refuses a file as a certificate, {path} standing for the
// path as given: the culprit, then the rule and its fix.
std::string refused(const std::string& culprit, const std::string& rule) {
  return "Refused certificate `{path}`: " + culprit + ", but it names whom root trusts as the server: " + rule;
}

// The fixes that a refusal ends with, on `word`: the path as the shell reads
// it.
std::string chown_fix(const std::string& word) { return "chown root:root " + word + "; chmod go-w " + word; }
std::string replace_fix(const std::string& word) { return "rm -- " + word + ", then put root's own in its place"; }
const std::string k_unshown_chown_fix = "chown root:root and chmod go-w it; its name cannot be shown as it is";

std::string refused_directory(const std::string& directory, const std::string& status,
                              const std::optional<std::string>& fix = std::nullopt) {
  return refused("directory `" + directory + "` is " + status,
                 "every directory on its path must be owned by root and writable by root alone (" +
                     fix.value_or(chown_fix(directory)) + ")");
}

std::string refused_link(const std::string& link, const std::optional<std::string>& word = std::nullopt) {
  return refused("symbolic link `" + link + "` is owned by nobody (uid 65534)",
                 "every symbolic link on its path must be owned by root (" + replace_fix(word.value_or(link)) + ")");
}

std::string refused_file(const std::string& status, const std::string& fix = chown_fix("{path}")) {
  return refused(status, "it must be owned by root and writable by root alone (" + fix + ")");
}

std::string refused_made_up(const std::string& file, const std::string& system) {
  return refused("`" + file + "` is a file of " + system + ", made up as it is read",
                 "it must be a file stored on disk (copy it to one)");
}

const std::string k_theirs = "owned by nobody (uid 65534) with mode 0755";
const std::string k_group_writable = "owned by root (uid 0) with mode 0775";

// {path} as every report shows `path`.
std::string with_path(std::string text, const std::string& path) {
  const std::string shown_path = escaped_for_display(path);
  for (auto at = text.find("{path}"); at != std::string::npos; at = text.find("{path}", at + shown_path.size())) {
    text.replace(at, 6, shown_path);
  }
  return text;
}

// What open_root_file gives: the content read, or the failure's text.
std::string outcome(const std::string& path, const RootFile& file = k_ca) {
  const auto opened = open_root_file(path, file);
  if (!opened) {
    const bool refused = opened.error().kind == RootFileError::Kind::Refused;
    EXPECT_EQ(refused, opened.error().error.message.starts_with("Refused ")) << path;
    return opened.error().error.message;
  }
  // No command that root starts may inherit it.
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0) << path;
  return read_file(*opened).value_or("(unreadable)");
}

// Runs as root: the rest is another user's, and only root can make it so.
class RootFileTest : public testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the path is judged in runs as root; this test runs as uid " << ::geteuid();
    }
  }

  // Makes `name` below the scratch directory: a directory, a file that
  // holds its own name, or a symbolic link to `target`; then sets its owner
  // and mode.
  std::string directory(const std::string& name, uid_t owner, mode_t mode) const {
    const std::string path = m_dir.path() + "/" + name;
    std::filesystem::create_directory(path);
    set(path, owner, mode);
    return path;
  }
  std::string file(const std::string& name, uid_t owner = 0, mode_t mode = 0644) const {
    const std::string path = m_dir.write(name, name);
    set(path, owner, mode);
    return path;
  }
  // A directory that holds root's "ca.pem".
  void directory_with_ca(const std::string& name, uid_t owner, mode_t mode) const {
    directory(name, owner, mode);
    file(name + "/ca.pem");
  }
  std::string link(const std::string& name, const std::string& target, uid_t owner = 0) const {
    const std::string path = m_dir.path() + "/" + name;
    std::filesystem::create_symlink(target, path);
    EXPECT_EQ(::lchown(path.c_str(), owner, 0), 0) << path;
    return path;
  }

  static void set(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  support::ScratchDir m_dir;
};

// Changes the working directory while the object lives.
class WorkingDirectory {
public:
  explicit WorkingDirectory(const std::string& path) : m_saved(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(m_saved); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
  std::filesystem::path m_saved;
};

// Every directory from `/` to the file, every symbolic link on the way and
// the directories of its target must be root's and writable by root alone;
// a sticky directory of root's is fine for entries that are root's.
TEST_F(RootFileTest, RefusesAPathThatAnotherUserCouldChange) {
  const std::string& base = m_dir.path();
  directory_with_ca("root", 0, 0755);
  directory_with_ca("group-writable", 0, 0775);
  directory_with_ca("writable-by-all", 0, 0757);
  directory_with_ca("theirs", k_nobody, 0755);
  directory_with_ca("sticky", 0, 01777);
  file("sticky/their.pem", k_nobody);
  directory_with_ca("sticky/root", 0, 0755);
  directory_with_ca("sticky/theirs", k_nobody, 0755);
  directory_with_ca("their-sticky", k_nobody, 01777);
  link("sticky/link.pem", "../root/ca.pem");
  link("sticky/their-link.pem", "../root/ca.pem", k_nobody);
  link("root/their-link.pem", "ca.pem", k_nobody);
  link("root/to-group-writable.pem", "../group-writable/ca.pem");
  link("root/to-theirs", base + "/theirs");
  link("root/to-root", base + "/root");
  link("root/loop", "loop");
  link("root/proc.pem", "/proc/self/cmdline");
  link("theirs/proc.pem", "/proc/self/cmdline", k_nobody);
  // Names that a shell would split, expand or end a quote at.
  directory_with_ca("my dir", k_nobody, 0755);
  directory_with_ca("$(touch pwned)", 0, 0775);
  directory_with_ca("it's", 0, 0757);
  directory_with_ca("a\nb", k_nobody, 0755);
  file("root/group's.pem", 0, 0664);
  file("root/-ca.pem", 0, 0664);
  link("sticky/their link.pem", "../root/ca.pem", k_nobody);

  const std::string proc_cmdline = "/proc/" + std::to_string(::getpid()) + "/cmdline";
  const auto in = [&](const std::string& name) { return base + "/" + name; };
  const struct {
    const char* name;
    std::string path;
    std::string expected; // the content read, or the failure's text
    std::string working_directory = "/";
  } rows[] = {
      {"a directory of root's", in("root/ca.pem"), "root/ca.pem"},
      {"a directory writable by its group", in("group-writable/ca.pem"),
       refused_directory(in("group-writable"), k_group_writable)},
      {"a directory writable by others", in("writable-by-all/ca.pem"),
       refused_directory(in("writable-by-all"), "owned by root (uid 0) with mode 0757")},
      {"a directory of another user's", in("theirs/ca.pem"), refused_directory(in("theirs"), k_theirs)},
      {"root's file in root's sticky directory", in("sticky/ca.pem"), "sticky/ca.pem"},
      {"root's directory in root's sticky directory", in("sticky/root/ca.pem"), "sticky/root/ca.pem"},
      {"another user's file in root's sticky directory", in("sticky/their.pem"),
       refused_file("owned by nobody (uid 65534) with mode 0644", replace_fix("{path}"))},
      {"another user's directory in root's sticky directory", in("sticky/theirs/ca.pem"),
       refused_directory(in("sticky/theirs"), k_theirs)},
      {"a sticky directory of another user's", in("their-sticky/ca.pem"),
       refused_directory(in("their-sticky"), "owned by nobody (uid 65534) with mode 1777")},
      {"root's link in root's sticky directory", in("sticky/link.pem"), "root/ca.pem"},
      {"another user's link in root's sticky directory", in("sticky/their-link.pem"),
       refused_link(in("sticky/their-link.pem"))},
      {"another user's link in root's directory", in("root/their-link.pem"), refused_link(in("root/their-link.pem"))},
      {"another user's link with a blank", in("sticky/their link.pem"),
       refused_link(in("sticky/their link.pem"), "'" + in("sticky/their link.pem") + "'")},
      {"a directory with a blank", in("my dir/ca.pem"),
       refused_directory(in("my dir"), k_theirs, chown_fix("'" + in("my dir") + "'"))},
      {"a directory named as a command substitution", in("$(touch pwned)/ca.pem"),
       refused_directory(in("$(touch pwned)"), k_group_writable, chown_fix("'" + in("$(touch pwned)") + "'"))},
      {"a directory with a quote", in("it's/ca.pem"),
       refused_directory(in("it's"), "owned by root (uid 0) with mode 0757", chown_fix("'" + in("it'\\''s") + "'"))},
      {"a directory with a line feed", in("a\nb/ca.pem"),
       refused_directory(in("a\\nb"), k_theirs, k_unshown_chown_fix)},
      {"root's file with a quote, writable by its group", in("root/group's.pem"),
       refused_file("owned by root (uid 0) with mode 0664", chown_fix("'" + in("root/group'\\''s.pem") + "'"))},
      {"relative, starting with '-'", "-ca.pem",
       refused_file("owned by root (uid 0) with mode 0664", chown_fix("./-ca.pem")), in("root")},
      {"a link whose target's directory is writable", in("root/to-group-writable.pem"),
       refused_directory(in("group-writable"), k_group_writable)},
      {"a link to another user's directory on the way", in("root/to-theirs/ca.pem"),
       refused_directory(in("theirs"), k_theirs)},
      {"a link to root's directory on the way", in("root/to-root/ca.pem"), "root/ca.pem"},
      {"'..' back to where it was", in("root/../root/./ca.pem"), "root/ca.pem"},
      {"'..' after a link goes up from its target", in("sticky/../root/to-root/../root/ca.pem"), "root/ca.pem"},
      {"'..' out of another user's directory", in("theirs/../root/ca.pem"), refused_directory(in("theirs"), k_theirs)},
      {"'..' above the root", "/../.." + in("root/ca.pem"), "root/ca.pem"},
      {"relative to root's directory", "ca.pem", "root/ca.pem", in("root")},
      {"relative from /", in("root/ca.pem").substr(1), "root/ca.pem"},
      {"relative to another user's directory", "ca.pem", refused_directory(in("theirs"), k_theirs), in("theirs")},
      {"relative, up from another user's directory", "../root/ca.pem", refused_directory(in("theirs"), k_theirs),
       in("theirs")},
      {"root's link to procfs", in("root/proc.pem"), refused_made_up(proc_cmdline, "procfs")},
      {"another user's link to procfs in their directory", in("theirs/proc.pem"),
       refused_directory(in("theirs"), k_theirs)},
      {"procfs itself", "/proc/self/cmdline", refused_made_up(proc_cmdline, "procfs")},
      {"through procfs to a file on disk", "/proc/self/cwd/ca.pem", "root/ca.pem", in("root")},
      // The system's own causes, as open_file gives them.
      {"a missing file", in("root/missing.pem"), "No such file or directory (os error 2)"},
      {"an empty path", "", "No such file or directory (os error 2)"},
      {"a directory", in("root"), "Is a directory (os error 21)"},
      {"a directory by '.'", in("root/."), "Is a directory (os error 21)"},
      {"a file with a trailing slash", in("root/ca.pem/"), "Not a directory (os error 20)"},
      {"a file on the way", in("root/ca.pem/x"), "Not a directory (os error 20)"},
      {"a link to itself", in("root/loop"), "Too many levels of symbolic links (os error 40)"},
      {"a device", "/dev/null", "Invalid argument (os error 22)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const WorkingDirectory working_directory(row.working_directory);
    EXPECT_EQ(outcome(row.path), with_path(row.expected, row.path));
  }
}

// The places where a system keeps root's files, links and all: the system's
// bundle of certificate authorities and the links to it.
TEST_F(RootFileTest, TakesTheSystemBundle) {
  const char* const paths[] = {"/etc/ssl/certs/ca-certificates.crt", "/usr/lib/ssl/cert.pem", "/lib/ssl/cert.pem"};
  const auto bundle = read_file("/etc/ssl/certs/ca-certificates.crt");
  if (!bundle) {
    GTEST_SKIP() << "this system has no bundle of certificate authorities";
  }
  for (const char* path : paths) {
    if (std::filesystem::exists(path)) {
      EXPECT_EQ(outcome(path), *bundle) << path;
    }
  }
}

// The commands that end a refusal, pasted into a shell as root, set right
// the very path that was refused and run nothing else, whatever its name
// holds.
TEST_F(RootFileTest, TheFixPastedIntoAShellSetsThePathRight) {
  const char* const names[] = {"my dir", "$(touch pwned)", "`touch pwned`", "it's", "a\\b\"; touch pwned; \"", "-x"};
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    const std::string path = directory(name, k_nobody, 0777) + "/ca.pem";
    file(name + "/ca.pem", k_nobody);
    // Each refusal's fix in turn: the directory's, then, once it is root's,
    // that of the file in it.
    for (int step = 0; step < 2; ++step) {
      const std::string message = outcome(path);
      ASSERT_TRUE(message.starts_with("Refused ")) << message;
      std::string fix = message.substr(message.rfind(" (") + 2);
      fix.pop_back();
      const std::string_view then = ", then put root's own in its place";
      const bool replace = fix.ends_with(then);
      fix.resize(fix.size() - (replace ? then.size() : 0));
      const auto result = support::run_child("sh", {"-c", fix}, {.working_directory = m_dir.path()});
      ASSERT_EQ(result.status, 0) << fix << "\n" << result.err;
      if (replace) {
        m_dir.write(name + "/ca.pem", "root's own");
      }
    }
    EXPECT_EQ(outcome(path), "root's own");
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() + "/pwned"));
  }
}

// The files of the kernel's pseudo file systems are made up as they are read,
// whatever their owner and mode: one file of each such file system mounted
// here, by the type its mount shows.
TEST_F(RootFileTest, RefusesFilesOfThePseudoFileSystems) {
  const std::set<std::string> types = {"sysfs",    "cgroup", "cgroup2", "debugfs",  "tracefs", "securityfs",
                                       "configfs", "bpf",    "pstore",  "efivarfs", "mqueue",  "fusectl"};
  std::ifstream mounts("/proc/self/mounts");
  std::set<std::string> seen;
  for (std::string device, point, type, rest; mounts >> device >> point >> type && std::getline(mounts, rest);) {
    if (!types.contains(type) || seen.contains(type) || point.find('\\') != std::string::npos) {
      continue;
    }
    // The first regular file below the mount point, if any is in reach.
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(
             point, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error) && it->path().string().find('\\') == std::string::npos) {
        const std::string path = it->path().string();
        SCOPED_TRACE(type + " " + path);
        EXPECT_EQ(outcome(path), with_path(refused_made_up(path, type), path));
        seen.insert(type);
        break;
      }
    }
  }
  if (seen.empty()) {
    GTEST_SKIP() << "no pseudo file system but procfs is mounted here";
  }
  std::cout << "[          ] refused a file of each of:";
  for (const auto& type : seen) {
    std::cout << " " << type;
  }
  std::cout << "\n";
}

} // namespace
} // namespace corvane
