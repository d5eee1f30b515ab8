// The note of apply and plan about a running sandbox, with a real Docker
// daemon and a real container under the sandbox's agent container name.
#include <fmt/format.h>

#include "cli_defs/harness.h"

namespace boxwarden::testing {
namespace {

// Runs the command through the shell and returns system()'s raw status, which is 0 only when the
// command succeeded.
int sh(const std::string& command) {
    return std::system(command.c_str());
}

class RunningNote : public Sandboxed {
  protected:
    // Replaces the harness's socket where no daemon listens with the caller's DOCKER_HOST, or the
    // default socket, because this test needs a real daemon.
    void SetUp() override {
        Sandboxed::SetUp();
        const char* host = std::getenv("DOCKER_HOST");
        dockerHost = host && *host ? host : "unix:///var/run/docker.sock";
        // The process id in the sandbox name and the image tag keeps concurrent runs from sharing
        // a container or an image.
        name = fmt::format("note-{}", ::getpid());
        image = "boxwarden-test-note:" + std::to_string(::getpid());
        // The smallest image that can sleep: the host's static busybox alone.
        const auto rootfs = root / "rootfs";
        fs::create_directories(rootfs / "bin");
        // The image holds nothing but this binary, so the host's busybox must be statically linked
        // for the container to start.
        fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
        ASSERT_EQ(sh(fmt::format("tar -C {} -c . | docker import - {} >/dev/null", rootfs.string(),
                                 image)),
                  0);
    }

    void TearDown() override {
        // boxwarden-<name> is the container the program checks for the sandbox; both removals
        // ignore errors so cleanup also works after an early failure.
        sh(fmt::format("docker rm -f boxwarden-{} >/dev/null 2>&1", name));
        sh(fmt::format("docker rmi -f --no-prune {} >/dev/null 2>&1", image));
        Sandboxed::TearDown();
    }

    // The file is named after the workdir, "/two" giving two.yaml, and the workdir is the only
    // field that differs, so switching workdirs is a change and reusing one is none.
    std::string definition(const std::string& workdir) {
        return writeDefinition(
            workdir.substr(1) + ".yaml",
            fmt::format("apiVersion: boxwarden/v1\nkind: Sandbox\nmetadata: {{name: {}}}\n"
                        "spec:\n  image: {}\n  agent: {{command: [sh], workdir: {}}}\n"
                        "  network: {{default: deny}}\n",
                        name, image, workdir));
    }

    std::string name, image;
};

TEST_F(RunningNote, ShownOnlyForAChangeToARunningSandbox) {
    const auto note = fmt::format(
        "note: sandbox \"{}\" is running; stop and start it to apply the new definition\n", name);
    auto ran = run({"apply", "-f", definition("/one")});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // No container exists yet, so the sandbox counts as stopped and no note is printed.
    EXPECT_EQ(ran.err, "") << "no container yet: stopped";

    ASSERT_EQ(
        sh(fmt::format("docker run -d --name boxwarden-{} {} /bin/busybox sleep 600 >/dev/null",
                       name, image)),
        0);
    struct Step {
        const char* what;
        std::vector<std::string> args;
        std::string outStart, err;
    };
    // Run in order: planning "/one" against the stored "/one" finds no change, and applying "/two"
    // a second time leaves it unchanged.
    const Step steps[] = {
        {"plan of a change",
         {"plan", "-f", definition("/two")},
         "sandbox \"" + name + "\" would be UPDATED:\n",
         note},
        {"plan without change",
         {"plan", "-f", definition("/one")},
         "sandbox \"" + name + "\": no changes\n",
         ""},
        {"apply of a change",
         {"apply", "-f", definition("/two")},
         "sandbox \"" + name + "\" updated:\n",
         note},
        {"apply without change",
         {"apply", "-f", definition("/two")},
         "sandbox \"" + name + "\" unchanged\n",
         ""},
    };
    for (const auto& step : steps) {
        ran = run(step.args);
        EXPECT_EQ(ran.status, 0) << step.what << ": " << ran.err;
        EXPECT_TRUE(ran.out.starts_with(step.outStart)) << step.what << ": " << ran.out;
        EXPECT_EQ(ran.err, step.err) << step.what;
    }

    // An exited agent container is no running sandbox.
    ASSERT_EQ(sh(fmt::format("docker stop -t 0 boxwarden-{} >/dev/null", name)), 0);
    // The container still exists but has exited, so even this change prints no note.
    ran = run({"apply", "-f", definition("/three")});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
}

}  // namespace
}  // namespace boxwarden::testing
