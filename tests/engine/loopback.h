// A TCP server on 127.0.0.1 for the tests' stand-ins (a forwarder to the
// daemon, a registry): it listens on a free port and serves each connection
// on a thread of its own until it stops.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace boxwarden::engine::testing {

class LoopbackServer {
  public:
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    virtual ~LoopbackServer();

    int port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_; }

  protected:
    LoopbackServer();  // listens; throws when it cannot

    // Starts accepting; the last step of a derived class's constructor.
    void start();
    // Stops accepting, ends every connection and waits for them; the first
    // step of a derived class's destructor.
    void stop();
    // Readable once stopping: poll it beside a connection.
    int stopFd() const { return stopPipe_[0]; }

    // Serves one connection; it is closed afterwards.
    virtual void serve(int client) = 0;

  private:
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    bool stopped_ = false;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

}  // namespace boxwarden::engine::testing
