// The nodes of one mount and their descriptors.
//
// The kernel refers to a node from the first lookup of one of its names until
// it forgets it, and it may keep a whole tree's worth of nodes that way. So a
// node does not hold a descriptor for its whole life: descriptors are a cache
// within a budget that all mounts of the process share. A node whose
// descriptor was closed is opened again from its parent and name, without
// following a symbolic link, and only if the device and inode number still
// match; otherwise it is stale (ESTALE), never another file. When the kernel
// holds more nodes than the budget wants, the table names the least recently
// used ones so that the kernel can be asked to forget them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace boxwarden::fsaudit {

struct Node;

// Closes descriptors on a thread of its own. The last close of a removed
// file frees its blocks, and on a file system mounted with `discard` waits
// for the disk to trim them: no request should wait for that, and the agent's
// next request should not wait behind it either.
class LateCloser {
  public:
    // At most `most` descriptors wait to be closed at a time.
    explicit LateCloser(std::size_t most);
    ~LateCloser();  // closes what is still waiting
    LateCloser(const LateCloser&) = delete;
    LateCloser& operator=(const LateCloser&) = delete;

    // Takes `fd` to close soon; false when too many wait already, and then
    // the caller closes it.
    bool take(int fd);

  private:
    void run();

    const std::size_t most_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<int> fds_;   // guarded by mu_
    bool stopping_ = false;  // guarded by mu_
    std::thread thread_;
};

// "/proc/self/fd/N": reopens a descriptor's own inode, never a path.
struct ProcPath {
    explicit ProcPath(int fd);
    const char* c_str() const { return buf; }
    char buf[32];
};

// One name of a node: the directory node and the name in it.
struct Link {
    Node* parent;
    std::string name;
};

// A node's place in one of the table's least-recently-used lists.
struct ListHook {
    Node* prev = nullptr;
    Node* next = nullptr;
    bool linked = false;
};

struct Node {
    dev_t dev = 0;  // identity of the inode, fixed for the node's life
    ino_t ino = 0;
    bool directory = false;

    // Guarded by the table's lock.
    int fd = -1;                 // O_PATH | O_NOFOLLOW while cached, else -1
    unsigned users = 0;          // requests using fd right now; it stays open for them
    bool pinned = false;         // no known name leads here any more: fd stays until forgotten
    std::vector<int> openFiles;  // files open on this inode, a way back to it without names
    int backing = 0;             // the kernel's I/O on this inode, while files use it
    unsigned backingUsers = 0;
    std::uint64_t lookups = 0;                        // the kernel's references
    std::vector<Link> links;                          // most recent last
    std::unordered_map<std::string, Node*> children;  // names in this directory that link here
    ListHook byDescriptor;                            // while fd is cached and may be closed
    ListHook byUse;  // until offered for forgetting; back in at the next use
};

// How many node descriptors the mounts of one process may hold together.
class DescriptorBudget {
  public:
    explicit DescriptorBudget(std::size_t limit) : limit_(limit) {}
    std::size_t limit() const { return limit_; }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  private:
    friend class NodeTable;
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

class NodeTable;

// A node's descriptor, kept open for as long as this is held.
class NodeFd {
  public:
    NodeFd() = default;
    NodeFd(NodeFd&& other) noexcept { *this = std::move(other); }
    NodeFd& operator=(NodeFd&& other) noexcept;
    ~NodeFd() { reset(); }

    int fd() const { return fd_; }
    int error() const { return err_; }  // 0 when fd() is usable
    void reset();

  private:
    friend class NodeTable;
    NodeFd(NodeTable* table, Node* node, int fd, int err)
        : table_(table), node_(node), fd_(fd), err_(err) {}

    NodeTable* table_ = nullptr;
    Node* node_ = nullptr;
    int fd_ = -1;
    int err_ = EBADF;
};

class NodeTable {
  public:
    // `rootFd` is an O_PATH descriptor of the staging folder; the table owns it.
    NodeTable(int rootFd, DescriptorBudget& budget);
    ~NodeTable();
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    Node* root() { return &root_; }

    // The node's descriptor, opened again from its names when it was closed.
    NodeFd open(Node* node);

    // Finds `name` below `parent` without following a link, counts one more
    // kernel reference on its node and makes `parent`/`name` its most recent
    // name. Fills `st`; `fd` holds the node's descriptor on success.
    struct Found {
        Node* node = nullptr;
        NodeFd fd;
        int err = 0;
    };
    Found lookup(Node* parent, const char* name, struct stat* st);

    // The descriptor of the node known as `parent`/`name`, if the kernel knows
    // one: held across a removal, so that a node the kernel still uses keeps
    // its inode once no name leads to it.
    NodeFd openEntry(Node* parent, std::string_view name);

    // A file opened on the node's inode, until closed(): while it is open,
    // the node's descriptor can be had again from it even when no name
    // leads to the inode any more.
    void opened(Node* node, int fd);
    void closed(Node* node, int fd);

    // The kernel does the I/O of all files open on one inode through one
    // backing id: it refuses a second while the first is in use. `make`
    // registers it for the first of them (returning the id, or 0 when it
    // cannot); the last one's close returns it for unregistering (else 0).
    template <class Make>
    int shareBacking(Node* node, Make&& make) {
        std::lock_guard lock(mu_);
        if (node->backing == 0) node->backing = make();
        if (node->backing != 0) ++node->backingUsers;
        return node->backing;
    }
    int unshareBacking(Node* node);

    // One more kernel reference on a node that gained the name `parent`/`name`
    // (a hard link made through the mount).
    void addReference(Node* node, Node* parent, std::string_view name);

    // The kernel dropped `count` references.
    void forget(Node* node, std::uint64_t count);

    // Bookkeeping after the staging side has removed or moved a name.
    void removed(Node* parent, std::string_view name);
    void renamed(Node* parent, std::string_view name, Node* newParent, std::string_view newName,
                 bool exchanged);

    // The names along the most recent parent links from the root down to
    // `node`, each followed by "/", then `child`; empty parts are skipped.
    std::string relativePath(Node* node, std::string_view child);

    // Waits until the kernel holds more nodes than the budget wants, then
    // returns names of the least recently used ones for the kernel to forget:
    // files and links that are not open. A node is offered once until it is
    // used again. Returns nothing once
    // stopSurplus() was called. The parents are only identities here: they
    // may be gone by the time the caller names them to the kernel.
    std::vector<Link> surplus();
    void stopSurplus();

    // How many nodes the kernel holds (for the bookkeeping's own checks).
    std::size_t size();

  private:
    template <ListHook Node::*Hook>
    class List {
      public:
        std::size_t size() const { return size_; }
        Node* back() const { return tail_; }
        void pushFront(Node* n);
        void remove(Node* n);

      private:
        Node* head_ = nullptr;
        Node* tail_ = nullptr;
        std::size_t size_ = 0;
    };

    struct Key {
        dev_t dev;
        ino_t ino;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::uint64_t>()(k.ino) ^ (std::hash<std::uint64_t>()(k.dev) << 1);
        }
    };

    friend class NodeFd;
    void release(Node* node);

    // A descriptor with one more user on its node (none for the root).
    struct Held {
        Node* node;
        int fd;
        int err;
    };
    NodeFd wrap(const Held& held);
    // The descriptor of the node known as `parent`/`name` if it is cached;
    // otherwise none, and nothing is opened.
    NodeFd cachedEntry(Node* parent, std::string_view name);
    Held openLocked(Node* node, std::unique_lock<std::mutex>& lock, int depth);
    void useLocked(Node* node);
    void cacheLocked(Node* node, int fd);
    void dropLocked(Node* node);
    void evictLocked();
    void linkLocked(Node* child, Node* parent, std::string_view name);
    Node* unlinkLocked(Node* parent, std::string_view name);
    void orphanLocked(Node* node);
    void unpinLocked(Node* node);
    void releaseLocked(Node* node);
    // Closes the descriptors and frees the nodes let go of under `lock`,
    // after dropping it: the last close of a removed file may take a while.
    void unlockAndClose(std::unique_lock<std::mutex>& lock);

    DescriptorBudget& budget_;
    std::mutex mu_;
    std::vector<int> closing_;  // guarded by mu_
    // Descriptors of nodes that had lost all their names: their close may
    // free the file.
    std::vector<int> closingLate_;  // guarded by mu_
    std::vector<Node*> released_;   // guarded by mu_
    LateCloser lateCloser_;
    Node root_;
    std::unordered_map<Key, Node*, KeyHash> byKey_;
    // Cached descriptors that may be closed, coldest last. Folders go last:
    // one that the staging side moves away while the agent works in it
    // (its working directory, say) can be reached only through its
    // descriptor.
    List<&Node::byDescriptor>& descriptorsOf(Node* n) {
        return n->directory ? folderDescriptors_ : fileDescriptors_;
    }
    List<&Node::byDescriptor> fileDescriptors_;
    List<&Node::byDescriptor> folderDescriptors_;
    List<&Node::byUse> uses_;  // coldest last
    std::condition_variable surplusWanted_;
    bool stopping_ = false;
};

}  // namespace boxwarden::fsaudit
