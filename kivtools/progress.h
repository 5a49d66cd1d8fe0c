// A progress line for long copies: records done and the rate, redrawn in
// place on standard error about twice a second. Only a person at a terminal
// sees it: when standard error is not a terminal nothing is written, so that
// scripts and logs get exactly the tool's own output.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

class progress_line {
 public:
  explicit progress_line(const char* what) : what_(what), shown_(isatty(STDERR_FILENO) == 1) {
    start_ = last_ = now();
  }
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;
  // Ends a line that was drawn with the final count.
  ~progress_line() { finish(); }

  // One more record done.
  void tick() {
    ++records_;
    // The clock is read once every few records: a copy does millions.
    if (!shown_ || records_ % 256 != 0) return;
    const double t = now();
    if (t - last_ < kInterval) return;
    last_ = t;
    draw(t);
    drawn_ = true;
  }

  void finish() {
    if (!drawn_) return;
    draw(now());
    std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  static constexpr double kInterval = 0.5;

  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  void draw(double t) const {
    const double elapsed = t - start_;
    const double rate = elapsed > 0 ? static_cast<double>(records_) / elapsed : 0;
    // "\r" returns to the start of the line, "\033[K" clears what is left
    // of a longer earlier line.
    std::fprintf(stderr, "\r%s: %llu records, %.0f records/s\033[K", what_,
                 static_cast<unsigned long long>(records_), rate);
    std::fflush(stderr);
  }

  const char* what_;
  bool shown_;
  bool drawn_ = false;
  std::uint64_t records_ = 0;
  double start_ = 0;
  double last_ = 0;
};
