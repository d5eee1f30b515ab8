/*
 * Drives the real Docker daemon through the docker command line for the engine tests. sh runs a
 * shell command and collects its merged output and exit status, and shellQuote makes single words
 * safe to put in such a command. testImage and ensureAlpineStandIn build images at most once per
 * process, because call_once makes concurrent callers share one build; testImage's image is queued
 * for removal after all tests. TestContainer and ScopedEnv tie a container or an environment
 * variable to a scope and undo it in their destructors. CapturingEngine points an Engine's output
 * at an in-memory stream so a test can read what it printed.
 */
#include "docker_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "engine/client.h"
#include "engine/engine.h"

namespace boxwarden::engine::testing {

Shell sh(const std::string& command) {
    Shell result;
    // popen runs the command through /bin/sh; appending 2>&1 sends standard error into the same
    // pipe so output holds both.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    // When popen fails, the result keeps status -1 and empty output.
    if (pipe == nullptr) return result;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    int status = ::pclose(pipe);
    // pclose returns a wait status: only a normal exit sets status, so a command killed by a
    // signal leaves it at -1.
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen); for example it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string uniqueName(std::string_view what) {
    // With pid 4242 and "running" this gives "enginetest-4242-running"; the result is not quoted
    // here.
    return fmt::format("enginetest-{}-{}", ::getpid(), what);
}

namespace {

// Drops only trailing newlines and spaces, so docker's "abc123\n" becomes "abc123".
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Removes the images it is given when the test program ends, after every
// test has run.
class ImageCleanup : public ::testing::Environment {
  public:
    // Runs once after every test; the lock orders it against removeImageAtExit. rmi -f removes the
    // tag even if containers still use it, --no-prune leaves untagged parents, and any failure is
    // ignored because the sh result is discarded.
    void TearDown() override {
        std::lock_guard lock(mutex);
        for (const auto& tag : tags) sh("docker rmi -f --no-prune " + shellQuote(tag));
    }
    std::mutex mutex;
    std::vector<std::string> tags;
};

// Registered during static initialisation, before any test runs; Google Test owns the environment
// object from here on.
ImageCleanup* const imageCleanup =
    static_cast<ImageCleanup*>(::testing::AddGlobalTestEnvironment(new ImageCleanup));

}  // namespace

// A tag registered twice is removed twice; the second attempt fails and is ignored.
void removeImageAtExit(const std::string& tag) {
    std::lock_guard lock(imageCleanup->mutex);
    imageCleanup->tags.push_back(tag);
}

const std::string& testImage() {
    // If the build throws, call_once does not mark the flag done, so the next caller tries the
    // build again.
    static std::once_flag once;
    static std::string image;
    std::call_once(once, [] {
        TempDir context;
        // The image starts FROM scratch and holds nothing but this file, so the host's busybox
        // must run without any libraries.
        std::filesystem::copy_file("/bin/busybox", context.path() + "/busybox");
        // The label first, with this process's tag, makes every step of the
        // build its own: no other build takes one of its steps from the
        // cache, so removing this image never pulls a step from under a
        // build running beside it (nor the other way round).
        std::string tag = fmt::format("boxwarden-enginetest:{}", ::getpid());
        // The Dockerfile adds the label, copies busybox to /bin, and sets a default command that
        // sleeps for 600 seconds.
        FILE* f = std::fopen((context.path() + "/Dockerfile").c_str(), "w");
        std::fputs(fmt::format("FROM scratch\n"
                               "LABEL boxwarden.test={}\n"
                               "COPY busybox /bin/busybox\n"
                               "CMD [\"/bin/busybox\", \"sleep\", \"600\"]\n",
                               tag)
                       .c_str(),
                   f);
        std::fclose(f);
        // -q makes docker print only the image id. The tag is built from fixed text and the pid,
        // so it needs no quoting.
        Shell built = sh(fmt::format("docker build -q -t {} {}", tag, shellQuote(context.path())));
        if (built.status != 0) throw std::runtime_error("docker build failed: " + built.output);
        // Only a successful build is registered for removal.
        removeImageAtExit(tag);
        image = tag;
    });
    if (image.empty()) throw std::runtime_error("no test image");
    return image;
}

// Turns the client error into an exception carrying its message, so a test fails with a readable
// reason.
std::unique_ptr<Client> mustClient(const ClientConfig& config) {
    auto client = NewClient(config);
    if (!client) throw std::runtime_error(client.error().message());
    return std::move(*client);
}

std::unique_ptr<Client> localClient() {
    auto config = configFromEnv();
    if (!config) throw std::runtime_error(config.error().message());
    return mustClient(*config);
}

std::string daemonSocket() {
    auto config = configFromEnv();
    // A configuration that cannot be read, or that is not unix (tcp, say), falls back to the
    // default socket path, so a path is always returned.
    if (!config || config->proto != ClientConfig::Proto::unix) return "/var/run/docker.sock";
    return config->socketPath;
}

TestContainer::TestContainer(std::string name, std::string_view how, std::string_view command,
                             std::string_view options)
    : name_(std::move(name)) {
    // Removes any container left with this name first, ignoring failure, so the create or run
    // below does not fail on a name clash.
    sh("docker rm -f " + shellQuote(name_));
    // how, options and command are inserted unquoted, so each may carry several words. For
    // "create" and "run -d" docker prints the new id; with plain "run" it prints the command's own
    // output.
    Shell made = sh(fmt::format("docker {} --name {} {} {} {}", how, shellQuote(name_), options,
                                testImage(), command));
    if (made.status != 0)
        throw std::runtime_error(fmt::format("docker {} {}: {}", how, name_, made.output));
    id_ = trimmed(made.output);
}

TestContainer::~TestContainer() {
    sh("docker rm -f " + shellQuote(name_));
}

CapturingEngine::CapturingEngine() {
    engine_ = std::make_unique<Engine>(localClient());
    // open_memstream updates buf_ and size_ on each flush or close, so both stay valid only until
    // the stream is closed.
    out_ = ::open_memstream(&buf_, &size_);
    engine_->Out = out_;
}

CapturingEngine::~CapturingEngine() {
    // The engine goes first so nothing can write to out_ after it is closed; fclose comes before
    // free because fclose finalises buf_.
    engine_.reset();
    std::fclose(out_);
    std::free(buf_);
}

// fflush brings buf_ and size_ up to date. rewind makes later writes start over at the front, so
// after "a\n" is returned, printing "b" makes the next call return "b".
std::string CapturingEngine::printed() {
    std::fflush(out_);
    std::string text(buf_, size_);
    std::rewind(out_);
    size_ = 0;
    return text;
}

void ensureAlpineStandIn() {
    static std::once_flag once;
    std::call_once(once, [] {
        // When an alpine:3.22 image exists and its busybox finds an executable /bin/cp, nothing is
        // built. A missing image makes docker run try a pull, which fails, and the build follows.
        if (sh("docker run --rm --network none alpine:3.22 /bin/busybox test -x /bin/cp").status ==
            0)
            return;
        TempDir context;
        // COPY rootfs / puts this directory at /bin inside the image.
        const std::filesystem::path bin = std::filesystem::path(context.path()) / "rootfs/bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file("/bin/busybox", bin / "busybox");
        // busybox --list prints one applet per line; each becomes a relative link to busybox, so
        // /bin/sh resolves to /bin/busybox. Empty lines are skipped, and so is the "busybox"
        // entry, which would clash with the copied binary.
        std::string applets = sh("/bin/busybox --list").output;
        for (std::size_t at = 0; at < applets.size();) {
            const auto end = applets.find('\n', at);
            const std::string applet = applets.substr(at, end - at);
            if (!applet.empty() && applet != "busybox")
                std::filesystem::create_symlink("busybox", bin / applet);
            // A last line without a newline has end at npos: substr takes the rest of the text and
            // the loop stops.
            if (end == std::string::npos) break;
            at = end + 1;
        }
        FILE* f = std::fopen((context.path() + "/Dockerfile").c_str(), "w");
        std::fputs(
            "FROM scratch\nLABEL boxwarden.test=alpine-stand-in\nCOPY rootfs /\n"
            "CMD [\"/bin/sh\"]\n",
            f);
        std::fclose(f);
        // The build overwrites any local alpine:3.22 tag and is not registered for removal, so the
        // image remains for later runs.
        Shell built = sh("docker build -q -t alpine:3.22 " + shellQuote(context.path()));
        if (built.status != 0)
            throw std::runtime_error("docker build alpine:3.22: " + built.output);
    });
}

// Keeps the name pointer itself, not a copy, so the string must outlive this object.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copies the old value before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // nullopt unsets the variable; an empty string sets it to empty.
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    // A variable that was unset before becomes unset again rather than empty.
    if (old_) {
        ::setenv(name_, old_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

}  // namespace boxwarden::engine::testing
