// Creating the sandbox's two containers from their specifications: the
// secret environment, the proxy (created, connected, started and awaited)
// and the agent (created only).
#include "base/text.h"
#include "engine/engine.h"

namespace boxwarden::engine {

Result<std::vector<std::string>> Engine::secretEnv(const config::Sandbox& sb) {
    const std::string& name = sb.Metadata.Name;
    std::vector<std::string> env;
    for (const std::string& secret : sb.Spec.Agent.Env.Secrets) {
        if (!Secrets) return fail("secret {}: no secret store available", secret);
        auto value = Secrets(name, secret);
        if (!value) return fail("secret {}: {}", secret, value.error());
        if (!*value) {
            return fail(
                "the API key {} of sandbox {} is not set: enter it in the application (Edit, page "
                "Agent) or run `boxwarden secret set {} {}`",
                secret, quote(name), name, secret);
        }
        env.push_back(secret + "=" + **value);
    }
    return env;
}

}  // namespace boxwarden::engine
