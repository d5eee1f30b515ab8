// A stand-in for the Docker client where a test must inject a Docker failure:
// every operation fails with "unexpected call to <operation>" unless a test
// overrides it.
#pragma once

#include <memory>

#include "engine/docker.h"

namespace boxwarden::engine::testing {

// Base for test doubles of dockerAPI. Each operation returns an error naming itself, so a call a
// test did not expect fails visibly; for example, an unexpected start yields "unexpected call to
// ContainerStart". A subclass overrides only the operations it expects, as FixedDocker does with
// ContainerInspect.
class FakeDocker : public dockerAPI {
  public:
    // Arguments are ignored in every refusal; only the operation name reaches the error.
    Result<void> Ping(const Context&) override { return unexpected("Ping"); }
    Result<std::vector<ImageSummary>> ImageList(const Context&, const std::string&) override {
        return unexpected("ImageList");
    }
    // Stream-returning operations hand back the error and no stream.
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
    // All five arguments are ignored; no container is created and no id is returned.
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
    // The only operation that does not fail: it does nothing, so an engine holding a fake may
    // close it any number of times.
    void Close() override {}

  protected:
    // Protected so subclasses can refuse their own operations with the same message; fail builds
    // the error from the format string and the operation name.
    static Unexpected unexpected(std::string_view operation) {
        return fail("unexpected call to {}", operation);
    }
};

// Passes every operation to another client (the real one), for tests that
// change one operation to inject a fault into an otherwise real exchange.
class ForwardingDocker : public dockerAPI {
  public:
    // Takes sole ownership of inner; it must not be null, because every operation calls through
    // it.
    explicit ForwardingDocker(std::unique_ptr<dockerAPI> inner) : inner_(std::move(inner)) {}

    // Each override passes its arguments unchanged and returns the inner result as it is; a
    // subclass replaces one of them to inject a fault.
    Result<void> Ping(const Context& ctx) override { return inner_->Ping(ctx); }
    Result<std::vector<ImageSummary>> ImageList(const Context& ctx,
                                                const std::string& reference) override {
        return inner_->ImageList(ctx, reference);
    }
    Result<std::unique_ptr<Stream>> ImagePull(const Context& ctx,
                                              const std::string& reference) override {
        return inner_->ImagePull(ctx, reference);
    }
    Result<ImageInfo> ImageInspect(const Context& ctx, const std::string& reference) override {
        return inner_->ImageInspect(ctx, reference);
    }
    Result<std::string> NetworkCreate(const Context& ctx, const std::string& name,
                                      const NetworkCreateOptions& options) override {
        return inner_->NetworkCreate(ctx, name, options);
    }
    Result<void> NetworkConnect(const Context& ctx, const std::string& network,
                                const std::string& container) override {
        return inner_->NetworkConnect(ctx, network, container);
    }
    Result<void> NetworkRemove(const Context& ctx, const std::string& name) override {
        return inner_->NetworkRemove(ctx, name);
    }
    // All five arguments go through in the same order, including the optional networking
    // configuration.
    Result<std::string> ContainerCreate(const Context& ctx, const ContainerConfig& config,
                                        const HostConfig& host,
                                        const std::optional<NetworkingConfig>& networking,
                                        const std::string& name) override {
        return inner_->ContainerCreate(ctx, config, host, networking, name);
    }
    Result<void> ContainerStart(const Context& ctx, const std::string& name) override {
        return inner_->ContainerStart(ctx, name);
    }
    Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) override {
        return inner_->ContainerInspect(ctx, name);
    }
    Result<void> ContainerStop(const Context& ctx, const std::string& name,
                               std::chrono::seconds timeout) override {
        return inner_->ContainerStop(ctx, name, timeout);
    }
    Result<void> ContainerRemove(const Context& ctx, const std::string& name, bool force) override {
        return inner_->ContainerRemove(ctx, name, force);
    }
    Result<WaitResponse> ContainerWait(const Context& ctx, const std::string& name,
                                       const std::string& condition) override {
        return inner_->ContainerWait(ctx, name, condition);
    }
    Result<std::unique_ptr<Stream>> ContainerLogs(const Context& ctx, const std::string& name,
                                                  const LogsOptions& options) override {
        return inner_->ContainerLogs(ctx, name, options);
    }
    Result<Volume> VolumeInspect(const Context& ctx, const std::string& name) override {
        return inner_->VolumeInspect(ctx, name);
    }
    Result<Volume> VolumeCreate(const Context& ctx, const VolumeCreateOptions& options) override {
        return inner_->VolumeCreate(ctx, options);
    }
    Result<std::vector<Volume>> VolumeList(const Context& ctx,
                                           const std::vector<std::string>& labelFilters) override {
        return inner_->VolumeList(ctx, labelFilters);
    }
    Result<void> VolumeRemove(const Context& ctx, const std::string& name, bool force) override {
        return inner_->VolumeRemove(ctx, name, force);
    }
    // Close is passed on as well, so closing this object closes the real client; inner_ itself is
    // destroyed with this object.
    void Close() override { inner_->Close(); }

  private:
    // Set once in the constructor and never replaced.
    std::unique_ptr<dockerAPI> inner_;
};

}  // namespace boxwarden::engine::testing
