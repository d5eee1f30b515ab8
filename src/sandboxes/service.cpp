/*
 * Guards each operation on a sandbox with a busy mark in busy_, under mu_. lock inserts the name
 * and returns an Unlock guard whose destructor erases it. A second Save, Start or Stop on the same
 * name therefore fails at once instead of waiting. Save checks the definition and every secret
 * value before the store is touched. Secret names must be declared in the definition, and their
 * values are trimmed and must not be empty.
 */
#include "sandboxes/service.h"

#include <algorithm>

#include "base/text.h"
#include "base/trim.h"

namespace boxwarden::sandboxes {

const Error ErrBusy = Error::sentinel(
    "another operation on this sandbox is still in progress; try again when it has finished");

namespace {

const std::vector<std::string>& declaredSecrets(const config::Sandbox& sb) {
    return sb.Spec.Agent.Env.Secrets;
}

bool declares(const config::Sandbox& sb, std::string_view secret) {
    const auto& declared = declaredSecrets(sb);
    return std::find(declared.begin(), declared.end(), secret) != declared.end();
}

}  // namespace

Service::Unlock::~Unlock() {
    // A guard that was moved from has a null service_, so only the last owner removes the mark.
    if (!service_) return;
    std::lock_guard guard(service_->mu_);
    service_->busy_.erase(name_);
}

Result<Service::Unlock> Service::lock(std::string_view name) {
    std::lock_guard guard(mu_);
    // A false .second means the name is already busy; there is no waiting.
    if (!busy_.emplace(name).second) return fail("sandbox {}: {}", quote(name), ErrBusy);
    return Unlock(this, std::string(name));
}

Result<void> Service::Save(const SaveRequest& request) {
    config::Sandbox sb = request.Sandbox;
    TRY(sb.Validate());
    TRY(sb.CheckHost());

    std::map<std::string, std::string> values;
    for (const auto& [secret, value] : request.SetSecrets) {
        if (!declares(sb, secret)) {
            return fail("secret {} is not declared in the sandbox definition", secret);
        }
        // For example " abc \n" is stored as "abc", and a value of only spaces is refused.
        const auto trimmed = trimSpace(value);
        if (trimmed.empty()) return fail("secret {}: empty value", secret);
        values.emplace(secret, trimmed);
    }

    // The YAML is rendered before locking, so the mark covers only the store write.
    const std::string text = TRY(sb.YAML());
    const std::string& name = sb.Metadata.Name;
    auto unlock = TRY(lock(name));
    auto saved = Store.SaveSandbox(store::SandboxWrite{
        .Name = name,
        .Spec = text,
        .Create = request.Create,
        .Declared = declaredSecrets(sb),
        .SetSecrets = std::move(values),
        .ClearSecrets = request.ClearSecrets,
    });
    // Only ErrExists is reworded to name the sandbox; other store failures pass through unchanged.
    if (!saved && is(saved.error(), store::ErrExists)) {
        return fail("sandbox {} already exists", quote(name));
    }
    return saved;
}

Result<config::Sandbox> Service::Load(std::string_view name, store::SandboxRow* row) {
    auto found = TRY(Store.GetSandbox(name));
    if (!found) return fail("sandbox {} not found", quote(name));
    // The row is copied before parsing, so the caller gets it even when the parse fails.
    if (row) *row = *found;
    auto sb = config::Parse(found->Spec);
    if (!sb) return fail("stored definition of {} is invalid: {}", quote(name), sb.error());
    return std::move(*sb);
}

Result<void> Service::Start(const Context& ctx, std::string_view name, bool detach) {
    if (!Engine) return fail("start sandbox {}: no container engine", quote(name));
    // Save takes the same mark, so the definition cannot be replaced between Load and Up.
    auto unlock = TRY(lock(name));
    const auto sb = TRY(Load(name));
    // When not detached, the mark stays for the whole attached run, until Up returns.
    return Engine->Up(ctx, sb, detach);
}

Result<void> Service::Stop(const Context& ctx, std::string_view name) {
    if (!Engine) return fail("stop sandbox {}: no container engine", quote(name));
    auto unlock = TRY(lock(name));
    return Engine->Down(ctx, std::string(name));
}

Result<std::vector<SecretState>> Service::Secrets(std::string_view name) {
    const auto sb = TRY(Load(name));
    const auto stored = TRY(Store.SecretNames(name));
    std::vector<SecretState> states;
    for (const auto& secret : declaredSecrets(sb)) {
        // A stored secret that is not declared is not listed.
        const bool set = std::find(stored.begin(), stored.end(), secret) != stored.end();
        states.push_back({.Name = secret, .Set = set});
    }
    return states;
}

Result<void> Service::SetSecret(std::string_view name, std::string_view secret,
                                std::string_view value) {
    const auto sb = TRY(Load(name));
    if (!declares(sb, secret)) {
        return fail("secret {} is not declared in spec.agent.env.secrets of {}", secret,
                    quote(name));
    }
    const auto trimmed = trimSpace(value);
    if (trimmed.empty()) return fail("secret {}: empty value", secret);
    // SetSecret takes no busy mark; it checks only that the secret is declared and that its value
    // is not empty.
    return Store.PutSecret(name, secret, trimmed);
}

}  // namespace boxwarden::sandboxes
