// Grants on network drives: the CIFS options and volumes worked out from a
// definition and its logins, Docker's messages explained and masked, and the
// volumes created, found by their labels and removed in the real daemon. The
// kernel here has no CIFS, so a container that mounts such a volume cannot
// start: that is the real failure the explanation is tested on.
#include "engine/shares.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "docker_fixture.h"
#include "engine/client.h"
#include "engine/engine.h"
#include "fake_docker.h"

namespace boxwarden::engine {
namespace {

using testing::CapturingEngine;
using testing::sh;
using testing::shellQuote;

// These options follow the login in every expected result: UTF-8 names, owner uid and gid 1000,
// and the file and directory modes.
constexpr std::string_view kTail = ",iocharset=utf8,uid=1000,gid=1000,file_mode=0644,dir_mode=0755";

TEST(CifsOptions, WritesTheLoginAndModeInTheirOrder) {
    struct Case {
        std::string user, password;
        bool readOnly;
        std::string want;  // the options, or the error's message
    };
    const std::string unusable = " cannot be used: it is empty or contains , or =";
    const std::vector<Case> cases = {
        {"alice", "s3cret", false,
         "addr=10.0.0.5,username=alice,password=s3cret" + std::string(kTail)},
        {"CORP\\alice", "s3cret", false,
         "addr=10.0.0.5,username=alice,password=s3cret,domain=CORP" + std::string(kTail)},
        {"alice", "a,b,,c,", false,
         "addr=10.0.0.5,username=alice,password=a,,b,,,,c,," + std::string(kTail)},
        {"alice", "x=y=", false, "addr=10.0.0.5,username=alice,password=x=y=" + std::string(kTail)},
        {"guest", "", false, "addr=10.0.0.5,username=guest,password=" + std::string(kTail)},
        {"alice", "pw", true,
         "addr=10.0.0.5,username=alice,password=pw" + std::string(kTail) + ",ro"},
        {"CORP\\svc\\x", "pw", false,
         "addr=10.0.0.5,username=svc\\x,password=pw,domain=CORP" + std::string(kTail)},
        {"", "pw", false, "the user name \"\"" + unusable},
        {"CORP\\", "pw", false, "the user name \"\"" + unusable},
        {"al=ice", "pw", false, "the user name \"al=ice\"" + unusable},
        {"al,ice", "pw", false, "the user name \"al,ice\"" + unusable},
        {"CO,RP\\alice", "pw", false, "the user name \"alice\"" + unusable},
        {"CO=RP\\alice", "pw", false, "the user name \"alice\"" + unusable},
    };
    for (const Case& c : cases) {
        auto got = cifsOptions("10.0.0.5", c.user, c.password, c.readOnly);
        // A success is compared by its options and a failure by its message, each against the one
        // expected string.
        EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.user << " / " << c.password;
    }
}

// The mask runs from password= to the first single comma and treats doubled commas as part of the
// password: in a,,b,,,,c,,,domain=X the pairs are consumed and the third comma after c ends it.
// Matching is case-sensitive, and password without = is left alone.
TEST(MaskPasswords, HidesEveryPasswordOptionUpToItsSingleComma) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"data: addr=1.2.3.4,username=u,password=s3cret,iocharset=utf8: no such device",
         "data: addr=1.2.3.4,username=u,password=********,iocharset=utf8: no such device"},
        {"password=a,,b,,,,c,,,domain=X", "password=********,domain=X"},
        {"o=password=tail", "o=password=********"},
        {"password=,username=u", "password=********,username=u"},
        {"one password=x,y and password=z", "one password=********,y and password=********"},
        {"Password=kept,password", "Password=kept,password"},
        {"no options here", "no options here"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(maskPasswords(text), want) << text;
}

// The loop walks every cause, so the password must be gone at each level of the wrapped chain, not
// only from the top message.
TEST(MaskPasswords, MasksEveryErrorItWrapsAndKeepsThoseWithoutPasswords) {
    const Error cause("mount //1.2.3.4/x, data: password=s3cret,uid=1000");
    const Error wrapped = errorf("start agent: {}", errorf("docker: {}", cause));
    const Error masked = maskPasswords(wrapped);
    EXPECT_EQ(masked.message(),
              "start agent: docker: mount //1.2.3.4/x, data: password=********,uid=1000");
    std::vector<const Error*> todo = {&masked};
    while (!todo.empty()) {
        const Error* e = todo.back();
        todo.pop_back();
        EXPECT_EQ(e->message().find("s3cret"), std::string::npos) << e->message();
        for (const Error& c : e->causes()) todo.push_back(&c);
    }
    // Nothing to hide: the very same error, still recognisable.
    const Error plain = errorf("start agent: {}", ErrNotFound);
    EXPECT_TRUE(is(maskPasswords(plain), ErrNotFound));
}

// Grants 1 and 10 are chosen so that the volume boxwarden-share-sb-10 begins with
// boxwarden-share-sb-1, which tests matching by the whole name.
ShareMap twoShares() {
    ShareMap shares;
    shares[1] = {.unc = R"(\\FileSrv\team)",
                 .server = "FileSrv",
                 .volume = "boxwarden-share-sb-1",
                 .opts = {}};
    shares[10] = {
        .unc = R"(\\nas\media)", .server = "nas", .volume = "boxwarden-share-sb-10", .opts = {}};
    return shares;
}

// The daemon's text for a volume that could not be mounted: the volume's path twice, the options
// with the password p,,w, then the reason.
std::string mountError(std::string_view volume, std::string_view reason) {
    return fmt::format(
        "error response from daemon: error while mounting volume "
        "'/var/lib/docker/volumes/{}/_data': failed to mount local volume: mount "
        "//10.0.0.5/team:/var/lib/docker/volumes/{}/_data, data: "
        "addr=10.0.0.5,username=bob,password=p,,w,uid=1000: {}",
        volume, volume, reason);
}

// Each mount failure becomes the drive, a plain reason and a login hint, with the original error
// masked at the end; errors that are not a mount failure of one of these volumes are only masked.
TEST(ExplainShareError, NamesTheDriveAndTheReasonOfAMountFailure) {
    const std::string check =
        ". Check its login (in the application: Edit, page Folders; on the command line: "
        "boxwarden login set {} <user>) ({})";
    struct Case {
        std::string error;
        std::string want;  // "" : the masked error unchanged
    };
    // The expected text is the drive and its reason, then the hint naming the server, then the
    // original error with its password masked.
    const auto explained = [&](std::string_view unc, std::string_view reason,
                               std::string_view server, const std::string& error) {
        return fmt::format("the network drive {} could not be connected: {}", unc, reason) +
               fmt::format(fmt::runtime(check), server, maskPasswords(error));
    };
    std::vector<Case> cases;
    // Phrases are matched regardless of case, as Permission DENIED shows, and the four network
    // failures share one reason.
    const std::vector<std::pair<std::string, std::string>> reasons = {
        {"Permission DENIED", "the server refused the login"},
        {"No such file or directory",
         "the folder does not exist on the drive, or the login may not see it"},
        {"host is down", "the server cannot be reached"},
        {"No route to host", "the server cannot be reached"},
        {"connection refused", "the server cannot be reached"},
        {"connection timed out", "the server cannot be reached"},
        {"no such device", "Docker could not connect it"},
    };
    for (const auto& [phrase, reason] : reasons) {
        const std::string error = mountError("boxwarden-share-sb-1", phrase);
        cases.push_back({error, explained(R"(\\FileSrv\team)", reason, "FileSrv", error)});
    }
    // Grant 10's volume name begins with grant 1's: the longer one is meant.
    const std::string tenth = mountError("boxwarden-share-sb-10", "permission denied");
    cases.push_back(
        {tenth, explained(R"(\\nas\media)", "the server refused the login", "nas", tenth)});
    // The same refusal when the creation already mounts the volume.
    const std::string atCreate =
        "error response from daemon: failed to mount local volume: mount "
        "//10.0.0.5/team:/var/lib/docker/volumes/boxwarden-share-sb-1/_data, flags: 0x1, data: "
        "addr=10.0.0.5,username=bob,password=p,,w: permission denied";
    cases.push_back({atCreate, explained(R"(\\FileSrv\team)", "the server refused the login",
                                         "FileSrv", atCreate)});
    // Not a mount failure, not one of these volumes, or the name in another case.
    cases.push_back({"error response from daemon: permission denied, password=x", ""});
    cases.push_back({mountError("boxwarden-share-other-1", "permission denied"), ""});
    // Volume names are compared exactly, unlike the reason phrases, so the upper-case name is not
    // recognised.
    cases.push_back({mountError("BOXWARDEN-SHARE-SB-1", "permission denied"), ""});

    for (const Case& c : cases) {
        const Error got = explainShareError(Error(c.error), twoShares());
        EXPECT_EQ(got.message(), c.want.empty() ? maskPasswords(c.error) : c.want) << c.error;
        // Whatever the outcome, the password p,,w must not survive.
        EXPECT_EQ(got.message().find("p,,w"), std::string::npos);
    }
    // An error that holds no password comes back as it was.
    const Error plain = errorf("start: {}", ErrNotFound);
    // With nothing to mask or explain, the error keeps its identity, so is() still finds
    // ErrNotFound.
    EXPECT_TRUE(is(explainShareError(plain, twoShares()), ErrNotFound));
}

config::Sandbox definition(const std::string& name, std::vector<config::FSGrant> grants) {
    config::Sandbox sb;
    sb.Metadata.Name = name;
    sb.Spec.Image = "busybox";
    sb.Spec.Filesystem.Grants = std::move(grants);
    return sb;
}

// Each grant mounts at /work with logging off; the mode defaults to rw.
config::FSGrant grant(std::string hostPath, std::string mode = "rw") {
    return {.HostPath = std::move(hostPath),
            .MountPath = "/work",
            .Mode = std::move(mode),
            .Log = "off"};
}

// An engine whose drive hooks answer from tables; Docker is never asked.
struct HookedEngine {
    // ShareAddress answers from addresses and counts its calls; NetworkLogin fails for broken,
    // returns a stored login, or returns none, which the tests expect to mean a guest.
    HookedEngine() : engine(std::make_unique<testing::FakeDocker>()) {
        engine.ShareAddress = [this](std::string_view server) -> Result<std::string> {
            ++addressCalls;
            if (auto it = addresses.find(std::string(server)); it != addresses.end())
                return it->second;
            return fail("the server {} cannot be found: no such host", server);
        };
        engine.NetworkLogin = [this](std::string_view server) -> Result<std::optional<DriveLogin>> {
            if (server == "broken") return fail("database is locked");
            if (auto it = logins.find(std::string(server)); it != logins.end()) return it->second;
            return std::nullopt;
        };
    }
    Engine engine;
    std::map<std::string, std::string> addresses = {
        {"FileSrv", "10.1.2.3"}, {"nas", "10.1.2.4"}, {"broken", "10.1.2.5"}, {"odd", "10.1.2.6"}};
    // odd's login has a domain and an empty user, which triggers the unusable-name error.
    std::map<std::string, DriveLogin> logins = {
        {"FileSrv", {"CORP\\bob", "p,w"}},
        {"odd", {"CORP\\", "pw"}},
    };
    int addressCalls = 0;
};

// A volume's suffix is the grant's index among all grants, local ones included, so the drives here
// are 1 and 3. A forward-slash path such as //FileSrv/team/docs gives a UNC of the server and
// share only, while the device keeps the subpath after the server's address.
TEST(NetworkShares, DescribesOneVolumePerDriveGrantByItsIndexAmongAllGrants) {
    HookedEngine h;
    const auto sb = definition("sb", {grant("/srv/local"), grant("//FileSrv/team/docs", "ro"),
                                      grant("/srv/other"), grant(R"(\\nas\media)")});
    auto shares = h.engine.networkShares(sb);
    ASSERT_TRUE(shares) << shares.error().message();
    ShareMap want;
    want[1] = {.unc = R"(\\FileSrv\team)",
               .server = "FileSrv",
               .volume = "boxwarden-share-sb-1",
               .opts = {{"type", "cifs"},
                        {"device", "//10.1.2.3/team/docs"},
                        {"o", "addr=10.1.2.3,username=bob,password=p,,w,domain=CORP" +
                                  std::string(kTail) + ",ro"}}};
    // No stored login: a guest.
    want[3] = {.unc = R"(\\nas\media)",
               .server = "nas",
               .volume = "boxwarden-share-sb-3",
               .opts = {{"type", "cifs"},
                        {"device", "//10.1.2.4/media"},
                        {"o", "addr=10.1.2.4,username=guest,password=" + std::string(kTail)}}};
    EXPECT_EQ(*shares, want);

    // Local grants only: nothing to prepare, nothing resolved.
    h.addressCalls = 0;
    auto none = h.engine.networkShares(definition("sb", {grant("/srv/local")}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(h.addressCalls, 0);
}

// Each failing grant sits second, between two good drives; the result is only an error naming that
// grant, with no partial ShareMap.
TEST(NetworkShares, TheFirstDriveThatCannotBePreparedStopsEverything) {
    HookedEngine h;
    // A lookup failure is reported against the grant's index and hostPath, while drive failures
    // are reported against the drive's UNC path.
    h.engine.ShareOf = [](std::string_view path) -> Result<std::optional<netshare::Share>> {
        if (path == "/cannot/tell") return fail("share lookup failed");
        return netshare::Of(path);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/cannot/tell", "filesystem.grants[1].hostPath \"/cannot/tell\": share lookup failed"},
        {"//unknown/x",
         "network drive \\\\unknown\\x: the server unknown cannot be found: no such host"},
        {"//broken/x", "network drive \\\\broken\\x: its login: database is locked"},
        {"//odd/x",
         "network drive \\\\odd\\x: the user name \"\" cannot be used: it is empty or contains , "
         "or ="},
    };
    for (const auto& [path, want] : cases) {
        auto got = h.engine.networkShares(
            definition("sb", {grant("//FileSrv/team"), grant(path), grant("//nas/media")}));
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().message(), want);
    }
}

// Without hooks set, a server given as a numeric address is used as it stands, and the missing
// login gives a guest.
TEST(NetworkShares, WithoutHooksTheServerIsResolvedHereAndTheLoginIsGuest) {
    Engine engine(std::make_unique<testing::FakeDocker>());
    auto shares = engine.networkShares(definition("sb", {grant("//192.0.2.1/team")}));
    ASSERT_TRUE(shares) << shares.error().message();
    ASSERT_EQ(shares->size(), 1u);
    EXPECT_EQ(shares->at(0).opts.at("device"), "//192.0.2.1/team");
    EXPECT_EQ(shares->at(0).opts.at("o"),
              "addr=192.0.2.1,username=guest,password=" + std::string(kTail));
}

// A daemon that refuses every volume with a message that repeats its options.
class RefusingVolumes : public testing::FakeDocker {
  public:
    // Repeats the options in its error, so the test shows that createShares masks the password the
    // daemon's text would expose.
    Result<Volume> VolumeCreate(const Context&, const VolumeCreateOptions& options) override {
        return fail("error response from daemon: create {}: bad options {}", options.name,
                    options.driverOpts.at("o"));
    }
};

TEST(CreateShares, AFailureNamesTheDriveAndShowsNoPassword) {
    Engine engine(std::make_unique<RefusingVolumes>());
    ShareMap shares;
    shares[0] = {.unc = R"(\\nas\media)",
                 .server = "nas",
                 .volume = "boxwarden-share-sb-0",
                 .opts = {{"o", "addr=10.0.0.1,username=u,password=top,,secret,uid=1000"}}};
    auto created = engine.createShares(Context::background(), "sb", shares);
    ASSERT_FALSE(created);
    // The drive's UNC comes first, and top,,secret is masked whole.
    EXPECT_EQ(
        created.error().message(),
        "network drive \\\\nas\\media: error response from daemon: create "
        "boxwarden-share-sb-0: bad options addr=10.0.0.1,username=u,password=********,uid=1000");
}

// The real daemon ----------------------------------------------------------

class SharesInDocker : public ::testing::Test {
  protected:
    // Removes every volume labelled with either sandbox name, whatever the test's outcome; xargs
    // -r runs no removal when none are listed.
    void TearDown() override {
        for (const std::string& s : {name, other}) {
            sh("docker volume ls -q --filter label=boxwarden.sandbox=" + s +
               " | xargs -r docker volume rm -f");
        }
    }

    // Null when inspect fails, such as for a volume that does not exist; otherwise the first
    // object of its JSON array.
    nlohmann::json volume(const std::string& volumeName) {
        const auto got = sh("docker volume inspect " + shellQuote(volumeName) + " 2>/dev/null");
        if (got.status != 0) return nullptr;
        return nlohmann::json::parse(got.output)[0];
    }

    // The names of this sandbox's labelled volumes, sorted so that comparisons do not depend on
    // the daemon's order.
    std::vector<std::string> labelled(const std::string& sandbox) {
        const auto got = sh("docker volume ls -q --filter label=boxwarden.sandbox=" + sandbox);
        std::vector<std::string> names;
        std::istringstream in(got.output);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) names.push_back(line);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    const std::string name = testing::uniqueName("drives");
    const std::string other = testing::uniqueName("drives-other");
    const Context ctx = Context::background();
};

// Creates the drive volumes in the real daemon, checks their driver, labels and options, then
// shows that removeShares takes only this sandbox's drives.
TEST_F(SharesInDocker, VolumesAreCreatedAsDescribedAndRemovedByTheirLabels) {
    CapturingEngine engine;
    // Every server gets the same login; p,w=1 shows the comma doubled and = kept in the options
    // the daemon stores.
    engine->NetworkLogin = [](std::string_view) -> Result<std::optional<DriveLogin>> {
        return DriveLogin{.User = "CORP\\bob", .Password = "p,w=1"};
    };
    const auto sb = definition(name, {grant("/srv/local"), grant("//192.0.2.1/team/docs", "ro"),
                                      grant("//192.0.2.2/media")});
    auto shares = engine->networkShares(sb);
    ASSERT_TRUE(shares) << shares.error().message();
    ASSERT_TRUE(engine->createShares(ctx, name, *shares));

    const std::string first = "boxwarden-share-" + name + "-1";
    const auto v = volume(first);
    ASSERT_FALSE(v.is_null());
    EXPECT_EQ(v["Driver"], "local");
    // The two labels, the sandbox and the share's UNC path, are what set the drives apart from the
    // other volumes removed or kept below.
    EXPECT_EQ(v["Labels"], (nlohmann::json{{"boxwarden.sandbox", name},
                                           {"boxwarden.share", "\\\\192.0.2.1\\team"}}));
    EXPECT_EQ(v["Options"],
              (nlohmann::json{{"type", "cifs"},
                              {"device", "//192.0.2.1/team/docs"},
                              {"o", "addr=192.0.2.1,username=bob,password=p,,w=1,domain=CORP" +
                                        std::string(kTail) + ",ro"}}));
    // Only the two drive grants make volumes, numbered 1 and 2 after the local grant 0.
    EXPECT_EQ(labelled(name), (std::vector<std::string>{first, "boxwarden-share-" + name + "-2"}));

    // Beside them: the home volume of this sandbox (no share label) and a
    // share of another sandbox. Neither is this sandbox's drive.
    ASSERT_EQ(
        sh("docker volume create --label boxwarden.sandbox=" + name + " boxwarden-home-" + name)
            .status,
        0);
    ASSERT_EQ(sh("docker volume create --label boxwarden.sandbox=" + other +
                 " --label boxwarden.share=x boxwarden-share-" + other + "-0")
                  .status,
              0);
    // Only volumes with this sandbox's label and a share label are removed; the home volume and
    // the other sandbox's share stay.
    ASSERT_TRUE(engine->removeShares(ctx, name));
    EXPECT_EQ(labelled(name), std::vector<std::string>{"boxwarden-home-" + name});
    EXPECT_EQ(labelled(other), std::vector<std::string>{"boxwarden-share-" + other + "-0"});
    // Nothing left to remove is no failure.
    EXPECT_TRUE(engine->removeShares(ctx, name));
}

// The daemon's real refusal to mount the share is explained and masked, and a volume in use blocks
// removeShares until its container is removed.
TEST_F(SharesInDocker, AShareThatCannotBeMountedFailsTheStartExplainedAndMasked) {
    CapturingEngine engine;
    // In the options the comma would appear doubled (Xy,,zzy), so both that form and the part
    // after the comma are checked to be absent.
    const std::string password = "Xy,zzy-42";
    engine->NetworkLogin = [&](std::string_view) -> Result<std::optional<DriveLogin>> {
        return DriveLogin{.User = "bob", .Password = password};
    };
    auto shares = engine->networkShares(definition(name, {grant("//192.0.2.1/team")}));
    ASSERT_TRUE(shares);
    ASSERT_TRUE(engine->createShares(ctx, name, *shares));
    // The volume name is the one networkShares chose for grant index 0.
    const std::string volumeName = shares->at(0).volume;
    // Created but not started, with the share volume mounted, so the start below is what makes the
    // daemon mount it.
    testing::TestContainer container("boxwarden-" + name, "create", "/bin/busybox true",
                                     "-v " + volumeName + ":/work");

    // No CIFS in this kernel: the daemon cannot mount the share.
    auto started = engine->docker().ContainerStart(ctx, container.name());
    ASSERT_FALSE(started);
    const std::string raw = started.error().message();
    ASSERT_NE(raw.find("error while mounting volume"), std::string::npos) << raw;
    const Error explained = explainShareError(started.error(), *shares);
    const std::string& text = explained.message();
    EXPECT_TRUE(text.starts_with("the network drive \\\\192.0.2.1\\team could not be connected: "))
        << text;
    // The hint names the server as written in the grant, here an address.
    EXPECT_NE(text.find("boxwarden login set 192.0.2.1 <user>"), std::string::npos) << text;
    EXPECT_NE(text.find("password=********"), std::string::npos) << text;
    EXPECT_EQ(text.find("Xy,,zzy"), std::string::npos) << text;
    EXPECT_EQ(text.find("zzy-42"), std::string::npos) << text;

    // A volume still in use is not removed: reported by name, and found
    // again once its container is gone.
    auto busy = engine->removeShares(ctx, name);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(
        busy.error().message().starts_with("remove network drive connection " + volumeName + ": "))
        << busy.error().message();
    EXPECT_EQ(labelled(name), std::vector<std::string>{volumeName});
    // Removing the container frees the volume, after which removeShares succeeds and the label
    // lists nothing.
    ASSERT_TRUE(engine->docker().ContainerRemove(ctx, container.name(), true));
    EXPECT_TRUE(engine->removeShares(ctx, name));
    EXPECT_TRUE(labelled(name).empty());
}

}  // namespace
}  // namespace boxwarden::engine
