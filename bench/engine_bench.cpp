// One container inspection, side by side: the program's Docker client (with
// a client made once, and with a fresh client that negotiates the API
// version first, as the docker program does) against `docker inspect`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/client.h"

extern char** environ;

namespace {

using namespace boxwarden;

std::string gContainer;
std::string gImage;

int shell(const std::string& command) {
    return std::system(command.c_str());
}

// A running container of a FROM-scratch busybox image.
bool setUp() {
    std::string dir = fmt::format("/tmp/boxwarden-engine-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file("/bin/busybox", dir + "/busybox",
                               std::filesystem::copy_options::overwrite_existing);
    gImage = fmt::format("boxwarden-engine-bench:{}", ::getpid());
    gContainer = fmt::format("boxwarden-engine-bench-{}", ::getpid());
    // A first step of its own keeps the build out of other builds' caches.
    if (FILE* f = std::fopen((dir + "/Dockerfile").c_str(), "w")) {
        std::fputs(fmt::format("FROM scratch\nLABEL boxwarden.bench={}\nCOPY busybox /bin/busybox\n"
                               "CMD [\"/bin/busybox\", \"sleep\", \"600\"]\n",
                               gImage)
                       .c_str(),
                   f);
        std::fclose(f);
    }
    bool ok = shell(fmt::format("docker build -q -t {} {} >/dev/null", gImage, dir)) == 0 &&
              shell(fmt::format("docker run -d --name {} {} >/dev/null", gContainer, gImage)) == 0;
    std::filesystem::remove_all(dir);
    return ok;
}

void tearDown() {
    shell(fmt::format("docker rm -f {} >/dev/null 2>&1", gContainer));
    shell(fmt::format("docker rmi -f {} >/dev/null 2>&1", gImage));
}

engine::ClientConfig config() {
    auto config = engine::configFromEnv();
    if (!config) throw std::runtime_error(config.error().message());
    return *config;
}

// One inspection; false (and the benchmark marked failed) when it fails.
bool inspect(benchmark::State& state, engine::Client& client) {
    auto info = client.ContainerInspect(Context::background(), gContainer);
    if (!info) state.SkipWithError(info.error().message().c_str());
    benchmark::DoNotOptimize(info);
    return info.has_value();
}

void BM_ClientInspect(benchmark::State& state) {
    auto client = engine::NewClient(config());
    for (auto _ : state) {
        if (!inspect(state, **client)) break;
    }
}
BENCHMARK(BM_ClientInspect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClientInspectFresh(benchmark::State& state) {
    auto cfg = config();
    for (auto _ : state) {
        if (!inspect(state, **engine::NewClient(cfg))) break;
    }
}
BENCHMARK(BM_ClientInspectFresh)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DockerCLIInspect(benchmark::State& state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string name = gContainer;
    char* argv[] = {const_cast<char*>("docker"), const_cast<char*>("inspect"), name.data(),
                    nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        if (posix_spawnp(&pid, "docker", &actions, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("docker inspect failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_DockerCLIInspect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!setUp()) {
        tearDown();
        std::fprintf(stderr, "engine_bench: cannot make the test container (is Docker running?)\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    tearDown();
    return 0;
}
