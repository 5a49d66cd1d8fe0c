/*
 * Shared test helpers: collect_log formats each library log message into log_lines, one global
 * list that tests clear before use. spawn forks a child that exits with fn's return value, and
 * wait_status reports that status, or 128 plus the signal number for a killed child.
 */
#include "kivtest.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace kivtest {

std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

pid_t spawn(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void collect_log(KIV*, enum kiv_log_level level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  log_lines().push_back(std::to_string(level) + ":" + buf);
}

}  // namespace kivtest
