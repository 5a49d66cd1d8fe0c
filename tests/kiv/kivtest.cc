#include "kivtest.h"

#include <cstdarg>
#include <cstdio>

namespace kivtest {

std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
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
