// A network drive's share as a host path names it (a UNC path such as
// \\server\share\folder): the record that the engine turns into a Docker
// volume of the "cifs" type.
#pragma once

#include <string>
#include <string_view>

namespace boxwarden::netshare {

struct Share {
    std::string Server;  // as written in the path
    std::string Name;    // the share's name
    std::string Path;    // the folders below the share joined with "/"; empty for its top

    // \\SERVER\NAME, without the folders below the share.
    std::string UNC() const { return "\\\\" + Server + "\\" + Name; }

    // //ADDR/NAME[/PATH]: the share with the server's address in place of its name.
    std::string Device(std::string_view addr) const {
        std::string device = "//" + std::string(addr) + "/" + Name;
        if (!Path.empty()) device += "/" + Path;
        return device;
    }

    bool operator==(const Share&) const = default;
};

}  // namespace boxwarden::netshare
