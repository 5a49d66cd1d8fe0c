/*
 * Runs programs for the tests and supplies scratch files, directories and network namespaces.
 * `run` forks a child whose stdin, stdout and stderr are pipes, then one poll loop feeds the input
 * and collects both outputs until both output pipes close or the deadline passes; the child is
 * then reaped and its exit status or signal decoded. `Background` sends a child's output to files
 * in a private temporary directory instead, so a test can read it while the child still runs; the
 * child is killed and reaped on destruction. Both paths exec through `exec_child`, and every wait
 * goes through `wait_with_deadline`.
 */
#include "harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace harness {
namespace {

// CLOCK_MONOTONIC keeps every deadline measured here unaffected by changes to the wall clock.
double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The environment is rebuilt as a sorted map. `unset_env` is applied before `env`, so a name that
// appears in both ends up set. A later duplicate in `environ` overwrites an earlier one, and an
// entry with no '=' is dropped.
std::vector<std::string> make_env(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& name : opts.unset_env) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into the strings of `v`, so `v` must outlive the result and must not be
// changed while it is in use. The trailing nullptr is the terminator that execve requires.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Execs the program in a child already forked; never returns.
[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& opts) {
  // Every failure before or during execve ends the child with status 127, which the caller
  // receives as an ordinary exit status.
  if (opts.cwd && chdir(opts.cwd->c_str()) != 0) _exit(127);
  std::vector<std::string> argv;
  argv.push_back(opts.argv0.empty() ? program : opts.argv0);
  argv.insert(argv.end(), args.begin(), args.end());
  auto envs = make_env(opts);
  auto cargv = c_strings(argv);
  auto cenv = c_strings(envs);
  // An ignored SIGPIPE stays ignored across execve, so it is reset to the default here. With
  // `stdout_reader_gone`, stdout becomes a pipe whose read end is already closed, and SIGPIPE is
  // ignored again. Each write the program makes then fails with EPIPE instead of killing it.
  signal(SIGPIPE, SIG_DFL);
  if (opts.stdout_reader_gone) {
    int gone[2];
    if (pipe(gone) != 0) _exit(127);
    close(gone[0]);
    if (dup2(gone[1], 1) != 1) _exit(127);
    close(gone[1]);
    signal(SIGPIPE, SIG_IGN);
  }
  // These descriptors are closed after the dup2 calls, so a listed 0, 1 or 2 really does reach the
  // program closed.
  for (int fd : opts.closed_fds) close(fd);
  execve(program.c_str(), cargv.data(), cenv.data());
  _exit(127);
}

// A status that is neither an exit nor a signal leaves `r` unchanged.
void decode_status(int wstatus, Result& r) {
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
    r.signal = 0;
  } else if (WIFSIGNALED(wstatus)) {
    r.status = -1;
    r.signal = WTERMSIG(wstatus);
  }
}

// Waits for `pid` until `deadline`; kills it with SIGKILL after that.
int wait_with_deadline(pid_t pid, double deadline) {
  // The child is polled every 2 ms. Once the deadline passes it is sent SIGKILL and waited for
  // without WNOHANG, so a status is always returned for a reaped child unless waitpid fails.
  int wstatus = 0;
  for (;;) {
    pid_t got = waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) return wstatus;
    if (got < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (now_seconds() > deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      return wstatus;
    }
    usleep(2000);
  }
}

}  // namespace

// SUITE_BIN_DIR is fixed at compile time, so tools are found regardless of the current directory.
std::string tool_path(const std::string& name) { return std::string(SUITE_BIN_DIR) + "/" + name; }

Result run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& opts) {
  // O_CLOEXEC keeps the parent's pipe ends out of the executed program. dup2 does not copy the
  // flag, so descriptors 0, 1 and 2 in the child stay open across exec.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    exec_child(program, args, opts);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // With a non-blocking stdin pipe, a child that is not reading can never stall the loop while its
  // output piles up.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  Result r;
  size_t written = 0;
  int in_fd = in[1];
  // With no input, stdin is closed at once so that the child reads end-of-file immediately.
  if (opts.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  double deadline = now_seconds() + opts.timeout_seconds;
  char buf[65536];
  // The loop ends only when both stdout and stderr have hit end-of-file or an error. Pending input
  // does not keep it running.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out[0], POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err[0], POLLIN, 0};
      err_i = n++;
    }
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_i = n++;
    }
    int remaining_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    // When the deadline is reached the child is killed. The wait below allows 5 more seconds for
    // it to be reaped.
    if (remaining_ms <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int rc = poll(fds, static_cast<nfds_t>(n), remaining_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw std::runtime_error("poll failed");
    // Each ready stream gets at most one read of up to 64 KiB per round. A read of 0, or any error
    // other than EINTR or EAGAIN, marks the stream closed.
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
    };
    drain(out_i, out[0], r.out, out_open);
    drain(err_i, err[0], r.err, err_open);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // POLLERR or POLLHUP means the child has closed its end of stdin, so the rest of the input
      // is dropped.
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        close(in_fd);
        in_fd = -1;
      } else {
        ssize_t put = write(in_fd, opts.input.data() + written, opts.input.size() - written);
        if (put > 0)
          written += static_cast<size_t>(put);
        else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          close(in_fd);
          in_fd = -1;
        }
        // Closing the pipe once all of the input is written gives the child end-of-file.
        if (in_fd >= 0 && written == opts.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  // If the loop ended on end-of-file, the child may still be running. It gets until 5 seconds past
  // the original deadline before it is killed.
  decode_status(wait_with_deadline(pid, deadline + 5), r);
  return r;
}

Result run_tool(const std::string& name, const std::vector<std::string>& args,
                const RunOptions& opts) {
  return run(tool_path(name), args, opts);
}

Result sh(const std::string& command, const RunOptions& opts) {
  return run("/bin/sh", {"-c", command}, opts);
}

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const RunOptions& opts) {
  // Each Background gets its own directory under /tmp, and the destructor removes it.
  char tmpl[] = "/tmp/harness-bg-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
  std::string input_path = (dir_ / "in").string();
  write_file(input_path, opts.input);
  // Created before the fork so that the output can be read at any moment.
  write_file(out, "");
  write_file(err, "");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // These files are opened in the child, so the parent holds no descriptors on them. O_APPEND
    // makes every write land at the end of the file.
    int i = open(input_path.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_APPEND);
    int e = open(err.c_str(), O_WRONLY | O_APPEND);
    if (i < 0 || o < 0 || e < 0) _exit(127);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    exec_child(program, args, opts);
  }
}

// A child already reaped by `wait` is not signalled again. Errors while removing the directory are
// ignored.
Background::~Background() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int ws;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Background::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

// Only the first call waits and captures the output. Later calls return that saved result and
// ignore `timeout_seconds`.
Result Background::wait(double timeout_seconds) {
  if (!reaped_) {
    decode_status(wait_with_deadline(pid_, now_seconds() + timeout_seconds), result_);
    reaped_ = true;
    result_.out = out_so_far();
    result_.err = err_so_far();
  }
  return result_;
}

// Each call rereads the whole file, so the result grows while the child writes. read_file throws
// if the file is gone.
std::string Background::out_so_far() const { return read_file(dir_ / "out"); }
std::string Background::err_so_far() const { return read_file(dir_ / "err"); }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

FileState file_state(const std::filesystem::path& p) {
  FileState s;
  s.exists = std::filesystem::exists(p);
  if (s.exists) {
    s.bytes = read_file(p);
    s.mtime = std::filesystem::last_write_time(p);
  }
  return s;
}

// Sets the file's modification time one hour in the past.
void age_file(const std::filesystem::path& p) {
  std::filesystem::last_write_time(
      p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

// The file is truncated first, so the old contents never survive past the new data.
void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("short write to " + p.string());
}

namespace {
// mkdtemp replaces the X's in place in the buffer of `tmpl`, which then names the new directory.
std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "suite-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

void TempDirTest::SetUp() { dir_ = make_temp_dir(); }
void TempDirTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TempDir::TempDir() : dir_(make_temp_dir()) {}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Nothing is thrown here. A failure leaves `mounted_` false and the reason in `why_`.
SmallTmpfs::SmallTmpfs(size_t bytes) {
  if (geteuid() != 0) {
    why_ = "needs root to mount a small tmpfs";
    return;
  }
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // MNT_DETACH lets the unmount succeed even while files in the mount are still open. A failure is
  // recorded as a test failure rather than thrown.
  if (mounted_ && umount2(dir_.path().c_str(), MNT_DETACH) != 0)
    ADD_FAILURE() << "umount " << dir_.path() << ": " << strerror(errno);
}

void SmallTmpfs::fill(const std::string& name) const {
  // O_EXCL requires `name` not to exist yet. The loop writes 4 KiB blocks until a write fails,
  // which leaves the tmpfs full.
  int fd = ::open((dir_.path() / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  static const char zeros[4096] = {};
  while (::write(fd, zeros, sizeof zeros) > 0) {
  }
  ::close(fd);
}

std::optional<std::string> netns_unavailable() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
  // Flushing before the fork keeps buffered stdio output from being written once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return std::string("fork: ") + strerror(e);
  }
  // The unshare is tried in a child, so the test process stays in its own namespace. The child
  // sends its errno, or 0 on success, back through the pipe.
  if (pid == 0) {
    int e = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    (void)!write(fds[1], &e, sizeof e);
    _exit(0);
  }
  close(fds[1]);
  int e = 0;
  ssize_t n;
  do {
    n = read(fds[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  int ws;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A short read means the child ended before it could report a result.
  if (n != static_cast<ssize_t>(sizeof e)) return std::string("the namespace probe ended early");
  if (e == 0) return std::nullopt;
  std::string why = std::string("unshare(CLONE_NEWNET): ") + strerror(e);
  if (e == EPERM) why = "needs root (CAP_SYS_ADMIN): " + why;
  return why;
}

// Exit statuses of the child: 0 means success, 1 means a failure recorded by the child, 2 means
// the namespace could not be made, and 3 means loopback could not be brought up. For 1 the child's
// own output has already reported the failure, so the parent only returns false; a status of 3 is
// reported as "ended with status 3".
bool in_new_netns(const std::function<void()>& fn, double timeout_seconds) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return false;
  }
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) {
      fprintf(stderr, "unshare(CLONE_NEWNET): %s (root needed)\n", strerror(errno));
      fflush(nullptr);
      _exit(2);
    }
    // The loopback interface of a new namespace starts down, so it is brought up here before `fn`
    // runs.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(3);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(3);
    close(s);
    // The child must never fall back into the test program's own flow.
    try {
      fn();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception in the namespace child: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "unknown exception in the namespace child";
    }
    fflush(nullptr);
    // The exit status is the only way the child's verdict reaches the parent, since the child's
    // gtest state is not shared.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int ws = wait_with_deadline(pid, now_seconds() + timeout_seconds);
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) return true;
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 2)
    ADD_FAILURE() << "could not make a network namespace";
  else if (WIFSIGNALED(ws))
    ADD_FAILURE() << "namespace child ended by signal " << WTERMSIG(ws);
  else if (WIFEXITED(ws) && WEXITSTATUS(ws) != 1)
    ADD_FAILURE() << "namespace child ended with status " << WEXITSTATUS(ws);
  return false;
}

}  // namespace harness
