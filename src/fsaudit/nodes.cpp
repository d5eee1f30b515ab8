#include "fsaudit/nodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace boxwarden::fsaudit {

namespace {

// Deeper chains than this can only come from a bookkeeping fault; the path
// is cut there rather than looping.
constexpr int kMaxDepth = 4096;

// At most this many descriptors of removed files wait for the closing thread.
constexpr std::size_t kMostClosingLate = 64;

void dropLink(Node* child, Node* parent, std::string_view name) {
    auto& links = child->links;
    links.erase(std::remove_if(links.begin(), links.end(),
                               [&](const Link& l) { return l.parent == parent && l.name == name; }),
                links.end());
}

bool isInode(int fd, dev_t dev, ino_t ino) {
    struct stat st;
    return ::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
           st.st_ino == ino;
}

// `name` below the directory `dirFd`, never through a symbolic link, and only
// if it is still the inode `dev`/`ino`.
int openSame(int dirFd, const char* name, dev_t dev, ino_t ino) {
    const int fd = ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || isInode(fd, dev, ino)) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

ProcPath::ProcPath(int fd) {
    std::snprintf(buf, sizeof buf, "/proc/self/fd/%d", fd);
}

template <ListHook Node::*Hook>
void NodeTable::List<Hook>::pushFront(Node* n) {
    ListHook& h = n->*Hook;
    if (h.linked) remove(n);
    h.prev = nullptr;
    h.next = head_;
    if (head_) (head_->*Hook).prev = n;
    head_ = n;
    if (!tail_) tail_ = n;
    h.linked = true;
    ++size_;
}

template <ListHook Node::*Hook>
void NodeTable::List<Hook>::remove(Node* n) {
    ListHook& h = n->*Hook;
    if (!h.linked) return;
    (h.prev ? (h.prev->*Hook).next : head_) = h.next;
    (h.next ? (h.next->*Hook).prev : tail_) = h.prev;
    h = ListHook{};
    --size_;
}

NodeFd& NodeFd::operator=(NodeFd&& other) noexcept {
    if (this != &other) {
        reset();
        table_ = other.table_;
        node_ = other.node_;
        fd_ = other.fd_;
        err_ = other.err_;
        other.table_ = nullptr;
        other.node_ = nullptr;
        other.fd_ = -1;
        other.err_ = EBADF;
    }
    return *this;
}

void NodeFd::reset() {
    if (table_ && node_) table_->release(node_);
    table_ = nullptr;
    node_ = nullptr;
    fd_ = -1;
    err_ = EBADF;
}

NodeTable::NodeTable(int rootFd, DescriptorBudget& budget)
    : budget_(budget),
      // Waiting descriptors are beyond the budget: a few, against its size.
      lateCloser_(std::clamp<std::size_t>(budget.limit() / 4, 1, kMostClosingLate)) {
    root_.fd = rootFd;
    root_.lookups = 1;  // the kernel never forgets the root
}

NodeTable::~NodeTable() {
    for (auto& [key, node] : byKey_) {
        if (node->fd >= 0) {
            ::close(node->fd);
            budget_.held_.fetch_sub(1, std::memory_order_relaxed);
        }
        delete node;
    }
    ::close(root_.fd);
}

NodeFd NodeTable::open(Node* node) {
    if (node == &root_) return NodeFd(nullptr, nullptr, root_.fd, 0);
    std::unique_lock lock(mu_);
    const Held held = openLocked(node, lock, 0);
    unlockAndClose(lock);
    return wrap(held);
}

NodeFd NodeTable::wrap(const Held& held) {
    if (held.err != 0) return NodeFd(nullptr, nullptr, -1, held.err);
    return NodeFd(held.node ? this : nullptr, held.node, held.fd, 0);
}

NodeTable::Held NodeTable::openLocked(Node* node, std::unique_lock<std::mutex>& lock, int depth) {
    if (node == &root_) return {nullptr, root_.fd, 0};
    useLocked(node);
    ++node->users;  // keeps the node, and its descriptor once there, while unlocked
    if (node->fd >= 0) return {node, node->fd, 0};
    // An open file is the inode itself, whatever happened to its names. It
    // stays open while the lock is held.
    for (int file : node->openFiles) {
        const int fd = ::open(ProcPath(file).c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) continue;
        if (isInode(fd, node->dev, node->ino)) {
            cacheLocked(node, fd);
            return {node, node->fd, 0};
        }
        ::close(fd);
    }
    // Most recent name first; the names may change while the lock is down.
    for (std::size_t i = node->links.size(); i-- > 0 && depth < kMaxDepth;) {
        if (i >= node->links.size()) continue;
        const Link link = node->links[i];
        const Held dir = openLocked(link.parent, lock, depth + 1);
        if (dir.err != 0) continue;
        lock.unlock();
        const int fd = openSame(dir.fd, link.name.c_str(), node->dev, node->ino);
        lock.lock();
        if (dir.node) dropLocked(dir.node);
        if (fd < 0) continue;
        if (node->fd >= 0) {
            closing_.push_back(fd);  // another request opened it meanwhile
        } else {
            cacheLocked(node, fd);
        }
        return {node, node->fd, 0};
    }
    dropLocked(node);
    return {nullptr, -1, ESTALE};
}

NodeTable::Found NodeTable::lookup(Node* parent, const char* name, struct stat* st) {
    Found found;
    NodeFd dir = open(parent);
    if (dir.error() != 0) {
        found.err = dir.error();
        return found;
    }
    // Most lookups ask again for a name the kernel knows already (every
    // folder along every path it walks). While that node's descriptor is
    // open its inode cannot be freed, so a name that still leads to the
    // same device and inode number leads to that very node: one stat then
    // does, without opening and closing another descriptor.
    if (NodeFd known = cachedEntry(parent, name); known.fd() >= 0) {
        if (::fstatat(dir.fd(), name, st, AT_SYMLINK_NOFOLLOW) != 0) {
            found.err = errno;
            return found;
        }
        if (st->st_dev == known.node_->dev && st->st_ino == known.node_->ino) {
            std::unique_lock lock(mu_);
            found.node = known.node_;
            ++found.node->lookups;
            linkLocked(found.node, parent, name);
            useLocked(found.node);
            unlockAndClose(lock);
            found.fd = std::move(known);
            return found;
        }
    }
    const int fd = ::openat(dir.fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        found.err = errno;
        return found;
    }
    dir.reset();
    if (::fstatat(fd, "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        found.err = errno;
        ::close(fd);
        return found;
    }
    std::unique_lock lock(mu_);
    auto [it, inserted] = byKey_.try_emplace(Key{st->st_dev, st->st_ino}, nullptr);
    if (inserted) {
        it->second = new Node;
        it->second->dev = st->st_dev;
        it->second->ino = st->st_ino;
        it->second->directory = S_ISDIR(st->st_mode);
    }
    Node* node = it->second;
    ++node->users;
    ++node->lookups;
    linkLocked(node, parent, name);
    useLocked(node);
    if (node->fd >= 0) {
        closing_.push_back(fd);
    } else {
        // Its inode number may have been freed and given to another kind of
        // object meanwhile.
        node->directory = S_ISDIR(st->st_mode);
        cacheLocked(node, fd);
    }
    found.node = node;
    found.fd = wrap({node, node->fd, 0});
    unlockAndClose(lock);
    return found;
}

NodeFd NodeTable::cachedEntry(Node* parent, std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = parent->children.find(std::string(name));
    if (it == parent->children.end() || it->second->fd < 0) return NodeFd();
    Node* node = it->second;
    ++node->users;
    return NodeFd(this, node, node->fd, 0);
}

NodeFd NodeTable::openEntry(Node* parent, std::string_view name) {
    std::unique_lock lock(mu_);
    Held held{nullptr, -1, ENOENT};
    auto it = parent->children.find(std::string(name));
    if (it != parent->children.end()) held = openLocked(it->second, lock, 0);
    unlockAndClose(lock);
    return wrap(held);
}

void NodeTable::opened(Node* node, int fd) {
    std::lock_guard lock(mu_);
    node->openFiles.push_back(fd);
}

void NodeTable::closed(Node* node, int fd) {
    std::lock_guard lock(mu_);
    std::erase(node->openFiles, fd);
}

int NodeTable::unshareBacking(Node* node) {
    std::lock_guard lock(mu_);
    if (node->backingUsers == 0 || --node->backingUsers > 0) return 0;
    return std::exchange(node->backing, 0);
}

void NodeTable::addReference(Node* node, Node* parent, std::string_view name) {
    std::unique_lock lock(mu_);
    ++node->lookups;
    linkLocked(node, parent, name);
    unlockAndClose(lock);
}

void NodeTable::forget(Node* node, std::uint64_t count) {
    if (node == &root_) return;
    std::unique_lock lock(mu_);
    node->lookups -= std::min(node->lookups, count);
    releaseLocked(node);
    unlockAndClose(lock);
}

void NodeTable::removed(Node* parent, std::string_view name) {
    std::unique_lock lock(mu_);
    if (Node* child = unlinkLocked(parent, name)) orphanLocked(child);
    unlockAndClose(lock);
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
        unlockAndClose(lock);
        return;
    }
    if (moved) linkLocked(moved, newParent, newName);
    if (other && exchanged) linkLocked(other, parent, name);
    // The kernel holds both while the rename runs, so neither is freed here
    // unless it was only kept as somebody's parent.
    if (other && !exchanged) orphanLocked(other);
    unlockAndClose(lock);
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

std::vector<Link> NodeTable::surplus() {
    // Forgetting starts above three quarters of the budget and goes down to
    // half of it, so it runs in batches and leaves the recent nodes alone.
    const std::size_t high = budget_.limit() - budget_.limit() / 4;
    const std::size_t low = budget_.limit() / 2;
    std::unique_lock lock(mu_);
    surplusWanted_.wait(lock, [&] { return stopping_ || uses_.size() > high; });
    std::vector<Link> names;
    while (!stopping_ && uses_.size() > low) {
        Node* n = uses_.back();
        uses_.remove(n);
        // The kernel drops a name that is in use too, and then shows the
        // working directory or open file behind it as "(deleted)" in /proc.
        // So folders, which may be somebody's working directory, and open
        // files stay; folders are few next to files, and once their
        // descriptors are closed they cost only memory.
        if (n->directory || !n->openFiles.empty()) continue;
        names.insert(names.end(), n->links.begin(), n->links.end());
    }
    return names;
}

void NodeTable::stopSurplus() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    surplusWanted_.notify_all();
}

std::size_t NodeTable::size() {
    std::lock_guard lock(mu_);
    return byKey_.size();
}

void NodeTable::release(Node* node) {
    std::unique_lock lock(mu_);
    dropLocked(node);
    unlockAndClose(lock);
}

void NodeTable::useLocked(Node* node) {
    if (node->fd >= 0 && !node->pinned) descriptorsOf(node).pushFront(node);
    const bool wasOffered = !node->byUse.linked;
    uses_.pushFront(node);
    if (wasOffered && uses_.size() == budget_.limit() - budget_.limit() / 4 + 1)
        surplusWanted_.notify_one();
}

void NodeTable::cacheLocked(Node* node, int fd) {
    node->fd = fd;
    budget_.held_.fetch_add(1, std::memory_order_relaxed);
    if (!node->pinned) descriptorsOf(node).pushFront(node);
    evictLocked();
}

void NodeTable::dropLocked(Node* node) {
    --node->users;
    releaseLocked(node);
}

// Closes the least recently used descriptors that no request is using until
// the process is within its budget again.
void NodeTable::evictLocked() {
    for (auto* list : {&fileDescriptors_, &folderDescriptors_}) {
        Node* n = list->back();
        while (n && budget_.held() > budget_.limit()) {
            Node* warmer = n->byDescriptor.prev;
            if (n->users == 0) {
                list->remove(n);
                closing_.push_back(n->fd);
                n->fd = -1;
                budget_.held_.fetch_sub(1, std::memory_order_relaxed);
            }
            n = warmer;
        }
    }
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
        unpinLocked(child);
        // Replaced on the staging side: the kernel may still use it.
        orphanLocked(previous);
        return;
    }
    parent->children.emplace(std::string(name), child);
    child->links.push_back({parent, std::string(name)});
    unpinLocked(child);
}

Node* NodeTable::unlinkLocked(Node* parent, std::string_view name) {
    auto it = parent->children.find(std::string(name));
    if (it == parent->children.end()) return nullptr;
    Node* child = it->second;
    parent->children.erase(it);
    dropLink(child, parent, name);
    return child;
}

// A node that lost its last known name cannot be opened again by name, so
// while the kernel still uses it (an open file that was removed, say) its
// descriptor stays.
void NodeTable::orphanLocked(Node* node) {
    if (node->links.empty() && node->lookups != 0) {
        node->pinned = true;
        descriptorsOf(node).remove(node);
    }
    releaseLocked(node);
}

void NodeTable::unpinLocked(Node* node) {
    if (!node->pinned) return;
    node->pinned = false;
    if (node->fd >= 0) descriptorsOf(node).pushFront(node);
}

// Frees `node` once neither the kernel, a request nor any child refers to
// it, and then every parent that it alone kept.
void NodeTable::releaseLocked(Node* node) {
    std::vector<Node*> pending{node};
    while (!pending.empty()) {
        Node* n = pending.back();
        pending.pop_back();
        if (n == &root_ || n->lookups != 0 || n->users != 0 || !n->children.empty()) continue;
        std::erase(pending, n);
        for (const Link& l : n->links) {
            auto it = l.parent->children.find(l.name);
            if (it != l.parent->children.end() && it->second == n) l.parent->children.erase(it);
            pending.push_back(l.parent);
        }
        const bool nameless = n->links.empty();
        n->links.clear();
        byKey_.erase(Key{n->dev, n->ino});
        descriptorsOf(n).remove(n);
        uses_.remove(n);
        if (n->fd >= 0) {
            (nameless ? closingLate_ : closing_).push_back(n->fd);
            n->fd = -1;
            budget_.held_.fetch_sub(1, std::memory_order_relaxed);
        }
        released_.push_back(n);
    }
}

void NodeTable::unlockAndClose(std::unique_lock<std::mutex>& lock) {
    if (closing_.empty() && closingLate_.empty() && released_.empty()) return;
    std::vector<int> fds;
    std::vector<int> late;
    std::vector<Node*> nodes;
    fds.swap(closing_);
    late.swap(closingLate_);
    nodes.swap(released_);
    lock.unlock();
    for (int fd : fds) ::close(fd);
    for (int fd : late) {
        if (!lateCloser_.take(fd)) ::close(fd);
    }
    for (Node* n : nodes) delete n;
}

LateCloser::LateCloser(std::size_t most) : most_(most) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Then every descriptor is closed where it is let go of.
    }
}

LateCloser::~LateCloser() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool LateCloser::take(int fd) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable() || stopping_ || fds_.size() >= most_) return false;
    fds_.push_back(fd);
    lock.unlock();
    wake_.notify_one();
    return true;
}

void LateCloser::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [this] { return !fds_.empty() || stopping_; });
        if (fds_.empty()) return;  // stopping, with nothing left
        std::vector<int> fds;
        fds.swap(fds_);
        lock.unlock();
        for (int fd : fds) ::close(fd);
        lock.lock();
    }
}

}  // namespace boxwarden::fsaudit
