// The source hash of a build folder: what decides whether an agent image
// must be built again. It is paid at every start, so every file is read
// once when it fits the buffer, and scanned for CR LF at memory speed.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/files.h"
#include "engine/images.h"

namespace boxwarden::engine {

namespace {

// Files up to this size are read once; larger ones twice (first to count
// what the line-end rule removes, since the length precedes the content).
constexpr std::size_t kWholeFile = 8 << 20;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Hasher {
  public:
    Hasher() : ctx_(EVP_MD_CTX_new()), buf_(kWholeFile) {}

    Result<void> start() {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            return fail("sha256: cannot start a digest");
        }
        return {};
    }

    void feed(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &size);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < size; ++i) {
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 15];
        }
        return out;
    }

    // Feeds "REL\nLENGTH\n" and the content of the file at `path`, CR LF read as LF.
    Result<void> file(const std::string& path, std::string_view rel);

    // Walks `dir` (shown as `rel`, "" for the top) in lexical order.
    Result<void> folder(const std::string& dir, const std::string& rel);

  private:
    // Reads up to buf_'s size from `offset`; the bytes read.
    Result<std::size_t> readAt(int fd, const std::string& path, off_t offset);

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
    std::vector<char> buf_;
};

// How many CR LF pairs `data` holds; `carry` says a CR ended the previous
// piece, and is set when one ends this one.
std::size_t countCRLF(std::string_view data, bool& carry) {
    std::size_t count = 0;
    if (carry && !data.empty() && data.front() == '\n') ++count;
    const char* p = data.data();
    const char* end = p + data.size();
    while (
        (p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p))))) {
        if (p + 1 < end && p[1] == '\n') ++count;
        ++p;
    }
    carry = !data.empty() && data.back() == '\r';
    return count;
}

// Feeds `data` with every CR that precedes a LF left out; a CR that ends the
// piece is held back until the next piece shows what follows it (`carry`).
void feedNormalised(Hasher& h, std::string_view data, bool& carry) {
    if (carry && (data.empty() || data.front() != '\n')) h.feed("\r");
    carry = false;
    if (!data.empty() && data.back() == '\r') {
        carry = true;
        data.remove_suffix(1);
    }
    for (;;) {
        const auto cr = data.find("\r\n");
        if (cr == std::string_view::npos) break;
        h.feed(data.substr(0, cr));
        data.remove_prefix(cr + 1);
    }
    h.feed(data);
}

}  // namespace

Result<std::size_t> Hasher::readAt(int fd, const std::string& path, off_t offset) {
    std::size_t got = 0;
    while (got < buf_.size()) {
        const ssize_t n =
            ::pread(fd, buf_.data() + got, buf_.size() - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("read " + path, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<void> Hasher::file(const std::string& path, std::string_view rel) {
    // Not blocking: a pipe in the folder must fail here rather than wait for a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(sysError("open " + path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path, errno));
    if (S_ISDIR(st.st_mode)) return fail(sysError("read " + path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("read {}: not a regular file", path);

    // The first piece; for most files the whole of it.
    std::size_t first = TRY(readAt(fd.get(), path, 0));
    std::string_view piece(buf_.data(), first);
    bool carry = false;
    std::size_t length = first - countCRLF(piece, carry);
    const bool whole = first < buf_.size();
    if (!whole) {
        for (off_t offset = static_cast<off_t>(first);;) {
            const std::size_t n = TRY(readAt(fd.get(), path, offset));
            if (n == 0) break;
            length += n - countCRLF(std::string_view(buf_.data(), n), carry);
            offset += static_cast<off_t>(n);
        }
        first = TRY(readAt(fd.get(), path, 0));
    }
    feed(fmt::format("{}\n{}\n", rel, length));
    carry = false;
    std::size_t fed = 0;
    off_t offset = 0;
    for (std::size_t n = first;; n = TRY(readAt(fd.get(), path, offset))) {
        std::string_view data(buf_.data(), n);
        bool counted = carry;
        fed += n - countCRLF(data, counted);
        feedNormalised(*this, data, carry);
        if (whole || n == 0) break;
        offset += static_cast<off_t>(n);
    }
    if (carry) feed("\r");
    // A file that grew or shrank between the two readings would give a hash
    // of neither version.
    if (fed != length) return fail("read {}: the file changed while it was read", path);
    return {};
}

Result<void> Hasher::folder(const std::string& dir, const std::string& rel) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return fail(sysError("open " + dir, errno));
    struct Entry {
        std::string name;
        bool isDir;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (dirent* e = ::readdir(handle.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(handle.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return fail(sysError("lstat " + dir + "/" + e->d_name, errno));
            }
            isDir = S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), isDir});
    }
    if (errno != 0) return fail(sysError("read " + dir, errno));
    handle.reset();
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries) {
        const std::string path = dir + "/" + e.name;
        const std::string entryRel = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.isDir) {
            TRY(folder(path, entryRel));
        } else {
            TRY(file(path, entryRel));
        }
    }
    return {};
}

Result<std::string> sourceHash(const std::string& folder, std::string_view baseHash) {
    Hasher h;
    TRY(h.start());
    h.feed(baseHash);
    h.feed("\n");
    TRY(h.folder(folder, ""));
    return h.hex();
}

}  // namespace boxwarden::engine
