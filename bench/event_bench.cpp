// Encoding and decoding of audit event lines, per line.
#include <benchmark/benchmark.h>

#include "audit/event_line.h"

namespace {

using namespace boxwarden::audit;

// A rename fills both Path and Detail, so both fields are encoded. The timestamp carries
// nanoseconds.
FsEvent sampleFs() {
    FsEvent e;
    e.TS = boxwarden::Time::fromUnix(1792363297, 123456789);
    e.Sandbox = "my-sandbox";
    e.Run = "0123456789abcdef";
    e.Seq = 123456;
    e.Op = "rename";
    e.Path = "/workspace/src/components/widget_panel.tsx";
    e.Detail = "/workspace/src/components/widget_panel.tsx.bak";
    e.Result = "ok";
    return e;
}

NetEvent sampleNet() {
    NetEvent e;
    e.TS = boxwarden::Time::fromUnix(1792363297, 123456789);
    e.Sandbox = "my-sandbox";
    e.Run = "0123456789abcdef";
    e.Seq = 42;
    e.Verdict = "ALLOW";
    e.Host = "registry.npmjs.org";
    e.Port = 443;
    return e;
}

// pop_back drops the end-of-line character that encodeLine appends. The decoders take the line
// without it.
void BM_EncodeDecodeFs(benchmark::State& state) {
    const FsEvent e = sampleFs();
    for (auto _ : state) {
        std::string line = encodeLine(e);
        line.pop_back();
        auto type = readType(line);
        auto decoded = decodeFs(line);
        benchmark::DoNotOptimize(type);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_EncodeDecodeFs);

// The same round trip for a network event, which goes through decodeNet instead.
void BM_EncodeDecodeNet(benchmark::State& state) {
    const NetEvent e = sampleNet();
    for (auto _ : state) {
        std::string line = encodeLine(e);
        line.pop_back();
        auto type = readType(line);
        auto decoded = decodeNet(line);
        benchmark::DoNotOptimize(type);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_EncodeDecodeNet);

// Encoding alone. Subtracting this from BM_EncodeDecodeFs gives the cost of readType plus
// decodeFs.
void BM_EncodeFs(benchmark::State& state) {
    const FsEvent e = sampleFs();
    for (auto _ : state) benchmark::DoNotOptimize(encodeLine(e));
}
BENCHMARK(BM_EncodeFs);

}  // namespace

BENCHMARK_MAIN();
