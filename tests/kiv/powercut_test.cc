// libkiv after a power cut at any instant. A workload runs through a copy of
// the library whose file layer reports every write and flush (KIV_SEAM);
// the test records them, and the operations that returned success. Then,
// for prefixes of the recorded writes, it builds the images a disk may hold
// after a power cut there: the file as of the last flush, plus a random
// subset of the 4 KiB pages (or 512-byte sectors) written since, with or
// without the growth of the file since (the kernel writes dirty pages back
// whenever and in whatever order it likes; an aligned 8-byte word is never
// torn), as a machine restarted after the cut finds them. And, for the end
// of the process at any instant, the file exactly as written so far. Each
// image is opened (writable first: that is where recovery runs; then
// read-only) and held to the guarantee:
//   1. every commit that returned success as durable is there, whole;
//   2. the file opens, and no reader is given a wrong answer: no value that
//      was never stored, no key durably deleted, no key twice, traversal and
//      fetch agree;
//   3. commits not yet durable may be lost, but each whole, and only the
//      latest: the state is that after some prefix of the commits that
//      includes every durable one (and, when nothing was lost, every one
//      that returned).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "file.h"
#include "format.h"
#include "harness.h"
#include "kivtest.h"

using namespace kivtest;

namespace {

using State = std::map<std::string, std::string>;

// A write of the file, a growth of it, or a flush, as the library made it.
struct Event {
  enum Kind { kWrite, kGrow, kSync } kind;
  uint64_t off = 0;  // where a write begins; the size after a growth
  std::string bytes;
};

// An operation that returned success and changed the database: a store or
// delete outside a transaction (under kiv_lockall or not), or the commit of
// a transaction, which alone is durable.
struct Commit {
  size_t begin = 0;  // events recorded before the operation began
  size_t end = 0;    // events recorded when it returned
  bool durable = false;
  std::string what;
};

// The bytes of a file as a list of events leaves them.
struct Image {
  std::vector<uint8_t> bytes;
  void apply(const Event& e) {
    if (e.kind == Event::kGrow) {
      if (e.off > bytes.size()) bytes.resize(e.off);
    } else if (e.kind == Event::kWrite) {
      if (e.off + e.bytes.size() > bytes.size()) bytes.resize(e.off + e.bytes.size());
      std::memcpy(bytes.data() + e.off, e.bytes.data(), e.bytes.size());
    }
  }
};

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
  }
  close(fd);
  return out;
}

// Records the events of one file, and checks at every operation's end that
// they give the file's bytes exactly: a change made past the seam shows
// there.
class Recorder : public kiv::FileObserver {
 public:
  explicit Recorder(const std::string& path) : path_(path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) dev_ = st.st_dev, ino_ = st.st_ino;
    mirror_.bytes = read_file(path);
    kiv::observe_files(this);
  }
  ~Recorder() override { kiv::observe_files(nullptr); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void wrote(int fd, uint64_t off, std::span<const uint8_t> bytes) override {
    if (ours(fd))
      add({Event::kWrite, off,
           std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
  }
  void grew(int fd, uint64_t size) override {
    if (ours(fd)) add({Event::kGrow, size, {}});
  }
  void synced(int fd) override {
    if (ours(fd)) add({Event::kSync, 0, {}});
  }

  const std::vector<Event>& events() const { return events_; }
  // Whether the events so far give the file as it is.
  bool matches_file() const { return mirror_.bytes == read_file(path_); }

 private:
  bool ours(int fd) const {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }
  void add(Event e) {
    mirror_.apply(e);
    events_.push_back(std::move(e));
  }

  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Image mirror_;
  std::vector<Event> events_;
};

// A value whose bytes follow from its key and a serial number, of varying
// length (several size classes).
std::string value_for(const std::string& key, int serial) {
  std::string v = join(key, "=", serial, ":");
  size_t len = v.size() + static_cast<size_t>((serial * 53) % 300);
  while (v.size() < len) v.push_back(static_cast<char>('a' + (v.size() + serial) % 26));
  return v;
}

// Runs a workload on one handle and keeps the log of what returned success:
// the commits, and the state of the database after each.
class Workload {
 public:
  Workload(KIV* k, Recorder& rec) : k_(k), rec_(rec) { states_.push_back({}); }

  void store(const std::string& key) { single("store " + key, key, next_value(key)); }
  // A store of a value of some KiB.
  void store_long(const std::string& key) {
    std::string v = next_value(key);
    v.resize(3000 + v.size(), static_cast<char>('A' + serial_ % 26));
    stored_.insert({key, v});
    single("store " + key, key, v);
  }
  void remove(const std::string& key) { single("delete " + key, key, std::nullopt); }

  // A transaction: fn makes its changes through tx_store and tx_remove.
  void transaction(const std::function<void()>& fn, bool commit = true) {
    size_t begin = rec_.events().size();
    ASSERT_EQ(kiv_transaction_start(k_), 0) << kiv_errorstr(k_);
    pending_ = states_.back();
    fn();
    if (!commit) {
      ASSERT_EQ(kiv_transaction_cancel(k_), 0) << kiv_errorstr(k_);
      return;
    }
    ASSERT_EQ(kiv_transaction_commit(k_), 0) << kiv_errorstr(k_);
    done(begin, true, "transaction", pending_);
  }
  void tx_store(const std::string& key) {
    std::string v = next_value(key);
    ASSERT_EQ(put(k_, key, v), 0) << kiv_errorstr(k_);
    pending_[key] = v;
  }
  void tx_remove(const std::string& key) {
    ASSERT_EQ(kiv_delete(k_, datum(key)), 0) << key << ": " << kiv_errorstr(k_);
    pending_.erase(key);
  }

  // Stores and deletes under kiv_lockall, each its own commit.
  void locked(const std::function<void()>& fn) {
    ASSERT_EQ(kiv_lockall(k_), 0) << kiv_errorstr(k_);
    fn();
    ASSERT_EQ(kiv_unlockall(k_), 0) << kiv_errorstr(k_);
  }

  const std::vector<State>& states() const { return states_; }
  const std::vector<Commit>& commits() const { return commits_; }
  const std::set<std::string>& keys() const { return keys_; }
  const std::set<std::pair<std::string, std::string>>& stored() const { return stored_; }
  const State& now() const { return states_.back(); }

 private:
  std::string next_value(const std::string& key) {
    std::string v = value_for(key, serial_++);
    keys_.insert(key);
    stored_.insert({key, v});
    return v;
  }
  void single(const std::string& what, const std::string& key, std::optional<std::string> value) {
    size_t begin = rec_.events().size();
    State next = states_.back();
    if (value) {
      ASSERT_EQ(put(k_, key, *value), 0) << what << ": " << kiv_errorstr(k_);
      next[key] = *value;
    } else {
      ASSERT_EQ(kiv_delete(k_, datum(key)), 0) << what << ": " << kiv_errorstr(k_);
      next.erase(key);
    }
    done(begin, false, what, std::move(next));
  }
  void done(size_t begin, bool durable, std::string what, State next) {
    ASSERT_TRUE(rec_.matches_file()) << "the file was changed past the seam, by " << what;
    commits_.push_back({begin, rec_.events().size(), durable, std::move(what)});
    states_.push_back(std::move(next));
  }

  KIV* k_;
  Recorder& rec_;
  int serial_ = 0;
  State pending_;
  std::vector<State> states_;  // states_[i]: after the first i commits
  std::vector<Commit> commits_;
  std::set<std::string> keys_;
  std::set<std::pair<std::string, std::string>> stored_;
};

std::string key(const char* prefix, int i) { return join(prefix, i); }

// The workloads. The database starts empty and flushed, with 4 buckets, so
// that a few hundred records grow the table across several segments.
void durable_transactions(Workload& w) {
  w.transaction([&] {
    for (int i = 0; i < 40; ++i) w.tx_store(key("a", i));
  });
  // More changes than the inline journal holds, and growth across segments.
  w.transaction([&] {
    for (int i = 0; i < 150; ++i) w.tx_store(key("b", i));
  });
  w.transaction(
      [&] {
        for (int i = 0; i < 30; ++i) w.tx_store(key("c", i));
        for (int i = 0; i < 10; ++i) w.tx_remove(key("a", i));
        for (int i = 0; i < 10; ++i) w.tx_store(key("b", i));
      },
      false);
  w.transaction([&] {
    for (int i = 0; i < 20; ++i) w.tx_remove(key("b", 2 * i));
    for (int i = 0; i < 20; ++i) w.tx_store(key("a", i));
    for (int i = 0; i < 10; ++i) w.tx_store(key("d", i));
  });
  w.transaction([&] { w.tx_store(key("a", 39)); });
  w.transaction([&] { w.tx_remove(key("a", 38)); });
  w.transaction([&] {
    for (int i = 0; i < 60; ++i) w.tx_store(key("e", i));
  });
}

void base_transaction(Workload& w) {
  w.transaction([&] {
    for (int i = 0; i < 60; ++i) w.tx_store(key("a", i));
  });
}

void single_stores(Workload& w) {
  base_transaction(w);
  for (int i = 0; i < 60; ++i) w.store(key("s", i));
}

void deletes_and_replaces(Workload& w) {
  base_transaction(w);
  for (int i = 0; i < 30; ++i) {
    w.store(key("a", i));
    w.remove(key("a", 59 - i));
  }
  for (int i = 0; i < 10; ++i) w.store(key("a", 59 - i));
}

void lockall_stores(Workload& w) {
  base_transaction(w);
  for (int round = 0; round < 3; ++round)
    w.locked([&] {
      for (int i = 0; i < 15; ++i) w.store(key("l", round * 15 + i));
      for (int i = 0; i < 5; ++i) w.store(key("a", round * 5 + i));
      for (int i = 0; i < 5; ++i) w.remove(key("a", 30 + round * 5 + i));
    });
}

void mixed(Workload& w) {
  base_transaction(w);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 8; ++i) w.store(key("s", round * 8 + i));
    w.remove(key("a", round));
    w.transaction([&] {
      for (int i = 0; i < 25; ++i) w.tx_store(key("t", round * 25 + i));
      w.tx_store(key("s", round * 8));
      w.tx_remove(key("a", 10 + round));
    });
    w.transaction([&] { w.tx_store(key("x", round)); }, false);
    w.locked([&] {
      w.store(key("l", round));
      w.remove(key("a", 20 + round));
    });
  }
}

// Replaces of long values, enough that the blocks they set aside make the
// writer close the interval on its own (an empty durable commit) and open a
// new one, twice.
void long_interval(Workload& w) {
  base_transaction(w);
  for (int i = 0; i < 110; ++i) {
    w.store_long(key("a", i % 7));
    if (i % 10 == 9) w.remove(key("a", 10 + i / 10));
  }
}

// A transaction that loads far past the table after changing the links of
// committed records: it splits the buckets its records outran at its commit.
void outrun_table(Workload& w) {
  base_transaction(w);
  w.transaction([&] {
    for (int i = 0; i < 20; ++i) w.tx_remove(key("a", 3 * i));
    for (int i = 0; i < 20; ++i) w.tx_store(key("a", 3 * i + 1));
    for (int i = 0; i < 300; ++i) w.tx_store(key("g", i));
  });
  w.store(key("s", 0));
}

struct WorkloadCase {
  const char* name;
  void (*run)(Workload&);
  uint64_t seed;
};

const WorkloadCase kWorkloads[] = {
    {"durable_transactions", durable_transactions, 0x4b49560001},
    {"single_stores", single_stores, 0x4b49560002},
    {"deletes_and_replaces", deletes_and_replaces, 0x4b49560003},
    {"lockall_stores", lockall_stores, 0x4b49560004},
    {"mixed", mixed, 0x4b49560005},
    {"long_interval", long_interval, 0x4b49560006},
    {"outrun_table", outrun_table, 0x4b49560007},
};

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
  return x ^ (x >> 31);
}

// An order-free fingerprint of a state, to find the candidates among many.
uint64_t fingerprint(const State& s) {
  uint64_t f = 0;
  for (const auto& [k, v] : s)
    f += mix(std::hash<std::string>{}(k) ^ mix(std::hash<std::string>{}(v)));
  return f;
}

// Opens images of the recorded file and holds them to the guarantee.
class Judge {
  static constexpr size_t kFetchStride = 13;

 public:
  explicit Judge(const Workload& w) : w_(w) {
    for (const State& s : w.states()) prints_.push_back(fingerprint(s));
    fd_ = memfd_create("kiv-image", MFD_CLOEXEC);
    path_ = join("/proc/self/fd/", fd_);
  }
  ~Judge() {
    if (fd_ >= 0) close(fd_);
  }
  Judge(const Judge&) = delete;
  Judge& operator=(const Judge&) = delete;
  bool ready() const { return fd_ >= 0; }

  // The commits the image of a cut after `events` events may show: from
  // the last one that has to be there to the last one that began.
  std::pair<size_t, size_t> allowed(size_t events, bool nothing_lost) const {
    size_t lo = 0, hi = 0;
    const auto& c = w_.commits();
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i].end <= events && (c[i].durable || nothing_lost)) lo = i + 1;
      if (c[i].begin < events) hi = i + 1;
    }
    return {lo, hi};
  }

  // Empty when the image keeps the guarantee, else which part it breaks.
  std::string judge(const std::vector<uint8_t>& image, size_t events, bool nothing_lost) {
    auto [lo, hi] = allowed(events, nothing_lost);
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
      return "the image could not be written";
    log_lines().clear();
    State got;
    for (int writable : {1, 0}) {
      const char* how = writable ? "writable" : "read-only";
      KIV* k =
          kiv_open_ex(path_.c_str(), 0, 0, writable ? O_RDWR : O_RDONLY, 0, logging(), nullptr);
      if (!k) return join("guarantee 2: the ", how, " open fails: ", std::strerror(errno), logs());
      std::string why = read_state(k, how, writable ? &got : nullptr, got);
      kiv_close(k);
      if (!why.empty()) return why + logs();
    }
    uint64_t print = fingerprint(got);
    for (size_t j = lo; j <= hi; ++j)
      if (prints_[j] == print && w_.states()[j] == got) return {};
    return explain(got, lo, hi) + logs();
  }

 private:
  // The records a traversal hands over and what a fetch of every key ever
  // used gives must agree, without a key twice. The first open's state goes
  // to *out; later ones must equal it. The writable handle traverses as a
  // writer (which finishes or clears a commit left behind), the read-only
  // one as a reader.
  std::string read_state(KIV* k, const char* how, State* out, const State& first) {
    Listing l = list(k, out == nullptr);
    if (l.result < 0) return join("guarantee 2: the ", how, " traversal fails: ", kiv_errorstr(k));
    State s;
    for (Record& r : l.records)
      if (!s.emplace(r.key, r.value).second)
        return join("guarantee 2: key ", r.key, " is listed twice (", how, ")");
    // The first open fetches every key ever used, under one read lock; the
    // second a sample, each fetch on its own (the lock-free path).
    bool all = out != nullptr;
    if (all && kiv_lockall_read(k) != 0)
      return join("guarantee 2: kiv_lockall_read fails: ", kiv_errorstr(k));
    size_t n = 0;
    for (const std::string& key : w_.keys()) {
      if (!all && n++ % kFetchStride != 0) continue;
      std::optional<std::string> v = fetch(k, key);
      auto it = s.find(key);
      if (!v && kiv_error(k) != KIV_ERR_NOEXIST)
        return join("guarantee 2: the ", how, " fetch of ", key, " fails: ", kiv_errorstr(k));
      if (v != (it == s.end() ? std::nullopt : std::optional<std::string>(it->second)))
        return join("guarantee 2: the ", how, " fetch of ", key, " disagrees with the traversal");
    }
    if (all && kiv_unlockall_read(k) != 0)
      return join("guarantee 2: kiv_unlockall_read fails: ", kiv_errorstr(k));
    if (out)
      *out = std::move(s);
    else if (s != first)
      return join("guarantee 2: the ", how, " open reads another state than the writable one");
    return {};
  }

  // Names the part of the guarantee a state outside [lo, hi] breaks.
  std::string explain(const State& got, size_t lo, size_t hi) const {
    const auto& states = w_.states();
    for (const auto& [k, v] : got)
      if (!w_.stored().count({k, v}))
        return join("guarantee 2: key ", k, " has a value never stored");
    for (size_t j = 0; j < lo; ++j)
      if (states[j] == got)
        return join("guarantee 1: durable commit ", lo, " (", w_.commits()[lo - 1].what,
                    ") is lost: the state is that after commit ", j);
    // Keys that no commit which may be lost touches must be as the last
    // commit that has to be there left them.
    std::set<std::string> touched;
    for (size_t j = lo; j < hi; ++j)
      for (const std::string& key : w_.keys())
        if (states[j].count(key) != states[j + 1].count(key) ||
            (states[j].count(key) && states[j].at(key) != states[j + 1].at(key)))
          touched.insert(key);
    for (const std::string& key : w_.keys()) {
      if (touched.count(key)) continue;
      auto want = states[lo].find(key);
      auto have = got.find(key);
      bool same = (want == states[lo].end()) == (have == got.end()) &&
                  (have == got.end() || have->second == want->second);
      if (same) continue;
      if (want == states[lo].end())
        return join("guarantee 2: key ", key, " is there though durably deleted");
      return join("guarantee 1: key ", key, " of commit ", lo, " or before is ",
                  have == got.end() ? "lost" : "stale");
    }
    return join("guarantee 3: the state is that after no prefix of commits ", lo, " to ", hi,
                " (a torn commit, or a later one kept without an earlier)");
  }

  std::string logs() const {
    std::string s;
    for (const std::string& line : log_lines()) s += "\n  log " + line;
    return s;
  }

  const Workload& w_;
  std::vector<uint64_t> prints_;
  int fd_ = -1;
  std::string path_;
};

// How a cut leaves the file: the writes since the last flush in pages or
// sectors, a random subset of them; or all of them (the process ended).
enum class Cut { kPages, kSectors, kNothingLost };

struct Param {
  const WorkloadCase* workload;
  Cut cut;
};

std::string name_of(const Param& p) {
  const char* cut = p.cut == Cut::kPages     ? "pages"
                    : p.cut == Cut::kSectors ? "sectors"
                                             : "nothing_lost";
  return join(p.workload->name, "_", cut);
}
std::string param_name(const testing::TestParamInfo<Param>& info) { return name_of(info.param); }
void PrintTo(const Param& p, std::ostream* os) { *os << name_of(p); }

// A power cut restarts the machine: the file's last writer ran in another
// boot than whoever opens the image.
void after_restart(std::vector<uint8_t>& img) {
  static constexpr char kOtherBoot[16] = {'a', 'n', 'o', 't', 'h', 'e', 'r', ' ',
                                          'b', 'o', 'o', 't', ' ', 'i', 'd', '!'};
  if (img.size() >= kiv::kOffBootId + sizeof kOtherBoot)
    std::memcpy(img.data() + kiv::kOffBootId, kOtherBoot, sizeof kOtherBoot);
}

class KivPowerCut : public harness::TempDirTest, public testing::WithParamInterface<Param> {};

// About this many prefixes are tried per workload and cut, evenly spread,
// and besides them every one of the last few before each flush, where the
// most is at stake, with more images. The images of a prefix vary in how
// much of what was written since the flush survives, and whether a unit
// that survives holds its last content or any it had since the flush (the
// kernel may have written it back between two writes, and not again).
constexpr size_t kPrefixes = 700;
constexpr size_t kBeforeFlush = 4;
struct Survival {
  double share;
  bool any_version;
};
constexpr Survival kSurvival[] = {{0.5, false}, {0.1, false}, {0.5, true},
                                  {0.9, false}, {0.25, true}, {0.9, true}};
constexpr size_t kImages = 3, kImagesBeforeFlush = std::size(kSurvival);

TEST_P(KivPowerCut, EveryImageKeepsTheGuarantee) {
  const WorkloadCase& wc = *GetParam().workload;
  const Cut cut = GetParam().cut;

  const std::string db = path("pc.kiv").string();
  KIV* k = kiv_open(db.c_str(), 4, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(kiv_close(k), 0);
  {
    int fd = open(db.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fdatasync(fd), 0);
    close(fd);
  }
  const std::vector<uint8_t> initial = read_file(db);

  Recorder rec(db);
  k = kiv_open(db.c_str(), 0, 0, O_RDWR, 0);
  ASSERT_NE(k, nullptr);
  Workload w(k, rec);
  wc.run(w);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(kiv_close(k), 0);
  kiv::observe_files(nullptr);
  const std::vector<Event>& events = rec.events();
  ASSERT_FALSE(w.commits().empty());

  Judge judge(w);
  ASSERT_TRUE(judge.ready()) << std::strerror(errno);
  const uint64_t unit = cut == Cut::kPages ? 4096 : 512;
  std::mt19937_64 pick(wc.seed);
  const size_t stride = std::max<size_t>(1, (events.size() + kPrefixes) / kPrefixes);
  const size_t first = pick() % stride;

  Image now{initial}, flushed{initial};
  // The units written since the last flush: their contents after each
  // write, the last one as they are now.
  std::map<uint64_t, std::vector<std::string>> dirty;
  size_t images = 0, damaged = 0;
  std::vector<std::string> failures;
  for (size_t p = 0; p <= events.size(); ++p) {
    if (p > 0) {
      const Event& e = events[p - 1];
      now.apply(e);
      if (e.kind == Event::kSync) {
        flushed = now;
        dirty.clear();
      } else if (e.kind == Event::kWrite) {
        for (uint64_t u = e.off / unit; u * unit < e.off + e.bytes.size(); ++u) {
          uint64_t end = std::min<uint64_t>((u + 1) * unit, now.bytes.size());
          dirty[u].emplace_back(reinterpret_cast<const char*>(now.bytes.data() + u * unit),
                                end - u * unit);
        }
      }
    }
    bool before_flush = false;
    for (size_t i = p; i < std::min(events.size(), p + kBeforeFlush); ++i)
      before_flush |= events[i].kind == Event::kSync;
    if (p % stride != first && p != events.size() && !before_flush) continue;

    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> tries;  // image, seed
    if (cut == Cut::kNothingLost) {
      tries.push_back({now.bytes, 0});
    } else {
      size_t n = dirty.empty() ? 1 : before_flush ? kImagesBeforeFlush : kImages;
      for (size_t i = 0; i < n; ++i) {
        uint64_t seed = mix(wc.seed ^ mix(p * 16 + i + (cut == Cut::kSectors ? 8 : 0)));
        std::mt19937_64 rng(seed);
        std::vector<uint8_t> img = flushed.bytes;
        // The growth of the file since the flush survives or not.
        if (now.bytes.size() > img.size() && rng() % 2) img.resize(now.bytes.size());
        std::bernoulli_distribution survives(kSurvival[i].share);
        for (const auto& [u, contents] : dirty) {
          if (!survives(rng) || u * unit >= img.size()) continue;
          const std::string& c =
              contents[kSurvival[i].any_version ? rng() % contents.size() : contents.size() - 1];
          std::memcpy(img.data() + u * unit, c.data(),
                      std::min<uint64_t>(c.size(), img.size() - u * unit));
        }
        after_restart(img);
        tries.push_back({std::move(img), seed});
      }
    }
    for (const auto& [img, seed] : tries) {
      ++images;
      std::string why = judge.judge(img, p, cut == Cut::kNothingLost);
      if (why.empty()) continue;
      ++damaged;
      if (failures.size() < 3)
        failures.push_back(join("workload ", wc.name, ", prefix ", p, " of ", events.size(),
                                " events, seed ", std::to_string(seed), ": ", why));
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(damaged, 0u) << damaged << " of " << images << " images of workload " << wc.name
                         << " are damaged";
  RecordProperty("images", static_cast<int>(images));
  size_t flushes = static_cast<size_t>(std::count_if(
      events.begin(), events.end(), [](const Event& e) { return e.kind == Event::kSync; }));
  std::printf("%s: %zu events, %zu flushes, %zu commits, %zu images, %zu damaged\n", wc.name,
              events.size(), flushes, w.commits().size(), images, damaged);
}

std::vector<Param> params() {
  std::vector<Param> out;
  for (const WorkloadCase& wc : kWorkloads)
    for (Cut c : {Cut::kPages, Cut::kSectors, Cut::kNothingLost}) out.push_back({&wc, c});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Workloads, KivPowerCut, testing::ValuesIn(params()), param_name);

}  // namespace
