// A progress line for long copies and counts: records done, the share of the
// input read when that is known, and the rate, redrawn in place on standard
// error about twice a second:
//
//   <what>: <n> records, <p>%, <r> records/s
//
// The share is shown only for an input that is a regular file (its size is
// known and its offset tells how far the reading is). Only a person at a
// terminal sees the line: when standard error is not a terminal nothing is
// written, so that scripts and logs get exactly the tool's own output.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

class progress_line {
 public:
  // `input_fd` is the descriptor the work reads, or -1 when there is none
  // whose offset measures the work.
  explicit progress_line(const char* what, int input_fd = -1)
      : what_(what), shown_(isatty(STDERR_FILENO) == 1) {
    start_ = last_ = now();
    struct stat st {};
    if (shown_ && input_fd >= 0 && fstat(input_fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // Reading may start past the beginning (a shell's here-document or a
      // file shared with an earlier reader): what counts is from here on.
      const off_t at = lseek(input_fd, 0, SEEK_CUR);
      if (at >= 0 && st.st_size > at) {
        input_fd_ = input_fd;
        input_start_ = at;
        input_size_ = st.st_size;
      }
    }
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

  // The share of the input read, 0 to 100, or -1 when it is not known. The
  // offset runs ahead of the records by what the reader holds in its buffer.
  int percent_read() const {
    if (input_fd_ < 0) return -1;
    const off_t at = lseek(input_fd_, 0, SEEK_CUR);
    if (at < input_start_) return -1;
    const double share =
        static_cast<double>(at - input_start_) / static_cast<double>(input_size_ - input_start_);
    return share >= 1 ? 100 : static_cast<int>(share * 100);
  }

  void draw(double t) const {
    const double elapsed = t - start_;
    const double rate = elapsed > 0 ? static_cast<double>(records_) / elapsed : 0;
    char share[16] = "";
    if (const int p = percent_read(); p >= 0) std::snprintf(share, sizeof share, "%d%%, ", p);
    // "\r" returns to the start of the line, "\033[K" clears what is left
    // of a longer earlier line.
    std::fprintf(stderr, "\r%s: %llu records, %s%.0f records/s\033[K", what_,
                 static_cast<unsigned long long>(records_), share, rate);
    std::fflush(stderr);
  }

  const char* what_;
  bool shown_;
  bool drawn_ = false;
  std::uint64_t records_ = 0;
  double start_ = 0;
  double last_ = 0;
  int input_fd_ = -1;
  off_t input_start_ = 0;
  off_t input_size_ = 0;
};
