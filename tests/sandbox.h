/// A fresh temporary folder in which the built program runs as a user would
/// run it: its stderr, stdout and exit status are captured. As root, a run can
/// drop to an unprivileged user, to whom read-only files are not writable.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelsor::test {

/// True in a build under AddressSanitizer or ThreadSanitizer, whose runtime
/// needs more threads, memory and address space than some tests leave.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended the run
  int signal = 0;   // that signal; 0 when the program exited
  std::string err;
  std::string out;
};

inline constexpr uid_t nobody = 65534;

struct RunOptions {
  bool unprivileged = false;                       // as an ordinary user, even when the test runs as root
  std::optional<rlim_t> file_size_limit = {};      // as 'ulimit -f', in bytes
  std::string cwd = ".";                           // relative to the sandbox
  std::vector<int> closed_fds = {};                // standard descriptors the program starts without
  bool stderr_closed_early = false;                // stderr is a pipe whose reader is gone
  bool stdout_closed_early = false;                // stdout is a pipe whose reader is gone before the run starts
  bool stderr_terminal = false;                    // stderr is a terminal (a pseudo-terminal the test reads)
  std::optional<rlim_t> process_limit = {};        // as 'prlimit --nproc'
  std::optional<rlim_t> address_space_limit = {};  // as 'prlimit --as', in bytes
  std::optional<rlim_t> descriptor_limit = {};     // as 'ulimit -n'
  mode_t umask = 022;
  std::optional<std::string> stdout_to = {};   // standard output: this file instead of a pipe
  std::optional<std::string> stdin_data = {};  // standard input: a pipe holding this (at most 64 KiB)
  bool stdin_held = false;                     // standard input: a pipe kept open, empty, until finish()
  std::optional<int> stdin_fd = {};            // standard input: this descriptor of the test's, its offset shared
  uid_t user = nobody;                         // who an unprivileged run runs as
  // Variables set in the program's environment over the test's own, or with no value removed from it.
  std::map<std::string, std::optional<std::string>> environment = {};
};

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

  class Running;

  /// Starts the program; the run goes on until Running::finish().
  Running start(const std::vector<std::string>& args, const RunOptions& opt = {});

  RunResult run(const std::vector<std::string>& args, const RunOptions& opt = {});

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

/// A run in progress. Its stderr is read only in finish(), so a program that
/// writes many messages waits on the full pipe until then: a test can act
/// on the files while the program is held in the middle of its work.
class Sandbox::Running {
 public:
  Running(Sandbox& box, const std::vector<std::string>& args, const RunOptions& opt)
      : owner_(box, opt.unprivileged && ::geteuid() == 0 ? std::optional<uid_t>(opt.user) : std::nullopt) {
    const bool drop = opt.unprivileged && ::geteuid() == 0;
    int err_pipe[2], out_pipe[2], in_pipe[2] = {-1, -1};
    if (::pipe(err_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    if ((opt.stdin_data || opt.stdin_held) && ::pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    if (opt.stdout_closed_early) {
      // Before the fork, so that the program's very first write finds no reader.
      ::close(out_pipe[0]);
      out_pipe[0] = -1;
    }
    if (opt.stderr_terminal) {
      ::close(err_pipe[0]);
      ::close(err_pipe[1]);
      if (::openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    }
    std::vector<std::string> argv_s = {box.binary_.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Made before the fork: the child of a threaded parent may not allocate.
    std::vector<std::string> env_s;
    // The C locale unless a test asks for another: the messages' encoding
    // follows the locale, and the expectations are written for C.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      const bool locale = name == "LANG" || name.starts_with("LC_");
      if (!locale && !opt.environment.contains(name)) env_s.push_back(entry);
    }
    for (const auto& [name, value] : opt.environment) {
      if (value) env_s.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    envp.reserve(env_s.size() + 1);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = (box.dir() / opt.cwd).string();

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err_pipe[1], 2);
      ::dup2(out_pipe[1], 1);
      if (opt.stdout_to) {
        const int out = ::open(opt.stdout_to->c_str(), O_WRONLY);
        if (out < 0) ::_exit(125);
        ::dup2(out, 1);
      }
      ::close(err_pipe[0]);
      if (out_pipe[0] >= 0) ::close(out_pipe[0]);
      if (opt.stdin_data || opt.stdin_held) {
        ::dup2(in_pipe[0], 0);
        ::close(in_pipe[1]);
      } else if (opt.stdin_fd) {
        ::dup2(*opt.stdin_fd, 0);
      } else {
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, 0);
      }
      if (::chdir(cwd.c_str()) != 0) ::_exit(125);
      ::umask(opt.umask);
      const auto limit = [](int resource, std::optional<rlim_t> value) {
        if (!value) return true;
        const rlimit lim{*value, *value};
        return ::setrlimit(resource, &lim) == 0;
      };
      // No core files: a run ended by SIGQUIT must leave the folder as it is.
      if (!limit(RLIMIT_CORE, 0) || !limit(RLIMIT_FSIZE, opt.file_size_limit) ||
          !limit(RLIMIT_NPROC, opt.process_limit) || !limit(RLIMIT_AS, opt.address_space_limit) ||
          !limit(RLIMIT_NOFILE, opt.descriptor_limit)) {
        ::_exit(125);
      }
      if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(opt.user) != 0 || ::setuid(opt.user) != 0)) ::_exit(125);
      for (int fd : opt.closed_fds) ::close(fd);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(126);
    }
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    if (opt.stdin_held) {
      ::close(in_pipe[0]);
      in_fd_ = in_pipe[1];
    } else if (opt.stdin_data) {
      ::close(in_pipe[0]);
      const std::string& data = *opt.stdin_data;
      for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = ::write(in_pipe[1], data.data() + at, data.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(in_pipe[1]);
    }
    err_fd_ = err_pipe[0];
    out_fd_ = out_pipe[0];
    if (opt.stderr_closed_early) {
      ::close(err_fd_);
      err_fd_ = -1;
    }
    // A run that hangs is ended, so that it fails its test instead of
    // holding up the suite.
    watchdog_ = std::thread([this] {
      std::unique_lock lock(watch_);
      if (!ended_.wait_for(lock, std::chrono::seconds(120), [this] { return finished_; })) ::kill(pid_, SIGKILL);
    });
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (pid_ > 0 && !finished_) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }

  /// The program's process, as /proc names it.
  [[nodiscard]] pid_t pid() const { return pid_; }

  /// Sends `signal_number` to the program.
  void signal(int signal_number) const { ::kill(pid_, signal_number); }

  /// True when the stderr pipe is full: the program, writing to it, waits.
  /// The pipe holds its bytes in pages, and the last may be partly used.
  [[nodiscard]] bool stderr_full() const {
    int pending = 0;
    const int capacity = ::fcntl(err_fd_, F_GETPIPE_SZ);
    const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
    return err_fd_ >= 0 && ::ioctl(err_fd_, FIONREAD, &pending) == 0 && capacity > 0 && pending > capacity - page;
  }

  /// Reads what is left of the program's output and waits for its end.
  RunResult finish() {
    RunResult r;
    if (in_fd_ >= 0) ::close(std::exchange(in_fd_, -1));
    if (err_fd_ >= 0) r.err = read_fd(err_fd_);
    if (out_fd_ >= 0) r.out = read_fd(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    if (out_fd_ >= 0) ::close(out_fd_);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    {
      const std::lock_guard lock(watch_);
      finished_ = true;
    }
    ended_.notify_all();
    watchdog_.join();
    r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
  }

 private:
  OwnedBy owner_;
  pid_t pid_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;  // the write end of a held standard input
  std::mutex watch_;
  std::condition_variable ended_;
  bool finished_ = false;
  std::thread watchdog_;
};

inline Sandbox::Running Sandbox::start(const std::vector<std::string>& args, const RunOptions& opt) {
  return Running(*this, args, opt);
}

inline RunResult Sandbox::run(const std::vector<std::string>& args, const RunOptions& opt) {
  Running running(*this, args, opt);
  // The program writes little unless held on purpose: no deadlock on two pipes.
  return running.finish();
}

/// Every file, link, FIFO and folder in the sandbox, with what it holds.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const Sandbox& box) {
  Snapshot s;
  for (const auto& e : fs::recursive_directory_iterator(box.dir())) {
    const std::string rel = fs::relative(e.path(), box.dir()).string();
    const auto status = fs::symlink_status(e.path());
    if (fs::is_symlink(status)) {
      s[rel] = "link to " + fs::read_symlink(e.path()).string();
    } else if (fs::is_regular_file(status)) {
      s[rel] = "file " + box.read(rel);
    } else {
      s[rel] = "other " + std::to_string(static_cast<int>(status.type()));
    }
  }
  return s;
}

}  // namespace kelsor::test
