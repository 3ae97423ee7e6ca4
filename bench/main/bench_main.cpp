// The main of the benchmark programs that have none of their own. Like the
// service and the test programs, it ends without running the static
// destructors: tasks that a module started may still run when the
// benchmarks are over, and the destructors would tear down what they read.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  std::_Exit(0);
}
