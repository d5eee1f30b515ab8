// The client's operations against the real daemon, each checked with the
// docker program: what the client made is what `docker inspect` shows, and
// what it removed is gone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "docker_fixture.h"
#include "engine/client.h"

namespace boxwarden::engine {
namespace {

using nlohmann::json;
using testing::sh;
using testing::shellQuote;

// `docker <kind> inspect NAME` as JSON (the first object); null when it fails.
json dockerInspect(const std::string& kind, const std::string& name) {
    // A nonzero exit of the docker program, such as for a name that does not exist, gives null.
    auto out = sh(fmt::format("docker {} inspect {}", kind, shellQuote(name)));
    if (out.status != 0) return nullptr;
    // With exceptions off, output that is not JSON parses to a discarded value, which is not an
    // array, so that also ends in null.
    json all = json::parse(out.output, nullptr, false);
    return all.is_array() && !all.empty() ? all[0] : json(nullptr);
}

// Removes what a test made, however it ends.
struct Leftovers {
    std::vector<std::string> commands;
    ~Leftovers() {
        // Runs the commands newest first; since each test registers volume, network, then
        // container, the container goes before the network and volume it uses. Exit statuses are
        // not checked, so a failed removal of something a test already removed is ignored.
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) sh(*it);
    }
    void container(const std::string& name) {
        commands.push_back("docker rm -f " + shellQuote(name));
    }
    void network(const std::string& name) {
        commands.push_back("docker network rm " + shellQuote(name));
    }
    void volume(const std::string& name) {
        commands.push_back("docker volume rm -f " + shellQuote(name));
    }
};

// Values that would break a body assembled by hand.
const Labels kAwkwardLabels{{"boxwarden.sandbox", "quote\" back\\slash {brace} $x"},
                            {"boxwarden.run", "0123456789abcdef"},
                            {"boxwarden.note", "ünïcödé\nnew line\ttab"}};

// Creates a network and a container with every configuration field set through the client, and
// checks each field with docker inspect rather than with the client's own reading. It then starts,
// stops and removes the container, expecting repeats and absent names to succeed too.
TEST(OperationsTest, ContainerWithEveryConfigurationRunsAndGoes) {
    auto client = testing::localClient();
    auto ctx = Context::background();
    Leftovers leftovers;
    const std::string net = "boxwarden-net-" + testing::uniqueName("ops");
    const std::string name = "boxwarden-proxy-" + testing::uniqueName("ops");
    const std::string volume = "boxwarden-home-" + testing::uniqueName("ops");
    testing::TempDir shared;
    // Registered before anything is made, so an ASSERT that ends the test early still leaves the
    // destructor to clean up.
    leftovers.volume(volume);
    leftovers.network(net);
    leftovers.container(name);

    auto netId = client->NetworkCreate(
        ctx, net,
        NetworkCreateOptions{.driver = "bridge", .internal = true, .labels = kAwkwardLabels});
    ASSERT_TRUE(netId) << netId.error().message();

    // The command and env hold quotes, a dollar sign and an empty value, all of which must reach
    // the daemon unchanged.
    ContainerConfig config{
        .image = testing::testImage(),
        .cmd = {"/bin/busybox", "sh", "-c", "echo \"$GREETING\"; exec /bin/busybox sleep 600"},
        .user = "1000:1000",
        .workingDir = "/data",
        .hostname = "ops-host",
        .env = {"GREETING=hello \"world\" $HOME", "EMPTY=", "HTTP_PROXY=http://proxy:3128"},
        .labels = kAwkwardLabels,
        .tty = false,
        .openStdin = true,
    };
    // nanoCPUs 500000000 is half a CPU in Docker's billionths, and memory 64 << 20 is 67108864
    // bytes.
    HostConfig host{
        .mounts = {{.type = "bind", .source = shared.path(), .target = "/data", .readOnly = true},
                   {.type = "volume", .source = volume, .target = "/home/node", .readOnly = false}},
        .networkMode = net,
        .restartPolicy = "unless-stopped",
        .capAdd = {"CHOWN", "SETUID"},
        .capDrop = {"ALL"},
        .readonlyRootfs = true,
        .securityOpt = {"no-new-privileges:true"},
        .devices = {{.pathOnHost = "/dev/null",
                     .pathInContainer = "/dev/extra",
                     .cgroupPermissions = "rwm"}},
        .init = true,
        .nanoCPUs = 500000000,
        .memory = 64 << 20,
    };
    NetworkingConfig networking{.endpointsConfig = {{net, {.aliases = {"proxy"}}}}};
    auto id = client->ContainerCreate(ctx, config, host, networking, name);
    ASSERT_TRUE(id) << id.error().message();
    // A full container ID is 64 hex characters, so a shortened ID fails here.
    ASSERT_EQ(id->size(), 64u);

    json inspected = dockerInspect("container", name);
    ASSERT_TRUE(inspected.is_object());
    const json& c = inspected["Config"];
    EXPECT_EQ(c["Cmd"], json(config.cmd));
    EXPECT_EQ(c["User"], "1000:1000");
    EXPECT_EQ(c["WorkingDir"], "/data");
    EXPECT_EQ(c["Hostname"], "ops-host");
    // Inspect's Env can hold more entries than config.env, so each given entry is only looked up
    // in it.
    for (const auto& entry : config.env) {
        EXPECT_NE(std::find(c["Env"].begin(), c["Env"].end(), entry), c["Env"].end()) << entry;
    }
    // The image's own label comes along.
    Labels labels = kAwkwardLabels;
    labels.emplace("boxwarden.test", testing::testImage());
    EXPECT_EQ(c["Labels"], json(labels));
    EXPECT_EQ(c["Tty"], false);
    EXPECT_EQ(c["OpenStdin"], true);
    const json& h = inspected["HostConfig"];
    EXPECT_EQ(h["NetworkMode"], net);
    EXPECT_EQ(h["RestartPolicy"]["Name"], "unless-stopped");
    EXPECT_EQ(h["CapAdd"], json({"CHOWN", "SETUID"}));
    EXPECT_EQ(h["CapDrop"], json({"ALL"}));
    EXPECT_EQ(h["ReadonlyRootfs"], true);
    EXPECT_EQ(h["SecurityOpt"], json({"no-new-privileges:true"}));
    EXPECT_EQ(h["Init"], true);
    EXPECT_EQ(h["NanoCpus"], 500000000);
    EXPECT_EQ(h["Memory"], 64 << 20);
    ASSERT_EQ(h["Devices"].size(), 1u);
    EXPECT_EQ(h["Devices"][0]["PathInContainer"], "/dev/extra");
    EXPECT_EQ(h["Devices"][0]["CgroupPermissions"], "rwm");
    // Mounts are checked by position, so the order given in host.mounts must come back unchanged.
    ASSERT_EQ(h["Mounts"].size(), 2u);
    EXPECT_EQ(h["Mounts"][0]["Type"], "bind");
    EXPECT_EQ(h["Mounts"][0]["Source"], shared.path());
    EXPECT_EQ(h["Mounts"][0]["ReadOnly"], true);
    EXPECT_EQ(h["Mounts"][1]["Type"], "volume");
    EXPECT_EQ(h["Mounts"][1]["Source"], volume);
    EXPECT_EQ(inspected["NetworkSettings"]["Networks"][net]["Aliases"][0], "proxy");

    // Started, it joins the default bridge too and runs.
    ASSERT_TRUE(client->NetworkConnect(ctx, "bridge", name));
    ASSERT_TRUE(client->ContainerStart(ctx, name));
    auto state = client->ContainerInspect(ctx, name);
    ASSERT_TRUE(state) << state.error().message();
    // state is optional in the inspect result, so it is checked before running is read.
    ASSERT_TRUE(state->state);
    EXPECT_TRUE(state->state->running);
    EXPECT_EQ(state->labels, labels);
    json networks = dockerInspect("container", name)["NetworkSettings"]["Networks"];
    EXPECT_TRUE(networks.contains("bridge")) << networks.dump();
    EXPECT_TRUE(networks.contains(net)) << networks.dump();

    // Stopping twice (the second is Docker's 304), then removing twice: the
    // repeats succeed, as they do for objects that never existed.
    const std::string absent = "boxwarden-" + testing::uniqueName("never");
    // Each target list is the container twice and then a name never created, covering a stop of an
    // already stopped container and a stop of a missing one.
    for (const std::string& target : {name, name, absent}) {
        auto stopped = client->ContainerStop(ctx, target, std::chrono::seconds(5));
        EXPECT_TRUE(stopped) << target << ": " << stopped.error().message();
    }
    // After the stops, the container still exists but no longer runs.
    state = client->ContainerInspect(ctx, name);
    ASSERT_TRUE(state && state->state);
    EXPECT_FALSE(state->state->running);
    for (const std::string& target : {name, name, absent}) {
        // Force is true, and both the second removal and the absent name must succeed.
        auto removed = client->ContainerRemove(ctx, target, true);
        EXPECT_TRUE(removed) << target << ": " << removed.error().message();
    }
    EXPECT_TRUE(dockerInspect("container", name).is_null());
    // The volume stays; the network goes, once and again.
    EXPECT_FALSE(dockerInspect("volume", volume).is_null());
    // Removing the network again after it is gone must also succeed.
    for (const std::string& target : {net, net}) {
        auto removed = client->NetworkRemove(ctx, target);
        EXPECT_TRUE(removed) << removed.error().message();
    }
    EXPECT_TRUE(dockerInspect("network", net).is_null());
}

// Checks that NetworkCreate returns the network's Id, that the driver is bridge when none is
// given, that the awkward labels survive the JSON body, and that a second create with the same
// name fails with the daemon's own message.
TEST(OperationsTest, InternalNetworkCarriesItsLabelsAndItsNameOnce) {
    auto client = testing::localClient();
    auto ctx = Context::background();
    Leftovers leftovers;
    const std::string net = "boxwarden-net-" + testing::uniqueName("labels");
    leftovers.network(net);
    auto made = client->NetworkCreate(
        ctx, net, NetworkCreateOptions{.internal = true, .labels = kAwkwardLabels});
    ASSERT_TRUE(made) << made.error().message();
    json inspected = dockerInspect("network", net);
    EXPECT_EQ(inspected["Id"], *made);
    EXPECT_EQ(inspected["Driver"], "bridge");
    EXPECT_EQ(inspected["Internal"], true);
    EXPECT_EQ(inspected["Labels"], json(kAwkwardLabels));

    auto again = client->NetworkCreate(ctx, net, NetworkCreateOptions{.internal = true});
    ASSERT_FALSE(again);
    // The client puts "error response from daemon:" in front of the daemon's text and passes the
    // rest through unchanged.
    EXPECT_EQ(again.error().message(),
              fmt::format("error response from daemon: network with name {} already exists", net));
}

// Each case creates the container with the docker program, starts it or not, then waits for the
// not-running condition; a container never started is already not running and gives status 0.
TEST(OperationsTest, WaitGivesTheExitStatus) {
    auto client = testing::localClient();
    auto ctx = Context::background();
    Leftovers leftovers;
    struct Case {
        std::string what;
        std::string command;
        bool start;
        std::int64_t status;
    };
    const Case cases[] = {
        {"exits 3", "/bin/busybox sh -c '/bin/busybox sleep 0.3; exit 3'", true, 3},
        {"exits 0", "/bin/busybox true", true, 0},
        {"never started", "/bin/busybox true", false, 0},
    };
    for (const Case& c : cases) {
        const std::string name = "boxwarden-" + testing::uniqueName("wait");
        leftovers.container(name);
        // Clears any container of that name first, as docker create fails on a name already in
        // use.
        sh("docker rm -f " + name);
        ASSERT_EQ(
            sh(fmt::format("docker create --name {} {} {}", name, testing::testImage(), c.command))
                .status,
            0);
        if (c.start) ASSERT_TRUE(client->ContainerStart(ctx, name)) << c.what;
        // The wait's status is the container's exit code, for example 3 from exit 3, and its error
        // field is empty.
        auto waited = client->ContainerWait(ctx, name, "not-running");
        ASSERT_TRUE(waited) << c.what << ": " << waited.error().message();
        EXPECT_EQ(waited->statusCode, c.status) << c.what;
        EXPECT_EQ(waited->error, "") << c.what;
    }
    // Waiting on a name that was never created fails with an error that is ErrNotFound.
    auto missing =
        client->ContainerWait(ctx, "boxwarden-" + testing::uniqueName("nowait"), "not-running");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is(missing.error(), ErrNotFound)) << missing.error().message();
}

TEST(OperationsTest, VolumesAreMadeFoundListedAndRemoved) {
    auto client = testing::localClient();
    auto ctx = Context::background();
    Leftovers leftovers;
    const std::string sandbox = testing::uniqueName("vols");
    const std::string names[] = {"boxwarden-share-" + sandbox + "-0",
                                 "boxwarden-share-" + sandbox + "-1"};
    // Makes two local volumes backed by tmpfs that share the sandbox label and differ in the grant
    // label, 0 and 1.
    for (int i = 0; i < 2; ++i) {
        leftovers.volume(names[i]);
        auto made = client->VolumeCreate(
            ctx,
            VolumeCreateOptions{
                .name = names[i],
                .driverOpts = {{"type", "tmpfs"}, {"device", "tmpfs"}, {"o", "size=1m,uid=1000"}},
                .labels = {{"boxwarden.sandbox", sandbox},
                           {"boxwarden.grant", std::to_string(i)}}});
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(made->name, names[i]);
    }
    json inspected = dockerInspect("volume", names[1]);
    EXPECT_EQ(inspected["Driver"], "local");
    EXPECT_EQ(inspected["Options"]["o"], "size=1m,uid=1000");
    EXPECT_EQ(inspected["Labels"]["boxwarden.grant"], "1");

    auto found = client->VolumeInspect(ctx, names[0]);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->labels.at("boxwarden.sandbox"), sandbox);
    EXPECT_EQ(found->options.at("type"), "tmpfs");

    // Returns the sorted names of the volumes matching every filter given, or a single entry
    // starting with "error:", so a failure shows up in the comparison instead of stopping the
    // test.
    auto listNames = [&](const std::vector<std::string>& filters) {
        std::vector<std::string> out;
        auto list = client->VolumeList(ctx, filters);
        if (!list) return std::vector<std::string>{"error: " + list.error().message()};
        for (const Volume& v : *list) out.push_back(v.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(listNames({"boxwarden.sandbox=" + sandbox}),
              (std::vector<std::string>{names[0], names[1]}));
    // Both filters must match, leaving only the volume with grant 1; a sandbox name with an added
    // suffix matches neither volume.
    EXPECT_EQ(listNames({"boxwarden.sandbox=" + sandbox, "boxwarden.grant=1"}),
              std::vector<std::string>{names[1]});
    EXPECT_EQ(listNames({"boxwarden.sandbox=" + sandbox + "-other"}), std::vector<std::string>{});

    // names[0] is removed without force and names[1] with force, each twice, so removing a volume
    // that is already gone must succeed.
    for (bool force : {false, true}) {
        for (int repeat = 0; repeat < 2; ++repeat) {
            auto removed = client->VolumeRemove(ctx, names[force ? 1 : 0], force);
            EXPECT_TRUE(removed) << removed.error().message();
        }
    }
    auto gone = client->VolumeInspect(ctx, names[0]);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(is(gone.error(), ErrNotFound)) << gone.error().message();
    EXPECT_TRUE(listNames({"boxwarden.sandbox=" + sandbox}).empty());
}

// Filtered by its reference, the test image is listed once, with that reference as its only tag,
// and its id matches ImageInspect; its boxwarden.test label names it. An absent reference lists
// nothing and inspects as ErrNotFound.
TEST(OperationsTest, ImagesAreListedByReferenceAndInspected) {
    auto client = testing::localClient();
    auto ctx = Context::background();
    const std::string& image = testing::testImage();
    auto listed = client->ImageList(ctx, image);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().repoTags, std::vector<std::string>{image});

    auto inspected = client->ImageInspect(ctx, image);
    ASSERT_TRUE(inspected) << inspected.error().message();
    EXPECT_EQ(inspected->id, listed->front().id);
    ASSERT_TRUE(inspected->labels);
    EXPECT_EQ(inspected->labels->at("boxwarden.test"), image);

    const std::string absent = "boxwarden/" + testing::uniqueName("absent") + ":latest";
    listed = client->ImageList(ctx, absent);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->empty());
    auto missing = client->ImageInspect(ctx, absent);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is(missing.error(), ErrNotFound)) << missing.error().message();
}

// A missing image and a missing bind source both make the create fail, but only the first maps to
// ErrNotFound; each message is the daemon's text after the client's prefix.
TEST(OperationsTest, DaemonRefusalsCarryItsMessage) {
    auto client = testing::localClient();
    auto ctx = Context::background();
    const std::string name = "boxwarden-" + testing::uniqueName("refused");
    Leftovers leftovers;
    leftovers.container(name);
    const std::string absentImage = "boxwarden/" + testing::uniqueName("noimage") + ":latest";
    auto noImage = client->ContainerCreate(ctx, ContainerConfig{.image = absentImage}, HostConfig{},
                                           std::nullopt, name);
    ASSERT_FALSE(noImage);
    EXPECT_TRUE(is(noImage.error(), ErrNotFound));
    EXPECT_EQ(noImage.error().message(),
              "error response from daemon: No such image: " + absentImage);

    auto badMount = client->ContainerCreate(
        ctx, ContainerConfig{.image = testing::testImage()},
        HostConfig{
            .mounts = {{.type = "bind", .source = "/nonexistent/boxwarden", .target = "/x"}}},
        std::nullopt, name);
    ASSERT_FALSE(badMount);
    EXPECT_FALSE(is(badMount.error(), ErrNotFound));
    EXPECT_EQ(
        badMount.error().message(),
        "error response from daemon: invalid mount config for type \"bind\": bind source path "
        "does not exist: /nonexistent/boxwarden");
}

// A colon starts a tag only after the last slash, so localhost:5000 stays in the name. A reference
// without a tag gets latest, and a digest after @ becomes the tag, dropping any tag before it.
TEST(SplitReferenceTest, TagOrDigestGoesApart) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"alpine:3.22", "alpine", "3.22"},
        {"alpine", "alpine", "latest"},
        {"boxwarden/agent-base:latest", "boxwarden/agent-base", "latest"},
        {"localhost:5000/team/app", "localhost:5000/team/app", "latest"},
        {"localhost:5000/team/app:v1", "localhost:5000/team/app", "v1"},
        {"app@sha256:abc", "app", "sha256:abc"},
        {"app:v1@sha256:abc", "app", "sha256:abc"},
    };
    for (const auto& [reference, name, tag] : cases) {
        PullReference ref = splitReference(reference);
        EXPECT_EQ(ref.name, name) << reference;
        EXPECT_EQ(ref.tag, tag) << reference;
    }
}

}  // namespace
}  // namespace boxwarden::engine
