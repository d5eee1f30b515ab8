/*
 * Runs the `login` subcommands against a freshly opened store. `set` reads the password through
 * readValue (hidden at a terminal, read whole from a pipe), trims its line end and stores it with
 * the server and user. `unset` deletes the login by server. `list` prints server and user in
 * columns and never prints the password. The subcommand stays at args[0], so each handler counts
 * it among its arguments.
 */
#include "cli/login_cmd.h"

#include <fmt/format.h>

#include "base/output.h"
#include "base/text.h"
#include "cli/open_store.h"
#include "cli/read_value.h"

namespace boxwarden::cli {

namespace {

Result<void> setLogin(store::Store& store, Args args) {
    // The count includes "set" itself, so "set example.org alice" has three arguments.
    if (args.size() != 3) {
        return fail("login set: usage: boxwarden login set <server> <user>  (password on stdin)");
    }
    const auto& server = args[1];
    const auto& user = args[2];
    auto password =
        TRY(readValue(fmt::format("Password of {} on {} (input hidden): ", user, server)));
    // Only the line end goes: a password may well begin or end with a space.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
        // Piped input arrives whole, so "pw\r\n" becomes "pw"; line ends inside the value are
        // kept.
        password.pop_back();
    }
    TRY(store.PutNetworkLogin(server, user, password));
    writeStdout(fmt::format("login for {} stored (user {})\n", server, user));
    return {};
}

Result<void> unsetLogin(store::Store& store, Args args) {
    if (args.size() != 2) return fail("login unset: usage: boxwarden login unset <server>");
    return store.DeleteNetworkLogin(args[1]);
}

Result<void> listLogins(store::Store& store) {
    std::string out;
    for (const auto& login : TRY(store.NetworkLogins())) {
        out += fmt::format("{} {}\n", padRight(login.Server, 32), login.User);
    }
    writeStdout(out);
    return {};
}

}  // namespace

Result<void> cmdLogin(Args args) {
    if (args.empty()) {
        return fail(
            "login: usage: boxwarden login set <server> <user> | boxwarden login unset <server> | "
            "boxwarden login list");
    }
    // The store is opened only after the bare-command check, so a missing subcommand fails without
    // touching it.
    const auto store = TRY(openStore());
    const auto& subcommand = args[0];
    if (subcommand == "set") return setLogin(*store, args);
    if (subcommand == "unset") return unsetLogin(*store, args);
    // Extra arguments after `list` are ignored.
    if (subcommand == "list") return listLogins(*store);
    return fail("login: unknown subcommand {} (set|unset|list)", quote(subcommand));
}

}  // namespace boxwarden::cli
