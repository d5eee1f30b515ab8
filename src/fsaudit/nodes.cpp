#include "fsaudit/nodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace boxwarden::fsaudit {

namespace {

// Deeper chains than this can only come from a bookkeeping fault; the path
// is cut there rather than looping.
constexpr int kMaxDepth = 4096;

void dropLink(Node* child, Node* parent, std::string_view name) {
    auto& links = child->links;
    links.erase(std::remove_if(links.begin(), links.end(),
                               [&](const Link& l) { return l.parent == parent && l.name == name; }),
                links.end());
}

}  // namespace

NodeTable::NodeTable(int rootFd) {
    root_.fd = rootFd;
    root_.lookups = 1;  // the kernel never forgets the root
}

NodeTable::~NodeTable() {
    for (auto& [key, node] : byKey_) {
        ::close(node->fd);
        delete node;
    }
    ::close(root_.fd);
}

std::pair<Node*, int> NodeTable::lookup(Node* parent, const char* name, struct stat* st) {
    const int fd = ::openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {nullptr, errno};
    if (::fstatat(fd, "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        ::close(fd);
        return {nullptr, err};
    }
    Node* node;
    bool known;
    {
        std::unique_lock lock(mu_);
        auto [it, inserted] = byKey_.try_emplace(Key{st->st_dev, st->st_ino}, nullptr);
        known = !inserted;
        if (inserted) {
            it->second = new Node;
            it->second->fd = fd;
            it->second->dev = st->st_dev;
            it->second->ino = st->st_ino;
        }
        node = it->second;
        ++node->lookups;
        linkLocked(node, parent, name);
        unlockAndDestroy(lock);
    }
    if (known) ::close(fd);
    return {node, 0};
}

void NodeTable::addReference(Node* node, Node* parent, std::string_view name) {
    std::unique_lock lock(mu_);
    ++node->lookups;
    linkLocked(node, parent, name);
    unlockAndDestroy(lock);
}

void NodeTable::forget(Node* node, std::uint64_t count) {
    if (node == &root_) return;
    std::unique_lock lock(mu_);
    node->lookups -= std::min(node->lookups, count);
    releaseLocked(node);
    unlockAndDestroy(lock);
}

void NodeTable::removed(Node* parent, std::string_view name) {
    std::unique_lock lock(mu_);
    if (Node* child = unlinkLocked(parent, name)) releaseLocked(child);
    unlockAndDestroy(lock);
}

void NodeTable::renamed(Node* parent, std::string_view name, Node* newParent,
                        std::string_view newName, bool exchanged) {
    std::unique_lock lock(mu_);
    Node* moved = unlinkLocked(parent, name);
    Node* other = unlinkLocked(newParent, newName);
    if (moved && moved == other) {
        // Two names of one file: the system leaves both in place.
        linkLocked(moved, parent, name);
        linkLocked(moved, newParent, newName);
        unlockAndDestroy(lock);
        return;
    }
    if (moved) linkLocked(moved, newParent, newName);
    if (other && exchanged) linkLocked(other, parent, name);
    // The kernel holds both while the rename runs, so neither is freed here
    // unless it was only kept as somebody's parent.
    if (other && !exchanged) releaseLocked(other);
    unlockAndDestroy(lock);
}

std::string NodeTable::relativePath(Node* node, std::string_view child) {
    std::vector<std::string> parts;
    {
        std::lock_guard lock(mu_);
        for (int depth = 0; node != &root_ && !node->links.empty() && depth < kMaxDepth; ++depth) {
            parts.push_back(node->links.back().name);
            node = node->links.back().parent;
        }
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        out += *it;
        out += '/';
    }
    out += child;
    return out;
}

void NodeTable::linkLocked(Node* child, Node* parent, std::string_view name) {
    auto it = parent->children.find(std::string(name));
    if (it != parent->children.end()) {
        Node* previous = it->second;
        dropLink(previous, parent, name);
        if (previous == child) {
            child->links.push_back({parent, std::string(name)});
            return;
        }
        it->second = child;
        child->links.push_back({parent, std::string(name)});
        releaseLocked(previous);
        return;
    }
    parent->children.emplace(std::string(name), child);
    child->links.push_back({parent, std::string(name)});
}

Node* NodeTable::unlinkLocked(Node* parent, std::string_view name) {
    auto it = parent->children.find(std::string(name));
    if (it == parent->children.end()) return nullptr;
    Node* child = it->second;
    parent->children.erase(it);
    dropLink(child, parent, name);
    return child;
}

// Frees `node` once neither the kernel nor any child refers to it, and then
// every parent that it alone kept.
void NodeTable::releaseLocked(Node* node) {
    std::vector<Node*> pending{node};
    while (!pending.empty()) {
        Node* n = pending.back();
        pending.pop_back();
        if (n == &root_ || n->lookups != 0 || !n->children.empty()) continue;
        std::erase(pending, n);
        for (const Link& l : n->links) {
            auto it = l.parent->children.find(l.name);
            if (it != l.parent->children.end() && it->second == n) l.parent->children.erase(it);
            pending.push_back(l.parent);
        }
        byKey_.erase(Key{n->dev, n->ino});
        released_.push_back(n);
    }
}

void NodeTable::unlockAndDestroy(std::unique_lock<std::mutex>& lock) {
    if (released_.empty()) return;
    std::vector<Node*> doomed;
    doomed.swap(released_);
    lock.unlock();
    for (Node* n : doomed) {
        ::close(n->fd);
        delete n;
    }
}

}  // namespace boxwarden::fsaudit
