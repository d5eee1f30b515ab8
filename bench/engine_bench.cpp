// The program's Docker client side by side with the docker program and with
// curl on the raw Engine API, one operation at a time: a container inspected,
// created + started + removed, a network created + removed, the images listed.
// And the source hash of a 50 MB build folder against sha256sum of the same
// bytes. bench/engine.sh runs the repetitions interleaved and prints ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/client.h"
#include "engine/images.h"

// Passed to posix_spawnp so each child gets this process's environment.
extern char** environ;

namespace {

using namespace boxwarden;

// gContainer, gImage, gSocket, gVersion, gHashDir and gHashFiles are filled by setUp before any
// benchmark runs. tearDown reads them to clean up.
std::string gContainer;
std::string gImage;
std::string gSocket;
std::string gVersion;
std::string gHashDir;
std::vector<std::string> gHashFiles;
// Only ever incremented, so each name made in a run differs from the others.
int gCounter = 0;

// Goes through the shell, which setUp and tearDown need for pipes and redirection. It returns 0
// when the command succeeds.
int shell(const std::string& command) {
    return std::system(command.c_str());
}

// Throws instead of returning an error. Benchmarks call it before their loops.
engine::ClientConfig config() {
    auto config = engine::configFromEnv();
    if (!config) throw std::runtime_error(config.error().message());
    return *config;
}

// Runs a program with its output thrown away; false unless it exits 0.
bool run(const std::vector<std::string>& args) {
    // The child's stdout and stderr go to /dev/null, so its output neither adds terminal writes
    // nor mixes into the benchmark report.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // posix_spawnp takes char* const[]. The strings in args outlive the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    // True only if the spawn works, the wait works, and the child exits normally with status 0. A
    // child ended by a signal counts as a failure. If the spawn fails, short-circuiting skips
    // waitpid.
    bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
              waitpid(pid, &status, 0) >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return ok;
}

// curl on the daemon's socket, failing on an HTTP error as the client does.
bool curl(const std::string& method, const std::string& path, const std::string& body = "") {
    // -f makes curl exit nonzero on an HTTP error status, and -o /dev/null discards the response
    // body.
    std::vector<std::string> args{"curl",          "-sf",   "-o", "/dev/null",
                                  "--unix-socket", gSocket, "-X", method};
    if (!body.empty()) {
        args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    }
    // The host part is never resolved, because --unix-socket carries the request. The path is
    // prefixed with the API version setUp negotiated, so gVersion must be set first.
    args.push_back("http://docker/v" + gVersion + path);
    return run(args);
}

std::string uniqueName(const char* what) {
    // With pid 4242, the third call with "c" gives boxwarden-engine-bench-4242-c-3. This matches
    // the prefix tearDown sweeps.
    return fmt::format("boxwarden-engine-bench-{}-{}-{}", ::getpid(), what, ++gCounter);
}

// A FROM-scratch busybox image, a running container of it, and a 50 MB
// build folder of 400 files (text with CR LF line ends and binary).
bool setUp() {
    // The build context holds only the Dockerfile and the busybox copy, and it is removed right
    // after the build.
    std::string dir = fmt::format("/tmp/boxwarden-engine-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file("/bin/busybox", dir + "/busybox",
                               std::filesystem::copy_options::overwrite_existing);
    // Tag and container name include the pid, so runs of this program on one daemon do not
    // collide.
    gImage = fmt::format("boxwarden-engine-bench:{}", ::getpid());
    gContainer = fmt::format("boxwarden-engine-bench-{}", ::getpid());
    // A first step of its own keeps the build out of other builds' caches.
    if (FILE* f = std::fopen((dir + "/Dockerfile").c_str(), "w")) {
        // The container runs busybox sleep for 600 seconds, which keeps it running for the inspect
        // benchmarks.
        std::fputs(fmt::format("FROM scratch\nLABEL boxwarden.bench={}\nCOPY busybox /bin/busybox\n"
                               "CMD [\"/bin/busybox\", \"sleep\", \"600\"]\n",
                               gImage)
                       .c_str(),
                   f);
        std::fclose(f);
    }
    // The second command runs only if the build succeeded. The context folder is removed either
    // way.
    bool ok = shell(fmt::format("docker build -q -t {} {} >/dev/null", gImage, dir)) == 0 &&
              shell(fmt::format("docker run -d --name {} {} >/dev/null", gContainer, gImage)) == 0;
    std::filesystem::remove_all(dir);

    // The socket path and API version come from the program's own client. curl() needs both, so a
    // failed version query fails the setup.
    auto cfg = config();
    gSocket = cfg.socketPath;
    auto client = engine::NewClient(cfg);
    auto version = (*client)->apiVersion(Context::background());
    if (!version) return false;
    gVersion = *version;

    gHashDir = fmt::format("/tmp/boxwarden-engine-bench-hash-{}", ::getpid());
    // A fixed seed gives the same binary bytes on every run.
    std::mt19937 random(42);
    for (int i = 0; i < 400; ++i) {
        // Spreads the files over eight folders. For example, i = 13 gives d5/file013.
        std::string rel = fmt::format("d{}/file{:03}", i % 8, i);
        std::filesystem::create_directories(gHashDir + "/" + rel.substr(0, rel.find('/')));
        std::string content;
        content.reserve(131072);
        // Binary files end at exactly 131072 bytes. A text file stops at the first whole line that
        // reaches that size, so it can be slightly longer.
        while (content.size() < 131072) {
            if (i % 2 == 0) {
                content +=
                    fmt::format("line {} of a text file with CR LF ends\r\n", content.size());
            } else {
                // Keeps the low byte of each 32-bit draw.
                content += static_cast<char>(random());
            }
        }
        std::ofstream(gHashDir + "/" + rel, std::ios::binary) << content;
        gHashFiles.push_back(gHashDir + "/" + rel);
    }
    return ok;
}

// Called after the benchmarks and also after a failed setUp. Every command's output and status are
// ignored, so it works on a partial setup.
void tearDown() {
    // Whatever a failed repetition left, by this run's name prefix.
    const std::string prefix = fmt::format("boxwarden-engine-bench-{}-", ::getpid());
    // xargs -r skips docker rm when the list is empty. This removes any container a failed
    // repetition left behind.
    shell(fmt::format("docker ps -aq --filter name={} | xargs -r docker rm -f >/dev/null 2>&1",
                      prefix));
    shell(fmt::format(
        "docker network ls -q --filter name={} | xargs -r docker network rm >/dev/null 2>&1",
        prefix));
    // gContainer has no trailing '-' after the pid, so the prefix filter above does not match it.
    // It and the image are removed by name.
    shell(fmt::format("docker rm -f {} >/dev/null 2>&1", gContainer));
    shell(fmt::format("docker rmi -f {} >/dev/null 2>&1", gImage));
    std::filesystem::remove_all(gHashDir);
}

// Uses the caller's state and break, so it only works directly inside a benchmark's for loop. It
// marks the run skipped and stops iterating.
#define CHECK(ok, what)            \
    if (!(ok)) {                   \
        state.SkipWithError(what); \
        break;                     \
    }

// Ping: what a request costs with nothing for the daemon to do (for curl,
// mostly the start of a process) --------------------------------------------

void BM_PingClient(benchmark::State& state) {
    // One client serves every iteration. BM_InspectClientFresh makes a new one each time.
    auto client = engine::NewClient(config());
    for (auto _ : state) CHECK((*client)->Ping(Context::background()), "ping failed");
}
BENCHMARK(BM_PingClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PingCurl(benchmark::State& state) {
    // Each iteration starts a new curl process.
    for (auto _ : state) CHECK(curl("GET", "/_ping"), "curl failed");
}
BENCHMARK(BM_PingCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Inspection ------------------------------------------------------------------

void BM_InspectClient(benchmark::State& state) {
    auto client = engine::NewClient(config());
    for (auto _ : state) {
        auto info = (*client)->ContainerInspect(Context::background(), gContainer);
        CHECK(info, "inspect failed");
    }
}
BENCHMARK(BM_InspectClient)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh client negotiates the API version first, as the docker program does.
void BM_InspectClientFresh(benchmark::State& state) {
    auto cfg = config();
    for (auto _ : state) {
        // A client is created in every iteration, so each one pays for version negotiation.
        auto info = (*engine::NewClient(cfg))->ContainerInspect(Context::background(), gContainer);
        CHECK(info, "inspect failed");
    }
}
BENCHMARK(BM_InspectClientFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InspectCurl(benchmark::State& state) {
    for (auto _ : state) CHECK(curl("GET", "/containers/" + gContainer + "/json"), "curl failed");
}
BENCHMARK(BM_InspectCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InspectDockerCLI(benchmark::State& state) {
    for (auto _ : state) CHECK(run({"docker", "inspect", gContainer}), "docker inspect failed");
}
BENCHMARK(BM_InspectDockerCLI)->Unit(benchmark::kMillisecond)->UseRealTime();

// Container create + start + remove ---------------------------------------------

void BM_ContainerClient(benchmark::State& state) {
    auto client = engine::NewClient(config());
    auto ctx = Context::background();
    for (auto _ : state) {
        std::string name = uniqueName("c");
        // && stops at the first failed step. A container left this way is removed by tearDown's
        // prefix sweep.
        bool ok = (*client)->ContainerCreate(ctx, {.image = gImage}, {}, std::nullopt, name) &&
                  (*client)->ContainerStart(ctx, name) &&
                  (*client)->ContainerRemove(ctx, name, true);
        CHECK(ok, "container create/start/remove failed");
    }
}
BENCHMARK(BM_ContainerClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContainerCurl(benchmark::State& state) {
    for (auto _ : state) {
        std::string name = uniqueName("c");
        // The body names the image and an empty HostConfig. force=1 lets the running container be
        // deleted.
        bool ok = curl("POST", "/containers/create?name=" + name,
                       R"({"Image":")" + gImage + R"(","HostConfig":{}})") &&
                  curl("POST", "/containers/" + name + "/start") &&
                  curl("DELETE", "/containers/" + name + "?force=1");
        CHECK(ok, "curl container create/start/remove failed");
    }
}
BENCHMARK(BM_ContainerCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContainerDockerCLI(benchmark::State& state) {
    for (auto _ : state) {
        std::string name = uniqueName("c");
        bool ok = run({"docker", "create", "--name", name, gImage}) &&
                  run({"docker", "start", name}) && run({"docker", "rm", "-f", name});
        CHECK(ok, "docker create/start/rm failed");
    }
}
BENCHMARK(BM_ContainerDockerCLI)->Unit(benchmark::kMillisecond)->UseRealTime();

// Network create + remove -------------------------------------------------------

void BM_NetworkClient(benchmark::State& state) {
    auto client = engine::NewClient(config());
    auto ctx = Context::background();
    for (auto _ : state) {
        std::string name = uniqueName("n");
        // An internal network, matching "Internal":true for curl and --internal for the docker
        // program.
        bool ok = (*client)->NetworkCreate(ctx, name, {.internal = true}) &&
                  (*client)->NetworkRemove(ctx, name);
        CHECK(ok, "network create/remove failed");
    }
}
BENCHMARK(BM_NetworkClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NetworkCurl(benchmark::State& state) {
    for (auto _ : state) {
        std::string name = uniqueName("n");
        bool ok = curl("POST", "/networks/create",
                       R"({"Name":")" + name +
                           R"(","CheckDuplicate":true,"Driver":"bridge","Internal":true})") &&
                  curl("DELETE", "/networks/" + name);
        CHECK(ok, "curl network create/remove failed");
    }
}
BENCHMARK(BM_NetworkCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NetworkDockerCLI(benchmark::State& state) {
    for (auto _ : state) {
        std::string name = uniqueName("n");
        bool ok = run({"docker", "network", "create", "--internal", name}) &&
                  run({"docker", "network", "rm", name});
        CHECK(ok, "docker network create/rm failed");
    }
}
BENCHMARK(BM_NetworkDockerCLI)->Unit(benchmark::kMillisecond)->UseRealTime();

// Image list by reference -------------------------------------------------------

void BM_ImageListClient(benchmark::State& state) {
    auto client = engine::NewClient(config());
    for (auto _ : state) {
        auto images = (*client)->ImageList(Context::background(), gImage);
        // The tag is unique to this run, so exactly one image must match.
        CHECK(images && images->size() == 1, "image list failed");
    }
}
BENCHMARK(BM_ImageListClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageListCurl(benchmark::State& state) {
    std::string filter = R"({"reference":{")" + gImage + R"(":true}})";
    for (auto _ : state) {
        // Built here instead of through curl(), because -G with --data-urlencode sends the filter
        // as a URL-encoded query on a GET.
        bool ok =
            run({"curl", "-sfG", "-o", "/dev/null", "--unix-socket", gSocket, "--data-urlencode",
                 "filters=" + filter, "http://docker/v" + gVersion + "/images/json"});
        CHECK(ok, "curl image list failed");
    }
}
BENCHMARK(BM_ImageListCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageListDockerCLI(benchmark::State& state) {
    for (auto _ : state) {
        CHECK(run({"docker", "image", "ls", "--filter", "reference=" + gImage}),
              "docker image ls failed");
    }
}
BENCHMARK(BM_ImageListDockerCLI)->Unit(benchmark::kMillisecond)->UseRealTime();

// Source hash of a 50 MB build folder --------------------------------------------

void BM_SourceHash(benchmark::State& state) {
    for (auto _ : state) {
        auto hash = engine::sourceHash(gHashDir, "");
        CHECK(hash, "sourceHash failed");
    }
    // 400 files of 131072 bytes: 52,428,800 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 400 * 131072);
}
BENCHMARK(BM_SourceHash)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
    // The argument list is built once. Each iteration spawns sha256sum over all 400 files.
    std::vector<std::string> args{"sha256sum"};
    args.insert(args.end(), gHashFiles.begin(), gHashFiles.end());
    for (auto _ : state) CHECK(run(args), "sha256sum failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 400 * 131072);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Benchmark flags are parsed and removed from argv before setUp touches Docker.
    benchmark::Initialize(&argc, argv);
    // On failure, tearDown clears whatever setUp made before the program exits.
    if (!setUp()) {
        tearDown();
        std::fprintf(stderr, "engine_bench: cannot make the test container (is Docker running?)\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    tearDown();
    return 0;
}
