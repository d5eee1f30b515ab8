// The one option parser of every command. Options take one or two leading
// dashes, a value after "=" or as the next argument (booleans take none, or
// "=true"/"=false"), and parsing stops at the first positional argument or
// after a lone "--".
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace boxwarden::cli {

// The value of a repeatable option: each occurrence appends its value as it
// stands (never split on commas); its text form joins them with ",".
struct StringList {
    std::vector<std::string> values;
    std::string str() const;
};
using stringList = StringList;

class FlagSet {
  public:
    // The outcome of a parse that did not succeed: what the process should
    // exit with (2 for a bad option, 0 for -h / -help).
    struct Exit {
        int status;
    };

    explicit FlagSet(std::string name);
    ~FlagSet();
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    void stringVar(std::string* target, std::string name, std::string def, std::string usage);
    void boolVar(bool* target, std::string name, bool def, std::string usage);
    void intVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
    void listVar(StringList* target, std::string name, std::string usage);

    // Parses `args` and returns the positional arguments. On a bad option (or
    // -h) the message and the option list have been written to `err`.
    std::variant<std::vector<std::string>, Exit> parse(std::span<const std::string> args,
                                                       std::ostream& err);

    // parse() for a command, writing to standard error. Options that are not
    // accepted (or -h) come back as exitWith() the parser's status, for the
    // entry point to end the process with.
    Result<std::vector<std::string>> parseArgs(std::span<const std::string> args);

    // "Usage of <name>:" and every option in alphabetical order.
    void printUsage(std::ostream& out) const;

    const std::string& name() const { return name_; }

  private:
    struct Flag;
    Flag* find(const std::string& name);

    std::string name_;
    std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace boxwarden::cli
