// The rows of the network drive logins table.
#pragma once

#include <string>

namespace boxwarden::store {

// One stored network drive login, as listed (never with its password).
struct NetworkLogin {
    std::string Server{};
    std::string User{};

    bool operator==(const NetworkLogin&) const = default;
};

// The login of one server, as the engine reads it.
struct Login {
    std::string User{};
    std::string Password{};
};

}  // namespace boxwarden::store
