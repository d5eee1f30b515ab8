// The option parser shared by every command.
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using boxwarden::cli::FlagSet;
using boxwarden::cli::StringList;

// These are the targets the flag set writes into. Registering a flag stores its default here, so n
// reads 50 after an empty parse.
struct Options {
    std::string file;
    bool detach = false;
    std::int64_t n = 0;
    StringList allow;
    std::string listen;
};

// A flag set like the commands': a string, a boolean, an integer with a
// default, a repeatable list and a string with a default.
std::unique_ptr<FlagSet> makeSet(Options& o) {
    auto fs = std::make_unique<FlagSet>("demo");
    fs->stringVar(&o.file, "f", "", "sandbox definition YAML");
    fs->boolVar(&o.detach, "d", false, "start detached; do not attach to the agent process");
    fs->intVar(&o.n, "n", 50, "number of most recent records to show first (0 = all)");
    fs->listVar(&o.allow, "allow", "allowed destination host:port (repeatable)");
    fs->stringVar(&o.listen, "listen", ":3128", "listen address");
    return fs;
}

// Flags are listed sorted by name. A non-boolean flag shows its type on its own line and its help
// on the next, tab-indented. Here only listen and n print a default, while f ("") and d (false) do
// not.
const char* const kOptionList =
    "Usage of demo:\n"
    "  -allow value\n"
    "    \tallowed destination host:port (repeatable)\n"
    "  -d\tstart detached; do not attach to the agent process\n"
    "  -f string\n"
    "    \tsandbox definition YAML\n"
    "  -listen string\n"
    "    \tlisten address (default \":3128\")\n"
    "  -n int\n"
    "    \tnumber of most recent records to show first (0 = all) (default 50)\n";

TEST(Flags, Accepted) {
    struct Case {
        std::vector<std::string> args;
        std::string file;
        bool detach;
        std::int64_t n;
        std::string allow;
        std::vector<std::string> rest;
    };
    // Both one and two dashes are accepted, and a value after "=" may itself contain "=". A string
    // flag takes the next argument even if it starts with a dash. A boolean only takes "=value".
    // Integers accept 0x and single underscores, and a repeated string keeps the last value. "--",
    // a non-flag word or a lone "-" stops parsing, and everything after it is returned.
    const Case cases[] = {
        {{}, "", false, 50, "", {}},
        {{"-f", "x.yaml"}, "x.yaml", false, 50, "", {}},
        {{"--f", "x"}, "x", false, 50, "", {}},
        {{"-f=x"}, "x", false, 50, "", {}},
        {{"--f=a=b"}, "a=b", false, 50, "", {}},
        {{"-f="}, "", false, 50, "", {}},
        {{"-f", "-d"}, "-d", false, 50, "", {}},  // a value may start with a dash
        {{"-d"}, "", true, 50, "", {}},
        {{"-d=false"}, "", false, 50, "", {}},
        {{"-d=true", "-d=0"}, "", false, 50, "", {}},
        {{"-d", "false"}, "", true, 50, "", {"false"}},  // a boolean takes no separate value
        {{"-n", "0"}, "", false, 0, "", {}},
        {{"-n=-3"}, "", false, -3, "", {}},
        {{"-n", "0x10"}, "", false, 16, "", {}},
        {{"-n", "1_000"}, "", false, 1000, "", {}},
        {{"--allow", "a:1", "--allow=b:2,c:3"}, "", false, 50, "a:1,b:2,c:3", {}},
        {{"-d", "--", "-f", "x"}, "", true, 50, "", {"-f", "x"}},
        {{"name", "-d"}, "", false, 50, "", {"name", "-d"}},
        {{"-", "-d"}, "", false, 50, "", {"-", "-d"}},
        {{"-f", "a", "-f", "b"}, "b", false, 50, "", {}},
    };
    for (const auto& c : cases) {
        Options o;
        auto fs = makeSet(o);
        std::ostringstream err;
        // On success the variant holds the remaining arguments at index 0; otherwise it holds an
        // Exit.
        auto outcome = fs->parse(c.args, err);
        const std::string label = ::testing::PrintToString(c.args);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(outcome))
            << label << err.str();
        EXPECT_EQ(std::get<0>(outcome), c.rest) << label;
        EXPECT_EQ(o.file, c.file) << label;
        EXPECT_EQ(o.detach, c.detach) << label;
        EXPECT_EQ(o.n, c.n) << label;
        EXPECT_EQ(o.allow.str(), c.allow) << label;
        EXPECT_EQ(err.str(), "") << label;
    }
    Options o;
    auto fs = makeSet(o);
    std::ostringstream err;
    std::vector<std::string> split{"--allow", "a:1,b:2"};
    fs->parse(split, err);
    // A comma inside one value never splits it. str() only joins the stored values with commas for
    // display.
    EXPECT_EQ(o.allow.values, (std::vector<std::string>{"a:1,b:2"}));  // never split on commas
}

TEST(Flags, Rejected) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // empty: the option list alone
    };
    // Every error exits with status 2 and prints its message followed by the option list. Help
    // exits with 0 and prints the list alone. In "-d -help -x" parsing stops at -help, before the
    // unknown -x is seen.
    const Case cases[] = {
        {{"-x"}, 2, "flag provided but not defined: -x"},
        {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
        {{"-f"}, 2, "flag needs an argument: -f"},
        {{"-d", "-n"}, 2, "flag needs an argument: -n"},
        {{"-n", "ten"}, 2, "invalid value \"ten\" for flag -n: parse error"},
        {{"-n", "99999999999999999999"},
         2,
         "invalid value \"99999999999999999999\" for flag -n: value out of range"},
        {{"-n", "1__0"}, 2, "invalid value \"1__0\" for flag -n: parse error"},
        {{"-d=maybe"}, 2, "invalid value \"maybe\" for flag -d: parse error"},
        {{"---f"}, 2, "bad flag syntax: ---f"},
        {{"-=x"}, 2, "bad flag syntax: -=x"},
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-d", "-help", "-x"}, 0, ""},
    };
    for (const auto& c : cases) {
        Options o;
        auto fs = makeSet(o);
        std::ostringstream err;
        auto outcome = fs->parse(c.args, err);
        const std::string label = ::testing::PrintToString(c.args);
        ASSERT_TRUE(std::holds_alternative<FlagSet::Exit>(outcome)) << label;
        EXPECT_EQ(std::get<FlagSet::Exit>(outcome).status, c.status) << label;
        const std::string expected =
            c.message.empty() ? kOptionList : c.message + "\n" + kOptionList;
        EXPECT_EQ(err.str(), expected) << label;
    }
}

}  // namespace
