// A stand-in for the Docker client where a test must inject a Docker failure:
// every operation fails with "unexpected call to <operation>" unless a test
// overrides it.
#pragma once

#include "engine/docker.h"

namespace boxwarden::engine::testing {

class FakeDocker : public dockerAPI {
  public:
    Result<void> Ping(const Context&) override { return unexpected("Ping"); }
    Result<std::vector<ImageSummary>> ImageList(const Context&, const std::string&) override {
        return unexpected("ImageList");
    }
    Result<std::unique_ptr<Stream>> ImagePull(const Context&, const std::string&) override {
        return unexpected("ImagePull");
    }
    Result<ImageInfo> ImageInspect(const Context&, const std::string&) override {
        return unexpected("ImageInspect");
    }
    Result<std::string> NetworkCreate(const Context&, const std::string&,
                                      const NetworkCreateOptions&) override {
        return unexpected("NetworkCreate");
    }
    Result<void> NetworkConnect(const Context&, const std::string&, const std::string&) override {
        return unexpected("NetworkConnect");
    }
    Result<void> NetworkRemove(const Context&, const std::string&) override {
        return unexpected("NetworkRemove");
    }
    Result<std::string> ContainerCreate(const Context&, const ContainerConfig&, const HostConfig&,
                                        const std::optional<NetworkingConfig>&,
                                        const std::string&) override {
        return unexpected("ContainerCreate");
    }
    Result<void> ContainerStart(const Context&, const std::string&) override {
        return unexpected("ContainerStart");
    }
    Result<ContainerJSON> ContainerInspect(const Context&, const std::string&) override {
        return unexpected("ContainerInspect");
    }
    Result<void> ContainerStop(const Context&, const std::string&, std::chrono::seconds) override {
        return unexpected("ContainerStop");
    }
    Result<void> ContainerRemove(const Context&, const std::string&, bool) override {
        return unexpected("ContainerRemove");
    }
    Result<WaitResponse> ContainerWait(const Context&, const std::string&,
                                       const std::string&) override {
        return unexpected("ContainerWait");
    }
    Result<std::unique_ptr<Stream>> ContainerLogs(const Context&, const std::string&,
                                                  const LogsOptions&) override {
        return unexpected("ContainerLogs");
    }
    Result<Volume> VolumeInspect(const Context&, const std::string&) override {
        return unexpected("VolumeInspect");
    }
    Result<Volume> VolumeCreate(const Context&, const VolumeCreateOptions&) override {
        return unexpected("VolumeCreate");
    }
    Result<std::vector<Volume>> VolumeList(const Context&,
                                           const std::vector<std::string>&) override {
        return unexpected("VolumeList");
    }
    Result<void> VolumeRemove(const Context&, const std::string&, bool) override {
        return unexpected("VolumeRemove");
    }
    void Close() override {}

  protected:
    static Unexpected unexpected(std::string_view operation) {
        return fail("unexpected call to {}", operation);
    }
};

}  // namespace boxwarden::engine::testing
