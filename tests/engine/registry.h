// A registry on loopback that serves one tiny image over plain HTTP, so that
// pulls can run with no registry reachable: the daemon takes 127.0.0.1 for an
// insecure registry and falls back to HTTP. The image is one layer holding
// one file, with a label in its configuration.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "loopback.h"

namespace boxwarden::engine::testing {

class Registry final : public LoopbackServer {
  public:
    // `failLayer`: the layer comes with the wrong bytes, after the daemon has
    // begun reporting the pull's progress.
    explicit Registry(bool failLayer = false);
    ~Registry() override { stop(); }

    // "127.0.0.1:PORT/" + repository + ":" + tag for the image it serves.
    std::string reference(const std::string& repository, const std::string& tag) const;
    // Requests for the image's manifest so far.
    int manifestRequests() const { return manifests_; }

  private:
    void serve(int fd) override;
    std::string answer(const std::string& method, const std::string& path);

    bool failLayer_;
    std::map<std::string, std::string> blobs_;  // digest → content
    std::string manifest_;
    std::atomic<int> manifests_{0};
};

}  // namespace boxwarden::engine::testing
