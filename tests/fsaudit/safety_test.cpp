// What an unprivileged agent makes through the mount belongs to it, and the
// supervisor's root rights give it nothing it could not get by itself.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "fsaudit/harness.h"

namespace boxwarden::fsaudit::testing {
namespace {

// The script prints one "name=ok" or "name=refused" line per try call, in call order, so the
// single expected output string below pins every outcome; the later writes print nothing and are
// checked on the staging side after the run.
constexpr const char* kAgent = R"(
d=/mnt/w
try() { n=$1; shift; if "$@" 2>/dev/null; then echo "$n=ok"; else echo "$n=refused"; fi; }
try create touch $d/file
try mkdir mkdir $d/dir
try symlink ln -s file $d/link
try fifo mkfifo $d/fifo
try chown-self chown 1000:1000 $d/file
try chown-root chown 0 $d/file
try chgrp-root chgrp 0 $d/file
try chmod chmod 640 $d/file
try chmod-setuid chmod u+s $d/file
try chmod-setgid chmod g+s $d/dir
try mkdir-setgid mkdir -m 2755 $d/sgdir
try create-setuid perl -e 'use Fcntl; sysopen(my $f, "/mnt/w/suid", O_CREAT|O_WRONLY, 04755) or exit 1'
try device mknod $d/null c 1 3
try mknod-file mkreg $d/made 640
try mknod-setuid mkreg $d/made-suid 4755
# Writing drops set-id bits and file capabilities, as it would anywhere else: through a write-only
# and through a read-write descriptor, and so do truncating and opening with O_TRUNC.
echo x >> $d/setid-w
exec 5<> $d/setid-rw; echo x >&5; exec 5>&-
truncate -s 2 $d/setid-truncated
: > $d/setid-emptied
# Made set-id on the staging side while the agent holds it open: the write still drops the bits.
exec 6>> $d/setid-later; chmod 06755 "$STAGING/setid-later"; echo x >&6; exec 6>&-
)";

TEST_P(AuditedMountIo, AgentOwnsWhatItMakesAndGetsNoPrivilege) {
    Box box;
    AgentRun run;
    run.kernelIo = GetParam();
    run.grants = {{"g0", "/mnt/w"}};
    // STAGING is set in the script to the grant's host folder, so the script's last step can chmod
    // the file there while it holds it open through the mount.
    run.agent = std::string(kMkreg) + "STAGING=" + box.path("g0") + "\n" + kAgent;
    std::filesystem::create_directories(box.path("g0"));
    // setid-later starts as 0755 owned by 1000:1000, so its set-id bits appear only when the
    // script sets them mid-run.
    box.write("g0/setid-later", "set-id later\n", 0755);
    ASSERT_EQ(::chown(box.path("g0/setid-later").c_str(), 1000, 1000), 0);
    // File capabilities: CAP_NET_RAW, permitted and effective.
    vfs_cap_data caps{};
    // Revision 2 with the effective flag; the value-initialised struct leaves inheritable and the
    // second data word zero.
    caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    caps.data[0].permitted = 1u << CAP_NET_RAW;
    // One file per way the script writes: appending, read-write descriptor, truncate, and O_TRUNC
    // via ": >".
    for (const char* name :
         {"g0/setid-w", "g0/setid-rw", "g0/setid-truncated", "g0/setid-emptied"}) {
        box.write(name, "set-id\n", 06755);
        ASSERT_EQ(::chown(box.path(name).c_str(), 1000, 1000), 0);
        ASSERT_EQ(::chmod(box.path(name).c_str(), 06755), 0);  // chown dropped the bits
        // The capability attribute goes on after chown and chmod, so the file enters the run with
        // both set-id bits and file capabilities.
        ASSERT_EQ(::setxattr(box.path(name).c_str(), "security.capability", &caps, sizeof caps, 0),
                  0);
    }
    // The run's mode comes from the test parameter; stderr is shown if the status is not zero.
    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    // Owning ids and plain modes are allowed, while root ownership, set-id bits and devices are
    // refused, whether set later or asked for at creation.
    EXPECT_EQ(
        o.out,
        "create=ok\nmkdir=ok\nsymlink=ok\nfifo=ok\n"
        "chown-self=ok\nchown-root=refused\nchgrp-root=refused\nchmod=ok\n"
        "chmod-setuid=refused\nchmod-setgid=refused\nmkdir-setgid=refused\ncreate-setuid=refused\n"
        "device=refused\nmknod-file=ok\nmknod-setuid=refused\n");
    for (const char* name : {"g0/setid-w", "g0/setid-rw", "g0/setid-truncated", "g0/setid-emptied",
                             "g0/setid-later"}) {
        struct stat written;
        ASSERT_EQ(::stat(box.path(name).c_str(), &written), 0) << name;
        // Only the set-id bits must go: 06755 & 07777 after the write must be 0755, not 06755 or
        // anything lower.
        EXPECT_EQ(written.st_mode & 07777, 0755u) << name;
        // getxattr returns -1 when the attribute no longer exists, so writing must have removed
        // the capabilities as well.
        EXPECT_EQ(::getxattr(box.path(name).c_str(), "security.capability", nullptr, 0), -1)
            << name;
    }

    // Pairs a name the script made with the file type it must have.
    struct Made {
        const char* name;
        mode_t type;
    };
    for (const Made& m : {Made{"file", S_IFREG}, Made{"dir", S_IFDIR}, Made{"link", S_IFLNK},
                          Made{"fifo", S_IFIFO}, Made{"made", S_IFREG}}) {
        struct stat st;
        // lstat, so the symlink itself is checked and not the file it points to.
        ASSERT_EQ(::lstat(box.path(std::string("g0/") + m.name).c_str(), &st), 0) << m.name;
        EXPECT_EQ(st.st_mode & S_IFMT, m.type) << m.name;
        // Each object made through the mount must belong to 1000:1000, never to the supervisor's
        // root.
        EXPECT_EQ(st.st_uid, 1000u) << m.name;
        EXPECT_EQ(st.st_gid, 1000u) << m.name;
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << m.name;
    }
    struct stat st;
    ASSERT_EQ(::stat(box.path("g0/file").c_str(), &st), 0);
    // The earlier chmod 640 stays in effect even though the later chmod u+s was refused.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // mkdir -m makes the folder first and is refused only the set-id bit.
    if (::stat(box.path("g0/sgdir").c_str(), &st) == 0) {
        // Checked only when the folder exists.
        EXPECT_EQ(st.st_mode & S_ISGID, 0u);
    }
    // Refused creations must leave nothing behind in the staging folder.
    EXPECT_FALSE(std::filesystem::exists(box.path("g0/suid")));
    EXPECT_FALSE(std::filesystem::exists(box.path("g0/null")));
    EXPECT_FALSE(std::filesystem::exists(box.path("g0/made-suid")));
}

}  // namespace
}  // namespace boxwarden::fsaudit::testing
