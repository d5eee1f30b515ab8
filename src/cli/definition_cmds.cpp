/*
 * Implements apply, plan and export over the store. apply and plan share loadForDiff, which
 * validates the file, renders its canonical YAML and reads the stored text under the same name.
 * Each then decides by comparing two strings: empty stored text means create, equal texts mean
 * nothing to do, and otherwise a line diff is printed. apply saves through the sandboxes service
 * and then notes a running sandbox. plan only reports, and it also runs the definition's host
 * check. export prints the stored text.
 */
#include "cli/definition_cmds.h"

#include <fmt/format.h>

#include "base/output.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/line_diff.h"
#include "cli/open_store.h"
#include "engine/engine.h"
#include "sandboxes/service.h"

namespace boxwarden::cli {

namespace {

// The "-f" option that apply and plan share; empty when not given.
Result<std::string> definitionPath(const std::string& command, Args args) {
    FlagSet flags(command);
    std::string path;
    flags.stringVar(&path, "f", "", "sandbox definition YAML");
    // A bad option or -h comes back here as an exit-status error, before the path is looked at.
    TRY(flags.parseArgs(args));
    return path;
}

// Each line of `text`, trailing line feeds removed, as an addition, with
// control characters shown escaped as printDiff shows them.
std::string asAdditions(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string out;
    for (;;) {
        const auto end = text.find('\n');
        out.append("  + ").append(escapeControls(text.substr(0, end))).push_back('\n');
        // With npos, substr(0, end) has already taken the rest, so the last line is appended
        // before the loop returns.
        if (end == std::string_view::npos) return out;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

Result<diffInput> loadForDiff(const std::string& path) {
    diffInput in;
    in.sb = TRY(config::Load(path));
    in.name = in.sb.Metadata.Name;
    in.canonical = TRY(in.sb.YAML());
    const auto store = TRY(openStore());
    // A missing row leaves stored empty, which apply and plan read as not yet created.
    if (auto row = TRY(store->GetSandbox(in.name))) in.stored = std::move(row->Spec);
    return in;
}

void warnIfRunning(const Context& ctx, std::string_view name) {
    auto engine = engine::New();
    if (!engine) return;
    // Any failure to get a status stays silent; only the exact status "running" prints the note.
    const auto status = (*engine)->Status(ctx, std::string(name));
    (*engine)->Close();
    if (status && *status == "running") {
        writeStderr(fmt::format(
            "note: sandbox {} is running; stop and start it to apply the new definition\n",
            quote(name)));
    }
}

Result<void> cmdApply(const Context& ctx, Args args) {
    const auto path = TRY(definitionPath("apply", args));
    if (path.empty()) return fail("apply: -f <sandbox.yaml> is required");
    const auto in = TRY(loadForDiff(path));
    // Nothing is saved when the texts match, so an unchanged apply does not write to the store.
    if (in.stored == in.canonical) {
        writeStdout(fmt::format("sandbox {} unchanged\n", quote(in.name)));
        return {};
    }
    const auto store = TRY(openStore());
    auto service = sandboxes::New(*store, nullptr);
    TRY(service.Save({.Sandbox = in.sb}));
    // stored was read before Save, so it still tells an update apart from a creation.
    if (!in.stored.empty()) {
        writeStdout(fmt::format("sandbox {} updated:\n", quote(in.name)));
        printDiff(in.stored, in.canonical);
    } else {
        writeStdout(fmt::format("sandbox {} created\n", quote(in.name)));
    }
    warnIfRunning(ctx, in.name);
    return {};
}

Result<void> cmdPlan(const Context& ctx, Args args) {
    const auto path = TRY(definitionPath("plan", args));
    if (path.empty()) return fail("plan: -f <sandbox.yaml> is required");
    const auto in = TRY(loadForDiff(path));
    if (auto checked = in.sb.CheckHost(); !checked) {
        writeStderr(fmt::format("note: apply would refuse this definition: {}\n", checked.error()));
    }
    if (in.stored.empty()) {
        writeStdout(fmt::format("sandbox {} would be CREATED:\n", quote(in.name)) +
                    asAdditions(in.canonical));
    } else if (in.stored == in.canonical) {
        writeStdout(fmt::format("sandbox {}: no changes\n", quote(in.name)));
    } else {
        writeStdout(fmt::format("sandbox {} would be UPDATED:\n", quote(in.name)));
        printDiff(in.stored, in.canonical);
        warnIfRunning(ctx, in.name);
    }
    return {};
}

Result<void> cmdExport(Args args) {
    FlagSet flags("export");
    const auto names = TRY(flags.parseArgs(args));
    if (names.size() != 1) return fail("export: pass a sandbox name");
    const auto store = TRY(openStore());
    const auto row = TRY(store->GetSandbox(names[0]));
    if (!row) return fail("sandbox {} not found in the store", quote(names[0]));
    // The stored spec is printed exactly as the store holds it, with no re-rendering.
    writeStdout(row->Spec);
    return {};
}

}  // namespace boxwarden::cli
