/*
 * Starts loopback servers for the proxy tests. One io_context, run on a single background thread,
 * accepts on two ports and spawns a coroutine for each connection: either a byte echo, or an
 * HTTP/1.1 origin whose answer is chosen by the request target. The origin reads each request body
 * in 64 KiB pieces while hashing it with SHA-256, then replies, and keeps reading requests on the
 * connection while keep-alive holds. The open-connection and gate counters need no lock because
 * every coroutine runs on that one thread. The TLS peer is a separate openssl s_server child
 * process with a freshly made self-signed certificate, and its destructor kills that process.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio's coroutine frames

#include "upstreams.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// clang-format off
#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it
// clang-format on
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <stdexcept>

namespace proxytest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation store its failure in ec instead of throwing, so each caller checks ec
// after the co_await.
auto noThrow(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// Writes back each chunk exactly as read until a read or write fails, which includes the peer
// closing; the socket is owned by the coroutine frame and goes away with it.
asio::awaitable<void> echo(tcp::socket socket) {
    char buf[65536];
    error_code ec;
    for (;;) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(buf), noThrow(ec));
        if (ec) co_return;
        co_await asio::async_write(socket, asio::buffer(buf, n), noThrow(ec));
        if (ec) co_return;
    }
}

// Returns true only when the write succeeded and the reply allows keep-alive, which tells the
// caller to read another request on the same connection.
asio::awaitable<bool> sendReply(beast::tcp_stream& stream, http::response<http::string_body> res,
                                bool head) {
    res.prepare_payload();
    if (head) res.body().clear();  // the length of the body that a GET would get, and no body
    error_code ec;
    co_await http::async_write(stream, res, noThrow(ec));
    co_return !ec && res.keep_alive();
}

// Streams size bytes from patternByte in 64 KiB blocks through a buffer_body serializer, with
// Content-Length when sized and chunked coding otherwise. It returns true only for a sized reply
// written without error, so after a chunked download the caller ends the connection.
asio::awaitable<bool> download(beast::tcp_stream& stream, unsigned version, std::uint64_t size,
                               bool sized) {
    http::response<http::buffer_body> res{http::status::ok, version};
    if (sized) {
        res.content_length(size);
    } else {
        res.chunked(true);
    }
    http::response_serializer<http::buffer_body> sr(res);
    error_code ec;
    co_await http::async_write_header(stream, sr, noThrow(ec));
    std::string block(1 << 16, '\0');
    // Each pass fills the block starting at the absolute offset, so the pattern continues across
    // blocks; e.g. size 100000 gives passes of 65536 and 34464 bytes, and the second pass has more
    // false.
    for (std::uint64_t off = 0; !ec;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - off));
        for (std::size_t i = 0; i < n; ++i) block[i] = patternByte(off + i);
        off += n;
        // With size 0 the only pass hands over a null buffer with more false, which lets the
        // serializer complete the message.
        res.body().data = n ? block.data() : nullptr;
        res.body().size = n;
        res.body().more = off < size;
        co_await http::async_write(stream, sr, noThrow(ec));
        // need_buffer only means the serializer consumed this block and wants the next one, so it
        // is not treated as a failure.
        if (ec == http::error::need_buffer) ec = {};
        if (sr.is_done()) break;
    }
    co_return sized && !ec;
}

// The origin's connections that are open now, and its requests held at /gate.
// Every coroutine runs on the origin's one thread.
int openConnections = 0;
int gated = 0;

// Counts a connection for its whole lifetime; serveHttp declares one as its first local, so every
// co_return path decrements the count again.
struct Open {
    Open() { ++openConnections; }
    ~Open() { --openConnections; }
};

// Holds the request until `n` requests wait at the gate (or 10 s pass).
asio::awaitable<void> gate(int n) {
    ++gated;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Up to 2000 waits of 5 ms bound the hold at about 10 s, after which the request goes through
    // even if fewer than n have arrived.
    for (int i = 0; i < 2000 && gated < n; ++i) {
        timer.expires_after(std::chrono::milliseconds(5));
        error_code ec;
        co_await timer.async_wait(noThrow(ec));
    }
}

// Handles requests one after another on a connection, numbering them from 1 in served. Each
// request gets a fresh parser, but the flat_buffer is kept, so bytes already read past one request
// start the next.
asio::awaitable<void> serveHttp(tcp::socket socket) {
    const Open open;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    error_code ec;
    for (int served = 1;; ++served) {
        http::request_parser<http::buffer_body> parser;
        // Lifts the parser's default body limit so that large uploads are read and counted instead
        // of being rejected.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        co_await http::async_read_header(stream, buffer, parser, noThrow(ec));
        if (ec) co_return;
        auto& req = parser.get();
        const std::string target(req.target());
        // Recorded before the body is read, so /upload can report whether the client sent chunked
        // coding or a Content-Length.
        const bool chunked = parser.chunked();

        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        std::uint64_t received = 0;
        std::string chunk(1 << 16, '\0');
        // Each read lands in chunk; afterwards body().size holds the unused space, so n is the
        // count just written, e.g. 65536 minus 65000 left gives n = 536.
        while (!parser.is_done()) {
            req.body().data = chunk.data();
            req.body().size = chunk.size();
            co_await http::async_read_some(stream, buffer, parser, noThrow(ec));
            if (ec == http::error::need_buffer) ec = {};
            if (ec) break;
            const std::size_t n = chunk.size() - req.body().size;
            EVP_DigestUpdate(md, chunk.data(), n);
            received += n;
        }
        unsigned char digest[32];
        unsigned len = 0;
        // The digest is finished and the context freed before the error check, so both paths
        // release the context.
        EVP_DigestFinal_ex(md, digest, &len);
        EVP_MD_CTX_free(md);
        if (ec) co_return;

        http::response<http::string_body> res{http::status::ok, req.version()};
        res.keep_alive(req.keep_alive());
        // Only /headers ignores a query string; the other targets are compared whole or by prefix.
        if (target.substr(0, target.find('?')) == "/headers") {
            res.body() =
                "Target: " + target + "\nServed-On-Connection: " + std::to_string(served) + "\n";
            for (const auto& f : req) {
                res.body() += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
            }
            // Adds the hop-by-hop headers Keep-Alive, Trailer and Upgrade, plus
            // Proxy-Authenticate, next to the ordinary X-Kept.
            res.set("Keep-Alive", "timeout=5");
            res.set("Trailer", "X-Sum");
            res.set("Upgrade", "h2c");
            res.set("Proxy-Authenticate", "Basic");
            res.set("X-Kept", "yes");
        } else if (target == "/upload") {
            res.body() = std::to_string(received) + " " + hexDigest(digest, len) + " " +
                         (chunked ? "chunked" : "length");
        } else if (target.starts_with("/download?n=")) {
            const bool sized = target.ends_with("&sized");
            const bool more =
                co_await download(stream, req.version(), std::stoull(target.substr(12)), sized);
            if (!more) co_return;
            // download has already written the whole reply, so the loop skips sendReply.
            continue;
        } else if (target.starts_with("/gate?n=")) {
            // substr(8) skips "/gate?n=".
            co_await gate(std::stoi(target.substr(8)));
            res.body() = "through\n";
        } else if (target == "/open") {
            res.body() = std::to_string(openConnections) + "\n";
        } else if (target == "/stray") {
            // A broken server: after its reply, a reply that nothing asked for.
            res.body() = "ok\n";
            // Sent at once and without HEAD handling, so the extra reply below follows a complete
            // one.
            if (!co_await sendReply(stream, std::move(res), false)) co_return;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(noThrow(ec));
            // Raw bytes bypass Beast, so this reply goes out without any request to answer.
            co_await asio::async_write(stream,
                                       asio::buffer(std::string_view(
                                           "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nstray!\n")),
                                       noThrow(ec));
            if (ec) co_return;
            continue;
        } else if (target == "/redirect") {
            res.result(http::status::found);
            res.set(http::field::location, "/headers");
            res.body() = "moved\n";
        } else {
            res.result(http::status::not_found);
        }
        const bool keepAlive =
            co_await sendReply(stream, std::move(res), req.method() == http::verb::head);
        if (!keepAlive) co_return;
    }
}

// Accepts until the acceptor is closed or cancelled (operation_aborted); any other accept error is
// skipped. Each connection runs as its own detached coroutine on the acceptor's executor, so a
// slow connection does not hold up accepting.
template <class Serve>
asio::awaitable<void> acceptAll(tcp::acceptor& acceptor, Serve serve) {
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(noThrow(ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

struct Upstreams::Impl {
    asio::io_context io;
    tcp::acceptor echo{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::acceptor http{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
};

Upstreams::Upstreams() : impl_(std::make_unique<Impl>()) {
    echoPort_ = impl_->echo.local_endpoint().port();
    httpPort_ = impl_->http.local_endpoint().port();
    impl_->echo.listen(4096);
    impl_->http.listen(4096);
    // The accept loops are spawned before the thread starts, so io.run has work waiting and does
    // not return at once.
    asio::co_spawn(impl_->io, acceptAll(impl_->echo, echo), asio::detached);
    asio::co_spawn(impl_->io, acceptAll(impl_->http, serveHttp), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

Upstreams::~Upstreams() {
    // stop makes run return, leaving pending coroutines unfinished; the join must come before Impl
    // is destroyed so that the thread no longer touches the sockets.
    impl_->io.stop();
    impl_->thread.join();
}

TlsServer::TlsServer() {
    // Makes a fresh self-signed certificate and key for localhost in the temporary directory on
    // each construction.
    const auto made = runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                  "-days", "1", "-subj", "/CN=localhost", "-keyout",
                                  (dir_ / "key.pem"), "-out", (dir_ / "cert.pem")});
    if (made.status != 0) throw std::runtime_error("openssl req: " + made.err);
    // The port is fixed before forking so that the parent and the child agree on it.
    port_ = freePort();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The child sends all three standard streams to /dev/null and then replaces itself with
        // s_server; _exit(127) runs only if exec fails.
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(),
                 "-cert", (dir_ / "cert.pem").c_str(), "-key", (dir_ / "key.pem").c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Tries a TCP connect up to 200 times, 50 ms apart (about 10 s), because s_server starts
    // listening only some time after exec.
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(port_);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("openssl s_server did not start");
}

TlsServer::~TlsServer() {
    // Only a forked child has a positive pid; SIGKILL followed by waitpid ends it and reaps it.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace proxytest
