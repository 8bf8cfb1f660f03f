/// A fresh temporary folder in which the built program runs as a user would
/// run it: its stderr, stdout and exit status are captured. As root, a run can
/// drop to an unprivileged user, to whom read-only files are not writable.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelsor::test {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string err;
  std::string out;
};

struct RunOptions {
  bool unprivileged = false;                   // as an ordinary user, even when the test runs as root
  std::optional<rlim_t> file_size_limit = {};  // as 'ulimit -f', in bytes
  std::string cwd = ".";                       // relative to the sandbox
};

inline constexpr uid_t nobody = 65534;

inline std::string read_fd(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

class Sandbox {
 public:
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "kelsor-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // A copy of the program in the sandbox, so an unprivileged user can run
    // it wherever the build tree lies.
    binary_ = root_ / ".bin" / "kelsor";
    fs::create_directories(binary_.parent_path());
    fs::copy_file(KELSOR_BINARY, binary_);
    fs::create_directories(root_ / "work");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// The folder the program runs in.
  fs::path dir() const { return root_ / "work"; }
  fs::path path(const std::string& rel) const { return dir() / rel; }

  void write(const std::string& rel, const std::string& bytes) {
    const fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) throw std::runtime_error("cannot write " + p.string());
  }
  void mkdir(const std::string& rel) { fs::create_directories(path(rel)); }

  std::string read(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    if (!f) return "<missing " + rel + ">";
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  bool exists(const std::string& rel) const { return fs::symlink_status(path(rel)).type() != fs::file_type::not_found; }

  /// Names in the folder `rel`, hidden ones included, sorted.
  std::vector<std::string> list(const std::string& rel = ".") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path(rel))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  RunResult run(const std::vector<std::string>& args, const RunOptions& opt = {}) {
    const bool drop = opt.unprivileged && ::geteuid() == 0;
    const OwnedBy owner(*this, drop ? std::optional<uid_t>(nobody) : std::nullopt);
    int err_pipe[2], out_pipe[2];
    if (::pipe(err_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = {binary_.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = (dir() / opt.cwd).string();

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err_pipe[1], 2);
      ::dup2(out_pipe[1], 1);
      ::close(err_pipe[0]);
      ::close(out_pipe[0]);
      const int null_in = ::open("/dev/null", O_RDONLY);
      ::dup2(null_in, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(125);
      if (opt.file_size_limit) {
        const rlimit lim{*opt.file_size_limit, *opt.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(125);
      }
      if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(125);
      ::execv(argv[0], argv.data());
      ::_exit(126);
    }
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    RunResult r;
    r.err = read_fd(err_pipe[0]);  // the program writes little: no deadlock on two pipes
    r.out = read_fd(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(out_pipe[0]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
  }

 private:
  bool chown_all(uid_t uid) {
    bool ok = ::lchown(dir().c_str(), uid, uid) == 0;
    for (const auto& e : fs::recursive_directory_iterator(dir())) ok = ::lchown(e.path().c_str(), uid, uid) == 0 && ok;
    return ok;
  }

  // The sandbox's files given to `uid` for one run, and back to root when
  // the run ends, however it ends (a failed pipe or fork throws).
  class OwnedBy {
   public:
    OwnedBy(Sandbox& box, std::optional<uid_t> uid) : box_(box), active_(uid.has_value()) {
      if (active_ && !box_.chown_all(*uid)) throw std::runtime_error("lchown failed");
    }
    ~OwnedBy() {
      if (active_) box_.chown_all(0);
    }
    OwnedBy(const OwnedBy&) = delete;
    OwnedBy& operator=(const OwnedBy&) = delete;

   private:
    Sandbox& box_;
    bool active_;
  };

  fs::path root_;
  fs::path binary_;
};

}  // namespace kelsor::test
