/*
 * Handles the `secret` command by opening the store, building a sandbox service on it, and sending
 * the subcommand in args[0] to one of three handlers, each of which takes the sandbox name from
 * args[1]. Setting reads the value through a hidden prompt and passes it to the service. Unsetting
 * loads the sandbox before deleting from the store. Listing prints each declared secret and
 * whether it holds a value.
 */
#include "cli/secret_cmd.h"

#include <fmt/format.h>

#include "base/output.h"
#include "base/text.h"
#include "cli/open_store.h"
#include "cli/read_value.h"
#include "sandboxes/service.h"

namespace boxwarden::cli {

namespace {

// Exactly three arguments are needed: the subcommand, the sandbox and the variable. The value is
// read only from readValue's prompt, never from the arguments, and only the variable's name is
// echoed back.
Result<void> setSecret(sandboxes::Service& service, Args args) {
    if (args.size() != 3) {
        return fail("secret set: usage: boxwarden secret set <sandbox> <VAR>  (value on stdin)");
    }
    const auto& sandbox = args[1];
    const auto& variable = args[2];
    const auto value = TRY(readValue(fmt::format("Value for {} (input hidden): ", variable)));
    TRY(service.SetSecret(sandbox, variable, value));
    writeStdout(fmt::format("secret {} set for sandbox {}\n", variable, sandbox));
    return {};
}

Result<void> unsetSecret(sandboxes::Service& service, Args args) {
    if (args.size() != 3) {
        return fail("secret unset: usage: boxwarden secret unset <sandbox> <VAR>");
    }
    // Loading first turns an unknown sandbox or a broken stored definition
    // into the service's message instead of a silent no-op.
    TRY(service.Load(args[1]));
    return service.Store.DeleteSecret(args[1], args[2]);
}

Result<void> listSecrets(sandboxes::Service& service, Args args) {
    // cmdSecret has already checked for at least two arguments, so args[1] is the sandbox; any
    // further arguments are not looked at.
    const auto states = TRY(service.Secrets(args[1]));
    std::string out;
    for (const auto& state : states) {
        // Names are padded to 32 columns so that the states line up.
        out += fmt::format("{} {}\n", padRight(state.Name, 32), state.Set ? "set" : "not set");
    }
    writeStdout(out);
    return {};
}

}  // namespace

Result<void> cmdSecret(Args args) {
    if (args.size() < 2) {
        return fail(
            "secret: usage: boxwarden secret set|unset <sandbox> <VAR> | boxwarden secret list "
            "<sandbox>");
    }
    // The store is declared before the service built from it, so it is destroyed after the
    // service.
    const auto store = TRY(openStore());
    auto service = sandboxes::New(*store, nullptr);
    const auto& subcommand = args[0];
    if (subcommand == "set") return setSecret(service, args);
    if (subcommand == "unset") return unsetSecret(service, args);
    if (subcommand == "list") return listSecrets(service, args);
    return fail("secret: unknown subcommand {} (set|unset|list)", quote(subcommand));
}

}  // namespace boxwarden::cli
