// What a user learns the program from: the manual page, the completion
// scripts and the example definitions, checked against the program itself.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "packaging/harness.h"
#include "support/temp_dir.h"

namespace boxwarden::testing {
namespace {

const std::string kPage = sourcePath("docs/boxwarden.1");

// The text of one ".SS" section of the page, up to the next heading.
std::string section(const std::string& page, const std::string& name) {
    const auto start = page.find("\n.SS " + name + "\n");
    if (start == std::string::npos) return "";
    auto end = page.find("\n.S", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(ManualPage, RendersWithoutWarnings) {
    // Given on standard input: as root, man may format as its own user, who
    // need not be able to read the source tree.
    const auto r = runProcess({"/usr/bin/man", "--warnings", "-l", "-"}, slurp(kPage),
                              {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("boxwarden - run a coding agent in an audited Docker sandbox"),
              std::string::npos)
        << r.out.substr(0, 400);
}

// Every command of the usage text has its section, and every option that
// the command's own option list shows is described there.
TEST(ManualPage, DescribesEveryCommandAndOption) {
    const auto page = slurp(kPage);
    const auto usage = runProcess({BOXWARDEN_BIN, "help"});
    std::set<std::string> commands;
    const std::regex commandLine(R"(^  boxwarden ([a-z_]+))", std::regex::multiline);
    for (std::sregex_iterator it(usage.err.begin(), usage.err.end(), commandLine), end; it != end;
         ++it) {
        commands.insert((*it)[1]);
    }
    ASSERT_GE(commands.size(), 12u) << usage.err;

    const std::regex optionLine(R"(^  -([a-z]+))", std::regex::multiline);
    for (const auto& command : commands) {
        const auto text = section(page, command);
        EXPECT_FALSE(text.empty()) << "no section for " << command;
        const auto options = runProcess({BOXWARDEN_BIN, command, "-h"});
        if (options.status != 0) continue;  // takes no options (secret, login, version)
        for (std::sregex_iterator it(options.err.begin(), options.err.end(), optionLine), end;
             it != end; ++it) {
            EXPECT_NE(text.find("\\-" + (*it)[1].str()), std::string::npos)
                << command << " -" << (*it)[1] << " is not in its section";
        }
    }
}

// Every environment variable that the program reads is explained.
TEST(ManualPage, ListsEveryEnvironmentVariableTheProgramReads) {
    const auto page = slurp(kPage);
    const auto start = page.find(".SH ENVIRONMENT");
    const auto env = page.substr(start, page.find(".SH FILES") - start);
    const std::regex read(R"re((?:getenv|env)\("([A-Z_]+)"\)|"(DOCKER_[A-Z_]+)")re");
    std::set<std::string> names;
    for (const auto& file : fs::recursive_directory_iterator(sourcePath("src"))) {
        const auto text = slurp(file.path());
        for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) {
            names.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
        }
    }
    ASSERT_TRUE(names.contains("BOXWARDEN_LINUX_BIN"));
    for (const auto& name : names) {
        EXPECT_NE(env.find(name), std::string::npos) << name << " is not in ENVIRONMENT";
    }
}

class Completion : public ::testing::Test {
  protected:
    void SetUp() override {
        // The working directory holds only what -f may complete to.
        fs::create_directories(work / "project");
        fs::create_directories(work / "folder");
        for (const char* f : {"a.yaml", "b.yml", "notes.txt"}) spit(work / f, "");
        env = {"BOXWARDEN_DATA_DIR=" + (tmp / "data"), "HOME=" + (tmp / "home"),
               "XDG_CONFIG_HOME=" + (tmp / "home/.config"),
               "DOCKER_HOST=unix://" + (tmp / "none.sock")};
        spit(work / "demo.yaml",
             "apiVersion: boxwarden/v1\nkind: Sandbox\n"
             "metadata: {name: demo}\n"
             "spec:\n  image: debian:12\n"
             "  agent:\n    command: [bash]\n    workdir: /work\n"
             "    env: {secrets: [API_KEY, TOKEN]}\n"
             "  filesystem:\n    grants:\n      - hostPath: " +
                 (work / "project") +
                 "\n        mountPath: /work\n"
                 "  network: {default: deny}\n");
        for (const auto& [args, input] :
             std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{BOXWARDEN_BIN, "apply", "-f", work / "demo.yaml"}, ""},
                 {{BOXWARDEN_BIN, "login", "set", "fileserver", "alice"}, "secret\n"}}) {
            const auto r = runProcess(args, input, env);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }

    // The completions that bash offers for a command line whose last word
    // is the one being completed, sorted, separated by spaces.
    std::string complete(const std::vector<std::string>& words) {
        std::string script = "cd " + work.path() + " && source " +
                             sourcePath("completions/boxwarden.bash") + " && COMP_WORDS=(";
        for (const auto& w : words) script += "'" + w + "' ";
        script += ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                  " && { _boxwarden; printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | "
                  "paste -sd ' '; }";
        const auto r = runBash(script, env);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    // The completions that zsh offers when `line` and a tab are typed into an
    // interactive shell on a pseudo-terminal, sorted, separated by spaces.
    std::string zshComplete(const std::string& line) {
        const auto r = runProcess({"/usr/bin/timeout", "60", "/usr/bin/zsh", "-f",
                                   sourcePath("tests/packaging/complete.zsh"),
                                   sourcePath("completions"), work.path(), line},
                                  "", env);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    TempDir tmp, work;
    std::vector<std::string> env;
};

TEST_F(Completion, BashCompletesCommandsOptionsFilesAndNames) {
    const struct {
        std::vector<std::string> words;
        std::string offered;
    } cases[] = {
        {{"boxwarden", ""}, "apply export help login logs plan run secret stop version"},
        {{"boxwarden", "lo"}, "login logs"},
        {{"boxwarden", "logs", "-"}, "--path --type --verdict -f -n"},
        {{"boxwarden", "logs", "--t"}, "--type"},
        {{"boxwarden", "logs", "--type", ""}, "fs net"},
        {{"boxwarden", "logs", "--type", "=", "n"}, "net"},
        {{"boxwarden", "logs", "-n", "5", "--verdict", "d"}, "deny"},
        {{"boxwarden", "logs", ""}, "demo"},
        {{"boxwarden", "logs", "demo", "-"}, ""},  // options end at the name
        {{"boxwarden", "run", "-"}, "-d -f"},
        {{"boxwarden", "run", "-d", "-f", ""}, "a.yaml b.yml demo.yaml folder project"},
        {{"boxwarden", "plan", "--f", "a"}, "a.yaml"},
        {{"boxwarden", "stop", ""}, "demo"},
        {{"boxwarden", "export", "d"}, "demo"},
        {{"boxwarden", "secret", ""}, "list set unset"},
        {{"boxwarden", "secret", "set", ""}, "demo"},
        {{"boxwarden", "secret", "set", "demo", ""}, "API_KEY TOKEN"},
        {{"boxwarden", "secret", "unset", "demo", "T"}, "TOKEN"},
        {{"boxwarden", "login", "unset", ""}, "fileserver"},
        {{"boxwarden", "login", "set", ""}, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.words) line += "[" + w + "]";
        EXPECT_EQ(complete(c.words), c.offered) << line;
    }
}

TEST_F(Completion, BashFindsNoNamesWithoutAStore) {
    env[0] = "BOXWARDEN_DATA_DIR=" + (tmp / "empty");
    EXPECT_EQ(complete({"boxwarden", "export", ""}), "");
    EXPECT_EQ(complete({"boxwarden", "secret", "set", "demo", ""}), "");
}

TEST_F(Completion, ZshCompletesCommandsOptionsFilesAndNames) {
    const struct {
        std::string line;
        std::string offered;
    } cases[] = {
        {"boxwarden ", "apply export help login logs plan run secret stop version"},
        {"boxwarden lo", "login logs"},
        {"boxwarden logs -", "--path --type --verdict -f -n"},
        {"boxwarden logs --type=", "fs net"},
        {"boxwarden logs -n 5 --verdict d", "deny"},
        {"boxwarden logs ", "demo"},
        {"boxwarden run -d -f ", "a.yaml b.yml demo.yaml folder project"},
        {"boxwarden plan -f a", "a.yaml"},
        {"boxwarden stop ", "demo"},
        {"boxwarden secret ", "list set unset"},
        {"boxwarden secret set demo ", "API_KEY TOKEN"},
        {"boxwarden login unset ", "fileserver"},
    };
    for (const auto& c : cases) EXPECT_EQ(zshComplete(c.line), c.offered) << "[" << c.line << "]";
}

// zsh reads the file and, through compinit, binds it to the command.
TEST(ZshCompletion, LoadsAndIsBoundToTheCommand) {
    TempDir tmp;
    const auto r =
        runProcess({"/usr/bin/zsh", "-f", "-c",
                    "zsh -n \"$0/_boxwarden\" && fpath=(\"$0\" $fpath) && autoload -U compinit && "
                    "compinit -u -d \"$1/zcompdump\" && print -r -- $_comps[boxwarden]",
                    sourcePath("completions"), tmp.path()},
                   "", {"HOME=" + tmp.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "_boxwarden\n");
}

// The examples are valid definitions: plan accepts each one (their host
// folders are the reader's to fill in, which plan only notes).
TEST(Examples, EveryExampleIsAValidDefinition) {
    TempDir tmp;
    int seen = 0;
    for (const auto& example : fs::directory_iterator(sourcePath("examples"))) {
        const auto r = runProcess({BOXWARDEN_BIN, "plan", "-f", example.path()}, "",
                                  {"BOXWARDEN_DATA_DIR=" + (tmp / "data"), "HOME=" + tmp.path(),
                                   "XDG_CONFIG_HOME=" + tmp.path()});
        EXPECT_EQ(r.status, 0) << example.path() << "\n" << r.err;
        ++seen;
    }
    EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace boxwarden::testing
