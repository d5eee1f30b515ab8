// Runs the real program against a private data directory, home and key
// folder, so that every test gets its own store file and secret key.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace boxwarden::testing {

namespace fs = std::filesystem;

struct Ran {
    int status = -1;  // exit status, or -1 when the process did not exit
    std::string out;
    std::string err;
};

// The argument and environment arrays of one execve of the program.
struct Invocation {
    Invocation(const std::vector<std::string>& args, std::vector<std::string> environment)
        : env(std::move(environment)) {
        argv.push_back(BOXWARDEN_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        for (auto& a : argv) cargv.push_back(a.data());
        for (auto& e : env) cenv.push_back(e.data());
        cargv.push_back(nullptr);
        cenv.push_back(nullptr);
    }
    Invocation(const Invocation&) = delete;

    std::vector<std::string> argv, env;
    std::vector<char*> cargv, cenv;
};

class Sandboxed : public ::testing::Test {
  protected:
    void SetUp() override {
        root = tmp.path();
        dataDir = root / "data";
        home = root / "home";
        project = root / "project";
        fs::create_directories(home / ".config");
        fs::create_directories(project);
        dockerHost = "unix://" + (root / "no-docker.sock").string();
    }

    // The environment of every run: nothing of the caller's, so no real
    // store, key or Docker engine is ever touched by accident.
    std::vector<std::string> environment() const {
        return {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "BOXWARDEN_DATA_DIR=" + dataDir.string(),
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "DOCKER_HOST=" + dockerHost,
        };
    }

    // Runs bin/boxwarden with `args`, `input` as standard input (a file, so
    // not a terminal), and collects both output streams.
    Ran run(const std::vector<std::string>& args, const std::string& input = "") {
        const auto in = root / "stdin", out = root / "stdout", err = root / "stderr";
        spit(in, input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        Invocation call(args, environment());
        pid_t pid = -1;
        Ran ran;
        const int spawned = posix_spawn(&pid, BOXWARDEN_BIN, &actions, nullptr, call.cargv.data(),
                                        call.cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << BOXWARDEN_BIN;
            return ran;
        }
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        if (WIFEXITED(wstatus)) ran.status = WEXITSTATUS(wstatus);
        ran.out = slurp(out);
        ran.err = slurp(err);
        return ran;
    }

    // The same store file in this process, with the same secret key, to look
    // at what the commands left behind.
    std::unique_ptr<store::Store> openStore() {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        auto opened = store::Store::OpenAt(dataDir.string());
        EXPECT_TRUE(opened) << opened.error().message();
        return opened ? std::move(*opened) : nullptr;
    }

    // Writes a definition file and returns its path.
    std::string writeDefinition(const std::string& file, const std::string& text) {
        spit(root / file, text);
        return (root / file).string();
    }

    boxwarden::testing::TempDir tmp;
    fs::path root, dataDir, home, project;
    std::string dockerHost;  // a socket where no daemon listens, unless a test needs one
};

}  // namespace boxwarden::testing
