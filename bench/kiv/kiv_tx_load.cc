// Loads COUNT records (16-byte keys, 100-byte values, made from a counter)
// into a new database in one transaction, as a tool would: the process's own
// memory must not grow with the size of the transaction.
// usage: kiv_tx_load FILE COUNT
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE COUNT\n", argv[0]);
    return 2;
  }
  unlink(argv[1]);
  KIV* k = kiv_open(argv[1], 0, 0, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!k || kiv_transaction_start(k) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  unsigned char key[16], value[100];
  std::memset(value, 'v', sizeof value);
  uint64_t n = std::strtoull(argv[2], nullptr, 10);
  for (uint64_t i = 0; i < n; ++i) {
    // A mixed counter: keys in no particular order.
    uint64_t a = i * 0x9e3779b97f4a7c15ULL, b = a ^ (a >> 29);
    std::memcpy(key, &a, 8);
    std::memcpy(key + 8, &b, 8);
    std::memcpy(value, &i, 8);
    if (kiv_store(k, Datum{key, 16}, Datum{value, 100}, KIV_INSERT) != 0) {
      std::fprintf(stderr, "store %llu: %s\n", static_cast<unsigned long long>(i), kiv_errorstr(k));
      return 1;
    }
  }
  if (kiv_transaction_commit(k) != 0 || kiv_close(k) != 0) {
    std::fprintf(stderr, "commit: %s\n", kiv_errorstr(k));
    return 1;
  }
  return 0;
}
