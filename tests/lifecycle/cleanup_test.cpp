// What a failed start leaves: its error first, then every failure of the
// tear-down after it, in order; and the tear-down runs to its end even when
// the interrupt that broke the start came in the middle of a request. The
// daemon here is a stand-in, because a daemon that refuses removals cannot
// be had otherwise.
#include <gmock/gmock.h>

#include "audit/event.h"
#include "config/config.h"
#include "engine/docker.h"
#include "engine/engine.h"
#include "engine/fake_docker.h"
#include "support/temp_dir.h"

namespace boxwarden::engine {
namespace {

using ::testing::ElementsAre;

class NoSink final : public audit::Sink {
  public:
    Result<void> AppendNet(const audit::NetEvent&) override { return {}; }
    Result<void> AppendFs(const audit::FsEvent&) override { return {}; }
};

// Everything of an earlier run is gone and every image is there. Making the
// network fails, as an interrupt arrives; from then on every removal is
// refused. Each removal notes whether its context had ended.
class BrokenDaemon final : public testing::FakeDocker {
  public:
    explicit BrokenDaemon(CancelFunc interrupt) : interrupt_(std::move(interrupt)) {}

    Result<void> Ping(const Context&) override { return {}; }
    Result<std::vector<ImageSummary>> ImageList(const Context&, const std::string& ref) override {
        return std::vector<ImageSummary>{{.id = "sha256:1", .repoTags = {ref}}};
    }
    Result<ImageInfo> ImageInspect(const Context&, const std::string&) override {
        return ImageInfo{};
    }
    Result<std::unique_ptr<Stream>> ContainerLogs(const Context&, const std::string& name,
                                                  const LogsOptions&) override {
        return fail(Error::wrap("no such container: " + name, {ErrNotFound}));
    }
    Result<Volume> VolumeInspect(const Context&, const std::string& name) override {
        Volume home;
        home.name = name;
        return home;
    }
    Result<std::vector<Volume>> VolumeList(const Context&,
                                           const std::vector<std::string>&) override {
        if (broken_) calls.push_back("list volumes");
        return std::vector<Volume>{};
    }
    Result<std::string> NetworkCreate(const Context&, const std::string&,
                                      const NetworkCreateOptions&) override {
        broken_ = true;
        interrupt_();
        return fail("boom");
    }
    Result<void> ContainerRemove(const Context& ctx, const std::string& name, bool) override {
        return removal(ctx, "remove " + name);
    }
    Result<void> NetworkRemove(const Context& ctx, const std::string& name) override {
        return removal(ctx, "remove " + name);
    }

    std::vector<std::string> calls;

  private:
    Result<void> removal(const Context& ctx, std::string call) {
        if (!broken_) return {};
        calls.push_back(call + (ctx.err() ? " (interrupted)" : ""));
        return fail("refused");
    }

    CancelFunc interrupt_;
    bool broken_ = false;
};

TEST(CleanupTest, FailedStartReportsItsTearDownAndIsNotInterrupted) {
    boxwarden::testing::TempDir data;
    auto sb = config::Parse(
        "apiVersion: boxwarden/v1\nkind: Sandbox\nmetadata: {name: demo}\n"
        "spec:\n  image: agent:1\n  agent: {command: [sleep, '1'], workdir: /work}\n"
        "  network: {default: deny}\n");
    ASSERT_TRUE(sb) << sb.error().message();

    auto [ctx, interrupt] = withCancel(Context::background());
    auto docker = std::make_unique<BrokenDaemon>(interrupt);
    BrokenDaemon& daemon = *docker;
    Engine engine(std::move(docker));
    NoSink sink;
    engine.Audit = &sink;
    engine.dataDir = data.path();
    engine.StartCollector = [](const std::string&) -> Result<void> { return {}; };

    auto up = engine.Up(ctx, *sb, true);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(),
              "create internal network: boom\n"
              "remove container boxwarden-demo: refused\n"
              "remove container boxwarden-proxy-demo: refused\n"
              "remove network boxwarden-net-demo: refused");
    // The agent could not be removed, so neither are the drive volumes it
    // may still hold; the rest goes all the same.
    EXPECT_THAT(daemon.calls,
                ElementsAre("remove boxwarden-demo", "remove boxwarden-proxy-demo",
                            "remove boxwarden-net-demo"));
}

}  // namespace
}  // namespace boxwarden::engine
