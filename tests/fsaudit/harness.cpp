/*
 * Drives one fsagent run for the tests. Box::run writes the agent script and a driver shell script
 * into the box, runs the driver under unshare in a private mount namespace with a timeout, then
 * reads back what the driver left: agent output, errors, the copied event file and the count of
 * audited mounts still present. decodeAll and seen turn event text into comparable records, and
 * PrintTo lets gtest print them.
 */
#include "fsaudit/harness.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace boxwarden::fsaudit::testing {

// dir_ is initialised from tmp_, which works because tmp_ is declared first in the header.
Box::Box() : dir_(tmp_.path()) {
    ::chmod(dir_.c_str(), 0755);  // the agent (uid 1000) runs its script from here
}

Box::~Box() = default;

// The mode is set after the content is written, so a script such as agent.sh gets 0755 and can be
// executed.
void Box::write(const std::string& name, const std::string& content, int mode) const {
    boxwarden::testing::spit(path(name), content);
    ::chmod(path(name).c_str(), static_cast<mode_t>(mode));
}

void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.op << " " << s.path << " [" << s.detail << "] " << s.result;
}

std::vector<audit::FsEvent> decodeAll(const std::string& text, std::vector<std::string>* others) {
    std::vector<audit::FsEvent> events;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto e = audit::decodeFs(line);
        // Undecodable lines and non-"fs" events go to others when it is given, else they are
        // dropped; events_test relies on this for its "previous-line".
        if (!e || e->Type != "fs") {
            if (others) others->push_back(line);
            continue;
        }
        events.push_back(*e);
    }
    return events;
}

std::vector<Seen> seen(const std::vector<audit::FsEvent>& events) {
    std::vector<Seen> out;
    for (const auto& e : events) out.push_back({e.Op, e.Path, e.Detail, e.Result});
    return out;
}

INSTANTIATE_TEST_SUITE_P(FileIo, AuditedMountIo, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two instances "kernel" and "server" after the parameter.
                             return std::string(info.param ? "kernel" : "server");
                         });

Outcome Box::run(const AgentRun& setup) {
    write("agent.sh", "#!/bin/sh\n" + setup.agent, 0755);

    std::string options = setup.options;
    // Options given by the test are used as they stand, so grants, kernelIo and rootAgent then add
    // nothing to them.
    if (options.empty()) {
        options = fmt::format("--sandbox {} --run {} --events /run/boxwarden/events.jsonl",
                              kSandbox, kRun);
        for (const Grant& g : setup.grants) {
            options +=
                fmt::format(" --grant /run/boxwarden/{}:{}:{}:{}", g.name, g.mount, g.mode, g.log);
        }
        if (!setup.kernelIo) options += " --kernel-io=false";
        if (setup.rootAgent) options += " --uid 0 --gid 0";
    }
    std::string script = "set -u\n";
    // /run and /mnt are private to the namespace, so nothing lands on the host.
    script += "mount -t tmpfs tmpfs /run && mount -t tmpfs -o mode=0755 tmpfs /mnt || exit 90\n";
    if (setup.stagingArea) {
        script += fmt::format(
            "mkdir /run/boxwarden && mount -t tmpfs -o size={},mode=0755 tmpfs /run/boxwarden || "
            "exit 91\n",
            setup.runSize);
    }
    for (const Grant& g : setup.grants) {
        std::filesystem::create_directories(path(g.name));
        script += fmt::format(
            "mkdir /run/boxwarden/{0} && mount --bind {1} /run/boxwarden/{0} || exit 92\n", g.name,
            path(g.name));
        // The bind mount is remounted read-only, so the agent's writes there fail with "read-only
        // file system".
        if (g.mode == "ro")
            script +=
                fmt::format("mount -o remount,bind,ro /run/boxwarden/{} || exit 93\n", g.name);
    }
    script += setup.before + "\n";
    script += fmt::format("{} fsagent {} -- {} >{} 2>{}\n", BOXWARDEN_BIN, options,
                          setup.command.empty() ? path("agent.sh") : setup.command, path("out"),
                          path("err"));
    // The status is saved at once, so the cat and grep that follow cannot change it.
    script += "rc=$?\n";
    script += fmt::format("cat /run/boxwarden/events.jsonl >{} 2>/dev/null\n", path("events"));
    script += fmt::format("grep -c boxwarden-audit /proc/self/mountinfo >{}\n", path("mounts"));
    script += "exit $rc\n";
    write("driver.sh", script);

    const int raw =
        std::system(fmt::format("timeout -k 5 120 unshare --mount --propagation private sh {}",
                                path("driver.sh"))
                        .c_str());
    Outcome o;
    // A driver that did not end by exit, such as one killed by a signal, reports -1.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = slurp(path("out"));
    o.err = slurp(path("err"));
    o.events = slurp(path("events"));
    const std::string mounts = slurp(path("mounts"));
    // An empty count file means the driver never reached the grep, so it reports -1 rather than 0.
    o.mountsLeft = mounts.empty() ? -1 : std::atoi(mounts.c_str());
    return o;
}

}  // namespace boxwarden::fsaudit::testing
