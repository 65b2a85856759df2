#!/bin/sh
# Installs the comparison peers and the tools the benchmarks use, from Debian packages.
set -e
apt-get install -y --no-install-recommends \
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler \
  libzmq3-dev libnng-dev libbenchmark-dev pkg-config linux-perf valgrind
