# Sourced by the benchmarks that start the server. BENCH_ALLOCATOR chooses
# the allocator the server runs with, so that allocators can be compared
# side by side on the same build: empty for the binary as built; "jemalloc"
# or "mimalloc" preloads that allocator from the system (the Debian packages
# libjemalloc2 and libmimalloc2.0); "arenas=N" runs the C library's
# allocator with MALLOC_ARENA_MAX=N. Sets `allocatorEnv`, the environment to
# start the server with: env "${allocatorEnv[@]}" "$binary" ...
allocatorEnv=()
case "${BENCH_ALLOCATOR:-}" in
  "") ;;
  jemalloc) allocatorEnv+=("LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2") ;;
  mimalloc) allocatorEnv+=("LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2") ;;
  arenas=*) allocatorEnv+=("MALLOC_ARENA_MAX=${BENCH_ALLOCATOR#arenas=}") ;;
  *) echo "unknown allocator ${BENCH_ALLOCATOR}" >&2; exit 1 ;;
esac
