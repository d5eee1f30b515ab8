// Several processes on one store: concurrent saves and appends all succeed,
// and a process killed in the middle of saving leaves no half-written save.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "store/fixture.h"
#include "store/store.h"

namespace boxwarden::store {
namespace {

using testing::RawDb;
using testing::StoreTest;

// Runs `body` in a child process that starts once a byte arrives on the
// returned pipe; the child's status is 0 when body returned true.
struct Child {
    // pid stays -1 when the pipe could not be made.
    pid_t pid = -1;
    // Write end of the start pipe; writing one byte releases the child.
    int go = -1;
};

// The child blocks on the pipe, exits with 3 if the pipe closes without a byte, and leaves through
// _exit, so atexit handlers and static destructors (gtest's included) never run in the child.
template <class Body>
Child spawn(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[1]);
        char c;
        if (::read(fds[0], &c, 1) != 1) ::_exit(3);
        ::_exit(body() ? 0 : 1);
    }
    ::close(fds[0]);
    // The parent keeps only the write end; its read end was closed above.
    return {pid, fds[1]};
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, as shells do, so SIGKILL
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(StoreTest, TwoProcessesCreatingAndWritingOneStoreBothSucceed) {
    constexpr int kSaves = 40;
    std::vector<Child> children;
    for (int p = 0; p < 2; ++p) {
        children.push_back(spawn([&, p] {
            // Neither child opens a store before this point, so both may race to create it.
            auto s = Store::OpenAt(dataDir());  // both may find no store yet
            // The comma expression prints the error and then returns false, which becomes exit
            // status 1.
            if (!s) return std::fprintf(stderr, "open: %s\n", s.error().message().c_str()), false;
            for (int i = 0; i < kSaves; ++i) {
                const std::string name = fmt::format("p{}-{}", p, i);
                // Each name is unique per process and save, so the two children never write the
                // same row.
                auto r = (*s)->SaveSandbox({.Name = name,
                                            .Spec = name,
                                            .Create = true,
                                            .Declared = {"A"},
                                            .SetSecrets = {{"A", name}}});
                // The event is appended only after a successful save. Each event has its own
                // sandbox name, so seq 1 never collides.
                if (r)
                    r = (*s)->AppendNet({.TS = Time::now(),
                                         .Sandbox = name,
                                         .Run = "r",
                                         .Seq = 1,
                                         .Verdict = "ALLOW",
                                         .Host = "h"});
                if (!r)
                    return std::fprintf(stderr, "%s: %s\n", name.c_str(),
                                        r.error().message().c_str()),
                           false;
            }
            return true;
        }));
    }
    // Both children are released only after both have been forked, so their writes overlap.
    for (const Child& c : children) ASSERT_EQ(::write(c.go, "g", 1), 1);
    for (const Child& c : children) {
        EXPECT_EQ(waitFor(c.pid), 0);
        ::close(c.go);
    }
    auto s = Store::OpenAt(dataDir());
    ASSERT_TRUE(s);
    // 2 processes × 40 saves = 80 rows, one event per save, so no append was lost.
    EXPECT_EQ((*s)->Nets({})->size(), 2u * kSaves);
    for (int p = 0; p < 2; ++p) {
        // Checks i = 0, 13, 26 and 39 in each process as samples.
        for (int i = 0; i < kSaves; i += 13) {
            const std::string name = fmt::format("p{}-{}", p, i);
            EXPECT_EQ(*(*s)->GetSecret(name, "A"), name);
        }
    }
}

TEST_F(StoreTest, KilledWriterLeavesEverySaveWholeOrAbsent) {
    // The store is created here first, so the killed writer never races on its creation.
    ASSERT_TRUE(Store::OpenAt(dataDir()));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    Child writer = spawn([&] {
        auto s = Store::OpenAt(dataDir());
        if (!s) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Bounded by a count and a 60 s deadline, so the child ends on its own if the kill never
        // comes.
        for (int gen = 1; gen < 1'000'000 && std::chrono::steady_clock::now() < deadline; ++gen) {
            const std::string v = std::to_string(gen);
            // Each save writes the spec and both secrets with the same generation number, so a
            // save applied only in part would show as a mismatch.
            if (!(*s)->SaveSandbox({.Name = "dev",
                                    .Spec = v,
                                    .Declared = {"A", "B"},
                                    .SetSecrets = {{"A", v}, {"B", v}}})) {
                return false;
            }
            // Reports readiness after the 20th save, so at least 20 generations are committed
            // before the kill.
            if (gen == 20 && ::write(ready[1], "r", 1) != 1) return false;
        }
        return true;
    });
    ASSERT_EQ(::write(writer.go, "g", 1), 1);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // The delay lets saves keep running, so the kill is likely to land in the middle of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::kill(writer.pid, SIGKILL);
    // SIGKILL cannot be caught, so no cleanup in the child runs.
    EXPECT_EQ(waitFor(writer.pid), 128 + SIGKILL);
    ::close(writer.go);
    ::close(ready[0]);
    ::close(ready[1]);

    auto s = Store::OpenAt(dataDir());
    ASSERT_TRUE(s) << s.error().message();
    const std::string spec = (*s)->GetSandbox("dev")->value().Spec;
    // The last committed generation is at least the 20 reported as ready.
    EXPECT_GE(std::stoi(spec), 20);
    // Both secrets carry the same generation as the spec, so the last save is whole or absent,
    // never partly applied.
    EXPECT_EQ(*(*s)->GetSecret("dev", "A"), spec);
    EXPECT_EQ(*(*s)->GetSecret("dev", "B"), spec);
    // SQLite's own check of the file after the crash and the reopen.
    EXPECT_EQ(RawDb(dbPath()).value("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace boxwarden::store
