// What a spawned command costs the library's caller, in a small process and
// in one that has touched 256 MB (the size of a recorder application): the
// library spawns through posix_spawn / vfork, whose cost does not grow with
// the caller's size, while a plain fork() copies the page tables. Also the
// cost of the interface check that an idle supervision pass makes.
//
//   cmake -S . -B build -DCORVEL_BUILD_BENCH=ON && cmake --build build -j2 --target
//   corvel_spawn_bench build/bench/corvel_spawn_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "corvel.h"

namespace {

// Resident memory of the benchmark process, touched so that it is mapped.
void Ballast(benchmark::State& state) {
  static std::vector<char> ballast;
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  if (ballast.size() != bytes) {
    std::vector<char>().swap(ballast);
    ballast.resize(bytes);
    if (bytes) std::memset(ballast.data(), 1, bytes);
  }
  state.counters["rss_mb"] = static_cast<double>(state.range(0));
}

void BM_SystemCmd(benchmark::State& state) {
  Ballast(state);
  for (auto _ : state) benchmark::DoNotOptimize(system_cmd("true"));
}

void BM_Cmd2System(benchmark::State& state) {
  Ballast(state);
  for (auto _ : state) benchmark::DoNotOptimize(cmd2_system("echo x"));
}

// The cost the library avoids: fork() + exec of the same command.
void BM_ForkExec(benchmark::State& state) {
  Ballast(state);
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

void BM_CheckNetInterface(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Velmo_Check_NetInterface("lo"));
}

}  // namespace

BENCHMARK(BM_SystemCmd)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cmd2System)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForkExec)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckNetInterface)->Unit(benchmark::kMicrosecond);
