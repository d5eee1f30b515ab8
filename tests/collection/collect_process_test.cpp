// The collector process: `_collect` run as the program, and started detached
// by spawnCollector, against the real Docker engine and a real store.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/files.h"
#include "engine/collection.h"
#include "fixture.h"
#include "support/child.h"
#include "support/process.h"

namespace boxwarden::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for running the built binary as a separate process against this test's data directory,
// then reading back the status file, output and store it writes.
class CollectProcess : public CollectionTest {
  protected:
    // Runs the `_collect` subcommand for this test's sandbox; the tests pass this argument vector
    // to Child or to runProcess.
    std::vector<std::string> collectArgs() const {
        return {BOXWARDEN_BIN, "_collect", "--sandbox", sandbox};
    }
    // The only extra environment entry points the child at the test's temporary directory, so the
    // child uses the same store, status file and event file that the fixture reads.
    std::map<std::string, std::string> env() const { return {{"BOXWARDEN_DATA_DIR", dir.path()}}; }

    // An unreadable or absent status file gives an empty string, so polling loops can run before
    // the collector has written the file.
    std::string status() {
        auto text = readFile(statusFile());
        return text ? *text : "";
    }
    // "<local time to the second> collector for "NAME" " and what follows.
    std::regex line(const std::string& rest) const {
        // The time may end in "Z" or in an offset such as "+02:00". regex_match must cover the
        // whole text, so `rest` must include the trailing line feed. The sandbox name goes into
        // the pattern as-is.
        return std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) collector for ")" +
                          sandbox + "\" " + rest);
    }
};

TEST_F(CollectProcess, RunsFromStartLineToEndLine) {
    auto proxyContainer = standIn(netLines(1, 150, "a.example") + "not json\n", netLine(900));
    // An earlier collector's trouble is not carried into this run.
    writeFile(statusFile(), R"({"ok":false,"lastError":"old","errorAt":"2020-01-01T00:00:00Z",)"
                            R"("stored":7,"skipped":0})");
    // Child starts the collector and returns at once; the collector keeps running until the
    // proxy's log ends.
    Child collector(collectArgs(), env());
    ASSERT_TRUE(collector.waitForOutput("started\n")) << collector.out << collector.err;
    EXPECT_TRUE(std::regex_match(collector.out, line("started\n"))) << collector.out;
    // Starting resets the status: no lastError, the zero time as errorAt, and counts of 0 in place
    // of the old 7.
    EXPECT_EQ(status(), R"({"ok":true,"errorAt":"0001-01-01T00:00:00Z","stored":0,"skipped":0})");
    struct stat st {};
    ASSERT_EQ(::stat(statusFile().c_str(), &st), 0);
    // Only the owner may read or write the status file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    go();
    writeFile(eventFile(), fsLines(1, 30));
    ASSERT_TRUE(eventually([&] { return count("net_log") == 150 && count("fs_log") == 30; }));
    proxyContainer.reset();  // removed: the log ends, and with it the process
    EXPECT_EQ(collector.finish(), 0) << collector.err;
    EXPECT_EQ(collector.err, "");
    // The first output line is the start line, so everything after the first line feed must be
    // exactly the end line. The 180 stored records are 150 net plus 30 fs; the standard-error line
    // is not counted.
    const auto end = collector.out.substr(collector.out.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(end, line(R"(ended: stored 180 records \(err=<nil>\)\n)"))) << end;
    EXPECT_EQ(count("net_log"), 150);  // not the line on standard error
    const auto final = status();
    // The line that is not JSON counts as one skip and leaves its message as lastError, yet ok
    // stays true.
    EXPECT_TRUE(final.starts_with(R"({"ok":true,"lastError":"unreadable audit line: )")) << final;
    EXPECT_TRUE(final.ends_with(R"(,"stored":180,"skipped":1})")) << final;
}

// Each case runs to completion. Only the last one gets past option parsing; with no proxy
// container it makes a single pass over the five-line event file and exits with 1.
TEST_F(CollectProcess, OptionsAndAMissingProxyContainer) {
    writeFile(eventFile(), fsLines(1, 5));
    const std::string attach =
        "attach to the proxy's log: error response from daemon: "
        "No such container: " +
        proxy();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string err;  // its beginning
        std::string endLine;
    };
    // A missing --sandbox exits with 1. An unknown option exits with 2 and prints the flag
    // parser's usage text.
    const std::vector<Case> cases = {
        {"no sandbox",
         {BOXWARDEN_BIN, "_collect"},
         1,
         "boxwarden: _collect: --sandbox is required\n",
         ""},
        {"unknown option",
         {BOXWARDEN_BIN, "_collect", "--sandbox", sandbox, "--follow"},
         2,
         "flag provided but not defined: -follow\nUsage of _collect:\n  -sandbox string\n"
         "    \tsandbox name\n",
         ""},
        {"no proxy container: one pass over the event file", collectArgs(), 1,
         "boxwarden: " + attach + "\n", "ended: stored 5 records \\(err=" + attach + "\\)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = runProcess(c.args, "", {"BOXWARDEN_DATA_DIR=" + dir.path()});
        EXPECT_EQ(ran.status, c.status);
        // Only the expected beginning of standard error is compared.
        EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err);
        // Cases that stopped at option parsing have no end line to check.
        if (!c.endLine.empty()) {
            const auto end = ran.out.substr(ran.out.find('\n') + 1);
            EXPECT_TRUE(std::regex_match(end, line(c.endLine))) << end;
        }
    }
    // Five rows in total prove that only the last case read the event file. The attach failure
    // shows up in the exit status and on standard error, but not in the status file.
    EXPECT_EQ(count("fs_log"), 5);
    EXPECT_EQ(status(), R"({"ok":true,"errorAt":"0001-01-01T00:00:00Z","stored":5,"skipped":0})");
}

// The proxy log's 20000 lines are printed at once, and the event file holds 50000 lines. The
// collector is killed as soon as more than 1000 rows are stored.
TEST_F(CollectProcess, KilledMidRunADrainStoresEverythingOnce) {
    auto proxyContainer = standIn(netLines(1, 20000, "a.example"), "", false);
    writeFile(eventFile(), fsLines(1, 50000));
    Child collector(collectArgs(), env());
    ASSERT_TRUE(eventually([&] { return count("fs_log") + count("net_log") > 1000; }));
    collector.signal(SIGKILL);
    // finish reports a death by signal as 128 plus the signal number: 137 for SIGKILL.
    EXPECT_EQ(collector.finish(), 128 + SIGKILL);
    // Had all 70000 rows (20000 + 50000) been stored before the kill, the drain below would prove
    // nothing.
    EXPECT_LT(count("fs_log") + count("net_log"), 70000) << "killed too late to tell";
    // Docker writes a container's output to its log in its own time: a
    // drain stores what the log holds when it reads it.
    ASSERT_TRUE(eventually([&] {
        return sh("docker logs " + shellQuote(proxy()) + " 2>/dev/null | wc -l").output ==
               "20000\n";
    }));

    // The exact totals afterwards show that rows stored before the kill are not stored a second
    // time.
    auto drained = eng->Drain(Context::background(), sandbox);
    ASSERT_TRUE(drained) << drained.error().message();
    EXPECT_EQ(count("net_log"), 20000);
    EXPECT_EQ(count("fs_log"), 50000);
}

TEST_F(CollectProcess, AStoreThatCannotGrowForAWhileLosesNothing) {
    writeFile(eventFile(), fsLines(1, 20000));
    // The process may not make a file larger than 200 kB until the limit is
    // lifted: the store's writes past it fail, as on a full disk (the signal
    // that such a write also raises is ignored).
    Child collector({"/bin/sh", "-c",
                     "trap '' XFSZ; exec prlimit --fsize=200000:unlimited \"$0\" _collect "
                     "--sandbox \"$1\"",
                     BOXWARDEN_BIN, sandbox},
                    env());
    // The status turns to ok false with a lastError once a store write runs into the size limit.
    ASSERT_TRUE(eventually([&] { return status().starts_with(R"({"ok":false,"lastError":")"); }))
        << status() << collector.err;
    EXPECT_LT(count("fs_log"), 20000);

    // The limit is raised from outside through the child's pid. The hard limit was already
    // unlimited, so raising the soft limit is allowed.
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(collector.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    // No proxy container: the pass over the event file ends the process.
    EXPECT_EQ(collector.finish(), 1) << collector.err;
    // Every event whose write failed is stored once the limit is lifted. The final status keeps
    // the last error but counts nothing as skipped.
    EXPECT_EQ(count("fs_log"), 20000);
    const auto final = status();
    EXPECT_TRUE(final.starts_with(R"({"ok":true,"lastError":")")) << final;
    EXPECT_TRUE(final.ends_with(R"(,"stored":20000,"skipped":0})")) << final;
}

// Finds the process running `_collect --sandbox NAME`.
pid_t findCollector(const std::string& name) {
    // /proc/PID/cmdline separates arguments with NUL bytes. The trailing NUL stops a name from
    // matching a longer name that begins with it.
    const std::string want = std::string("_collect") + '\0' + "--sandbox" + '\0' + name + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Only all-digit entries in /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that exits between the listing and this read yields no text and is passed
        // over.
        auto cmdline = readFile(entry.path() / "cmdline");
        if (cmdline && cmdline->find(want) != std::string::npos) return std::stoi(pid);
    }
    // -1 means no such process; the caller asserts a positive pid.
    return -1;
}

// Gives the target of one of the process's descriptor links; on error ec is set and the empty path
// gives "".
std::string link(pid_t pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec).string();
}

TEST_F(CollectProcess, SpawnedDetachedInASessionOfItsOwn) {
    auto proxyContainer = standIn("", "", false);
    ASSERT_TRUE(engine::spawnCollector(sandbox, BOXWARDEN_BIN));
    const std::string logPath = audit::CollectorLogPath(dir.path(), sandbox);
    ASSERT_TRUE(eventually([&] {
        auto log = readFile(logPath);
        return log && log->find("started") != std::string::npos;
    }));
    const pid_t pid = findCollector(sandbox);
    ASSERT_GT(pid, 0);
    // A session id equal to the pid means the collector leads a session of its own.
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(link(pid, 0), "/dev/null");
    EXPECT_EQ(link(pid, 1), logPath);
    EXPECT_EQ(link(pid, 2), logPath);
    struct stat st {};
    ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Removing the container ends the followed log, and the collector then writes its end line
    // with 0 stored.
    proxyContainer.reset();
    ASSERT_TRUE(eventually(
        [&] { return readFile(logPath)->find("ended: stored 0") != std::string::npos; }));
    ::waitpid(pid, nullptr, 0);
}

// At exactly 1048576 bytes the old log is kept and the new run appended to it; at 1048577 the log
// is started over.
TEST_F(CollectProcess, TheLogIsEmptiedOnlyPastOneMebibyte) {
    const std::string logPath = audit::CollectorLogPath(dir.path(), sandbox);
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
        SCOPED_TRACE(size);
        const bool kept = size <= (1u << 20);
        const std::string old(size, 'x');
        writeFile(logPath, old);
        // No proxy container: the collector makes its pass and ends at once.
        ASSERT_TRUE(engine::spawnCollector(sandbox, BOXWARDEN_BIN));
        std::string log;
        // With no proxy container, the attach error is the last text the collector writes, so it
        // marks the run's end.
        ASSERT_TRUE(eventually([&] {
            log = *readFile(logPath);
            return log.ends_with("No such container: " + proxy() + "\n");
        })) << log.substr(std::min(log.size(), size));
        EXPECT_EQ(log.starts_with(old), kept);
        // `own` is the text this run wrote: what follows the kept content, or the whole log.
        const auto own = kept ? log.substr(size) : log;
        EXPECT_TRUE(std::regex_search(own, line("started\n"))) << own;
        EXPECT_TRUE(own.find("boxwarden: attach to the proxy's log: ") != std::string::npos) << own;
    }
}

}  // namespace
}  // namespace boxwarden::testing
