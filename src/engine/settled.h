// Docker requests that make, change or remove a sandbox's objects are not
// abandoned halfway by an interrupt: the daemon finishes such a request even
// when its client has gone, possibly after the clean-up looked for the
// object, which would then outlive the sandbox. They are short, so an
// interrupt is honoured before them and when they are done.
#pragma once

#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace boxwarden::engine {

// `request` called with a context that an interrupt does not end, unless
// `ctx` has already ended, whose error it then returns without calling it.
template <class Request>
auto settled(const Context& ctx, Request&& request) -> decltype(request(ctx)) {
    if (auto err = ctx.err()) return Unexpected(std::move(*err));
    return std::forward<Request>(request)(withoutCancel(ctx));
}

}  // namespace boxwarden::engine
