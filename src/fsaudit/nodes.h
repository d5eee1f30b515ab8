// The nodes of one mount: one O_PATH descriptor per inode that the kernel
// knows, opened without following a symbolic link, and the names under which
// each was last reached (for the paths that events show).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace boxwarden::fsaudit {

struct Node;

// One name of a node: the directory node and the name in it.
struct Link {
    Node* parent;
    std::string name;
};

struct Node {
    int fd = -1;  // O_PATH | O_NOFOLLOW, fixed for the node's life
    dev_t dev = 0;
    ino_t ino = 0;

    // Guarded by the table's lock.
    std::uint64_t lookups = 0;                        // the kernel's references
    std::vector<Link> links;                          // most recent last
    std::unordered_map<std::string, Node*> children;  // names in this directory that link here
};

class NodeTable {
  public:
    // `rootFd` is an O_PATH descriptor of the staging folder; the table owns it.
    explicit NodeTable(int rootFd);
    ~NodeTable();
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    Node* root() { return &root_; }

    // Finds `name` below `parent` without following a link, counts one more
    // kernel reference on its node and makes `parent`/`name` its most recent
    // name. Returns the node and fills `st`, or the error number.
    std::pair<Node*, int> lookup(Node* parent, const char* name, struct stat* st);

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

  private:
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

    void linkLocked(Node* child, Node* parent, std::string_view name);
    Node* unlinkLocked(Node* parent, std::string_view name);
    void releaseLocked(Node* node);
    // Closes and frees the nodes released under `lock`, after dropping it:
    // the last close of a removed file may take a while.
    void unlockAndDestroy(std::unique_lock<std::mutex>& lock);

    std::mutex mu_;
    std::vector<Node*> released_;  // guarded by mu_
    Node root_;
    std::unordered_map<Key, Node*, KeyHash> byKey_;
};

}  // namespace boxwarden::fsaudit
