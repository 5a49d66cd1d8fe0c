#!/bin/bash
# libkiv against LMDB and gdbm: 1,000,000 records of random 16-byte keys and
# 100-byte values (set KIV_BENCH_RECORDS for another count). BIN is the bench
# build's bin folder.
set -euo pipefail
exec "${BIN:?BIN must name the folder of the built benchmarks}/kiv_bench" "$@"
