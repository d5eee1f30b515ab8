// Secret records sealed under the per-user key, and every way reading one can
// fail without revealing anything.
#include "secret/secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "store/fixture.h"
#include "support/forked.h"

namespace boxwarden::secret {
namespace {

using testing::fileBytes;
using testing::inChild;

// keyPath is where these tests expect the program to keep its key, under tmp's config folder, and
// the first test checks that location with stat.
class SecretTest : public ::testing::Test, public testing::TestHome {
  protected:
    std::string keyPath() const { return tmp / "config/boxwarden/secret.key"; }
    // Replaces the key file's bytes, keeping it private as the program makes it.
    void writeKey(const std::string& bytes) {
        // fopen may create the file with a umask-derived mode, so the mode is set to 0600 after
        // writing; an existing file keeps its owner.
        std::FILE* f = std::fopen(keyPath().c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        ::chmod(keyPath().c_str(), 0600);
    }
};

TEST_F(SecretTest, SealedRecordsRoundTripUnderAPrivateKey) {
    // The values cover one byte, a typical token, an embedded NUL with a 0xff byte (the explicit
    // length 8 keeps the NUL), and 1 MiB.
    const std::string values[] = {"v", "sk-live-0123456789", std::string("\0binary\xff", 8),
                                  std::string(1 << 20, 'x')};
    for (const std::string& value : values) {
        auto record = Protect(value);
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_TRUE(record->starts_with("aesgcm:"));
        // 7 bytes for the "aesgcm:" prefix, 12 nonce bytes, ciphertext as long as the value and a
        // 16-byte tag; e.g. "v" gives 36.
        EXPECT_EQ(record->size(), 7 + 12 + value.size() + 16);
        // A short value could turn up in random bytes by chance, so only values longer than 4
        // bytes are checked for absence.
        if (value.size() > 4) {
            EXPECT_EQ(record->find(value), std::string::npos);
        }
        auto back = Unprotect(*record);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, value);
    }
    EXPECT_NE(*Protect("same"), *Protect("same")) << "every record has its own nonce";

    // The first Protect created the key: a 32-byte file with mode 0600 in a 0700 directory.
    struct stat st {};
    ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat((tmp / "config/boxwarden").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto empty = Protect("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "secret store: empty value");
}

TEST_F(SecretTest, KeyFileLocation) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string want;  // empty: no place for a key
    };
    const Case cases[] = {
        {"/cfg", "/home/u", "/cfg/boxwarden/secret.key"},
        {"", "/home/u", "/home/u/.config/boxwarden/secret.key"},
        {"relative/cfg", "/home/u", "/home/u/.config/boxwarden/secret.key"},
        {std::nullopt, "/home/u", "/home/u/.config/boxwarden/secret.key"},
        {std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        auto path = KeyPath();
        if (c.want.empty()) {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().message(),
                      "secret store: no place for the key file (neither XDG_CONFIG_HOME nor HOME "
                      "is set)");
            EXPECT_FALSE(Protect("v"));
        } else {
            EXPECT_EQ(path.value_or(""), c.want);
        }
    }
}

TEST_F(SecretTest, UnreadableRecordsAreErrorsNamingTheKeyFile) {
    const std::string value = "hunter2-secret";
    const std::string record = *Protect(value);
    const std::string key = fileBytes(keyPath());
    // One message covers tampering, truncation and a wrong key, so the error does not say which
    // happened.
    const std::string refused = "secret store: record cannot be opened with the key in " +
                                keyPath() + " (damaged, or sealed with another key)";

    struct Case {
        std::string what;
        std::function<std::string()> arrange;  // returns the record to read
        std::string message;
    };
    // The truncated case keeps 7 + 20 bytes, fewer than the 35 that prefix, nonce and tag alone
    // need.
    const Case cases[] = {
        {"a flipped ciphertext byte",
         [&] {
             std::string r = record;
             // Offset 7 + 12 + 3 is the fourth ciphertext byte, past the prefix and the nonce.
             r[7 + 12 + 3] ^= 1;
             return r;
         },
         refused},
        {"a flipped tag byte",
         [&] {
             std::string r = record;
             r.back() ^= 0x80;
             return r;
         },
         refused},
        {"a truncated record", [&] { return record.substr(0, 7 + 20); }, refused},
        {"another user's key",
         [&] {
             // The key has the right length but different bytes, so the tag check fails.
             writeKey(std::string(32, 'k'));
             return record;
         },
         refused},
        {"a missing key",
         [&] {
             ::unlink(keyPath().c_str());
             return record;
         },
         "secret store: key file " + keyPath() + ": no such file or directory"},
        {"a damaged key",
         [&] {
             writeKey(key.substr(0, 16));
             return record;
         },
         "secret store: key file " + keyPath() + " is damaged (not a 32-byte key)"},
        {"a key that cannot be read",
         [&] {
             ::unlink(keyPath().c_str());
             ::mkdir(keyPath().c_str(), 0700);
             return record;
         },
         "secret store: key file " + keyPath() + ": is a directory"},
    };
    // Each case starts from the original key: a directory left by the previous case is removed and
    // the key is rewritten before arranging.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::rmdir(keyPath().c_str());
        writeKey(key);
        const std::string input = c.arrange();
        auto got = Unprotect(input);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
        // No message may contain the secret value.
        EXPECT_EQ(got.error().message().find(value), std::string::npos);
    }
    // A missing key is not silently replaced when reading.
    ::rmdir(keyPath().c_str());
    // Reading with the key gone fails and must not create a new key; access confirms the file is
    // still absent.
    EXPECT_FALSE(Unprotect(record));
    EXPECT_NE(::access(keyPath().c_str(), F_OK), 0);
}

// Unprotect and Protect run in a child through inChild, which returns the string the child
// produced; both must refuse an unsafe key file with the same message, or both succeed for a
// private one.
TEST_F(SecretTest, KeyFileMustBeAPrivateRegularFileOfThisUser) {
    const std::string record = *Protect("value");
    const std::string path = keyPath();
    const std::string elsewhere = tmp / "elsewhere.key";
    auto modeMessage = [&](const char* mode) {
        return "secret store: key file " + path + " is open to other users (mode " + mode +
               "); make it private with chmod 600 " + path;
    };
    struct Case {
        std::string what;
        std::function<void()> arrange;  // changes the good key file in place
        std::string message;            // empty: the key is used
    };
    // 0400 is accepted, so only group and other bits are refused. Ownership by another uid is
    // refused even at mode 0600, and a link is refused even when its target is private.
    const Case cases[] = {
        {"private and read-only", [&] { ::chmod(path.c_str(), 0400); }, ""},
        {"readable by all, in a folder open to all",
         [&] {
             ::chmod(path.c_str(), 0644);
             ::chmod((tmp / "config/boxwarden").c_str(), 0755);
         },
         modeMessage("0644")},
        {"readable by the group", [&] { ::chmod(path.c_str(), 0640); }, modeMessage("0640")},
        {"writable by others", [&] { ::chmod(path.c_str(), 0602); }, modeMessage("0602")},
        {"another user's file", [&] { ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0); },
         "secret store: key file " + path + " belongs to uid 1000, not to this user (uid " +
             std::to_string(::geteuid()) + ")"},
        {"a named pipe",
         [&] {
             ::unlink(path.c_str());
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         "secret store: key file " + path + " is not a regular file"},
        {"a link to a private key elsewhere",
         [&] {
             ASSERT_EQ(::rename(path.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         "secret store: key file " + path +
             " is a symbolic link; the key must be a file of its own"},
        {"a link to nowhere, which a first use must not fill",
         [&] {
             ::unlink(path.c_str());
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         "secret store: key file " + path +
             " is a symbolic link; the key must be a file of its own"},
    };
    // Every case restarts from the good key bytes at the real path, with the link target removed.
    const std::string good = fileBytes(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        ::unlink(elsewhere.c_str());
        writeKey(good);
        c.arrange();
        const std::string read = inChild([&] {
            auto got = Unprotect(record);
            return got ? *got : got.error().message();
        });
        EXPECT_EQ(read, c.message.empty() ? "value" : c.message);
        const std::string sealed = inChild([] {
            auto got = Protect("other");
            return got ? std::string("sealed") : got.error().message();
        });
        EXPECT_EQ(sealed, c.message.empty() ? "sealed" : c.message);
    }
    // In the last case Protect must not have created a key through the dangling link, so its
    // target stays absent.
    EXPECT_NE(::access(elsewhere.c_str(), F_OK), 0) << "a key was written through the link";
}

// Eight threads call Protect at once with no key yet; every record must open with the single key
// left afterwards, which shows that no thread sealed under a key that another thread then
// replaced.
TEST_F(SecretTest, ConcurrentFirstUseEndsWithOneKey) {
    constexpr int kWriters = 8;
    std::vector<std::string> records(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        // value_or("") turns a failed Protect into an empty record, which the Unprotect check
        // below then rejects.
        threads.emplace_back(
            [&, i] { records[i] = Protect("value" + std::to_string(i)).value_or(""); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kWriters; ++i) {
        auto back = Unprotect(records[i]);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, "value" + std::to_string(i));
    }
}

}  // namespace
}  // namespace boxwarden::secret
