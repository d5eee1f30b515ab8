/*
 * Walks an error's causes depth first for is() and code(), merges several errors into one, and
 * builds errno-based system errors that keep their code.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace boxwarden {

bool Error::is(const Error& target) const {
    // A plain error's identity is its own state pointer, so copies of one Error match but two
    // errors with equal text do not.
    if (identity() == target.identity()) return true;
    for (const Error& cause : state_->causes) {
        if (cause.is(target)) return true;
    }
    return false;
}

std::optional<int> Error::code(CodeDomain domain) const {
    // The error's own code is checked before any cause; otherwise the first match in cause order
    // wins.
    if (state_->code.domain == domain) return state_->code.value;
    for (const Error& cause : state_->causes) {
        if (auto found = cause.code(domain)) return found;
    }
    return std::nullopt;
}

std::optional<Error> join(std::vector<Error> errors) {
    if (errors.empty()) return std::nullopt;
    // A single error is returned unchanged rather than wrapped.
    if (errors.size() == 1) return errors.front();
    std::string message;
    for (const Error& e : errors) {
        if (!message.empty()) message += '\n';
        message += e.message();
    }
    return Error::wrap(std::move(message), std::move(errors));
}

std::string lowerInitial(std::string message) {
    // "No such file" becomes "no such file", "TLS failed" keeps its capital because the second
    // letter is upper case, and a one-letter message is always lowered.
    if (!message.empty() &&
        (message.size() < 2 || !std::isupper(static_cast<unsigned char>(message[1])))) {
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    }
    return message;
}

std::string errnoMessage(int code) {
    // The C library capitalises its messages; ours begin in lower case.
    const char* text = strerrordesc_np(code);
    // An unknown code gives "errno " followed by the number.
    return text == nullptr ? "errno " + std::to_string(code) : lowerInitial(text);
}

Error sysError(std::string_view what, int code) {
    return Error(fmt::format("{}: {}", what, errnoMessage(code)), {CodeDomain::Errno, code});
}

}  // namespace boxwarden
