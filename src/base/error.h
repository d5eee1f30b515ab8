// Errors are values. An Error carries its message, the errors it wraps, an
// optional identity so that a sentinel such as ErrBusy stays recognisable
// through any number of wrappings (see is()), and the system's own code
// (an errno value, a SQLite result code) beside the text, so that callers
// decide by the code rather than by re-reading a handle or a message.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace boxwarden {

// Where a code beside an error's text comes from.
enum class CodeDomain {
    None,
    Errno,
    Sqlite,
    ExitStatus,  // the status the process ends with; the message was already shown
};

struct ErrorCode {
    CodeDomain domain = CodeDomain::None;
    int value = 0;
};

class Error {
  public:
    // A plain error with no identity and no cause.
    explicit Error(std::string message, ErrorCode code = {}) : state_(std::make_shared<State>()) {
        state_->message = std::move(message);
        state_->code = code;
    }

    // A sentinel: a named error that callers compare against with is().
    // Copies share the identity; wrapping keeps it reachable as a cause.
    static Error sentinel(std::string message) {
        Error e(std::move(message));
        e.state_->identity = e.state_.get();
        return e;
    }

    // A new error with its own message that keeps `causes` recognisable.
    static Error wrap(std::string message, std::vector<Error> causes) {
        Error e(std::move(message));
        e.state_->causes = std::move(causes);
        return e;
    }

    const std::string& message() const { return state_->message; }
    const std::vector<Error>& causes() const { return state_->causes; }

    // The code of the first error in `domain` found in this error or the
    // errors it wraps, depth first.
    std::optional<int> code(CodeDomain domain) const;

    // True when this error or any error it wraps is `target` (by identity for
    // sentinels; by being the very same error value otherwise).
    bool is(const Error& target) const;

  private:
    struct State {
        std::string message;
        std::vector<Error> causes;
        const void* identity = nullptr;
        ErrorCode code;
    };
    const void* identity() const { return state_->identity ? state_->identity : state_.get(); }

    std::shared_ptr<State> state_;
};

inline bool is(const Error& err, const Error& target) {
    return err.is(target);
}

// One error from several independent failures: the messages on separate
// lines, each cause still recognisable. Returns nothing when `errors` is empty.
std::optional<Error> join(std::vector<Error> errors);

// The result of anything that can fail. Must be looked at: dropping one is a
// compile error (see CMakeLists.txt), so no failure goes unnoticed.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result(Base other) : Base(std::move(other)) {}
};

using Unexpected = std::unexpected<Error>;

namespace detail {
template <class T>
void collectCause(std::vector<Error>& causes, const T& arg) {
    if constexpr (std::is_same_v<std::decay_t<T>, Error>) causes.push_back(arg);
}
}  // namespace detail

// fmt-style formatting where an Error argument prints its message and is kept
// as a cause: errorf("start proxy: {}", err) is the "%w" of the messages.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    std::vector<Error> causes;
    (detail::collectCause(causes, args), ...);
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    return causes.empty() ? Error(std::move(message))
                          : Error::wrap(std::move(message), std::move(causes));
}

// Shorthand for `return std::unexpected(errorf(...))`.
template <class... Args>
Unexpected fail(fmt::format_string<Args...> format, Args&&... args) {
    return Unexpected(errorf(format, std::forward<Args>(args)...));
}

inline Unexpected fail(Error err) {
    return Unexpected(std::move(err));
}

// `message` begun in lower case, as every message of ours is, unless it
// begins with an acronym ("RFS specific error", "TLS handshake failed").
std::string lowerInitial(std::string message);

// The message of errno `code` as the C library gives it, in lower case.
std::string errnoMessage(int code);

// "<what>: <errno message>" as an Error that keeps `code`.
Error sysError(std::string_view what, int code);

// The errno value an error carries (itself or a wrapped cause), if any.
inline std::optional<int> errnoOf(const Error& err) {
    return err.code(CodeDomain::Errno);
}

}  // namespace boxwarden

template <>
struct fmt::formatter<boxwarden::Error> : fmt::formatter<std::string_view> {
    auto format(const boxwarden::Error& err, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(err.message(), ctx);
    }
};

// Propagates the error of a Result-returning expression, else yields its value:
//     auto store = TRY(Store::Open(dir));
#define TRY(...)                                                                          \
    ({                                                                                    \
        auto&& try_result_ = (__VA_ARGS__);                                               \
        if (!try_result_) return ::boxwarden::Unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                                   \
    })
