#include "engine/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/system_error.h"

namespace boxwarden::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

using ResponseParser = http::response_parser<http::buffer_body>;

// A socket error in the program's words; the daemon hanging up is named as such.
std::string describeDaemonError(const error_code& ec) {
    if (ec == asio::error::eof || ec == http::error::end_of_stream)
        return "connection closed by the daemon";
    return describe(ec);
}

// One connection for one exchange. Every asynchronous step runs to its end on
// the connection's own io_context in the calling thread; when the context
// ends, a handler posted from the cancelling thread closes the socket, which
// ends the pending step at once.
//
// The connection is also the byte stream that Beast reads and writes HTTP
// over, whatever lies under it (a unix socket, TCP or TLS): Beast's reader and
// writer are then compiled once, not once for each kind of socket.
class Connection {
  public:
    using executor_type = asio::any_io_executor;
    using Handler = std::move_only_function<void(error_code, std::size_t)>;

    explicit Connection(const Context& ctx)
        : ioc_(std::make_shared<asio::io_context>(1)), ctx_(ctx) {}
    virtual ~Connection() = default;

    // Connects and, for TLS, shakes hands.
    virtual error_code connect() = 0;

    error_code write(http::request<http::string_body>& request) {
        return run([&](auto handler) { http::async_write(*this, request, std::move(handler)); });
    }

    error_code readHeader(ResponseParser& parser) {
        return run([&](auto handler) {
            http::async_read_header(*this, buffer_, parser, std::move(handler));
        });
    }

    // Reads once from the socket (unless bytes wait in the buffer) and parses
    // what came; body bytes go into the parser's buffer.
    error_code readSome(ResponseParser& parser) {
        return run([&](auto handler) {
            http::async_read_some(*this, buffer_, parser, std::move(handler));
        });
    }

    // From here on an ending context closes the connection. The callback may
    // still be running while the connection is destroyed, so it holds the
    // io_context alive itself and only posts: posted work runs only inside
    // run(), that is, while the connection exists.
    void watch() {
        registration_ = ctx_.onDone([ioc = ioc_, this] { asio::post(*ioc, [this] { abort(); }); });
    }

    // The byte stream, as Beast uses it.
    executor_type get_executor() { return ioc_->get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                // Reading into the first buffer with room is a valid partial read.
                asio::mutable_buffer first;
                for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b);
                     ++it) {
                    if ((first = *it).size() > 0) break;
                }
                readBytes(first, Handler(std::move(handler)));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                writeBytes(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(b),
                                                           asio::buffer_sequence_end(b)),
                           Handler(std::move(handler)));
            },
            token, buffers);
    }

  protected:
    virtual void readBytes(asio::mutable_buffer buffer, Handler handler) = 0;
    virtual void writeBytes(std::vector<asio::const_buffer> buffers, Handler handler) = 0;
    virtual void abort() = 0;

    // Starts one asynchronous operation with a completion handler and runs it to its end.
    template <class Initiate>
    error_code run(Initiate initiate) {
        if (ctx_.done()) return asio::error::operation_aborted;
        std::optional<error_code> result;
        initiate([&result](error_code ec, auto&&...) { result = ec; });
        ioc_->restart();
        ioc_->run();
        if (!result) return asio::error::operation_aborted;
        return *result;
    }

    std::shared_ptr<asio::io_context> ioc_;

  private:
    Context ctx_;
    Context::Registration registration_;
    beast::flat_buffer buffer_;
};

template <class Stream>
class StreamConnection : public Connection {
  public:
    template <class... Args>
    explicit StreamConnection(const Context& ctx, Args&&... args)
        : Connection(ctx), stream_(*ioc_, std::forward<Args>(args)...) {}

  protected:
    void readBytes(asio::mutable_buffer buffer, Handler handler) override {
        stream_.async_read_some(buffer, std::move(handler));
    }

    void writeBytes(std::vector<asio::const_buffer> buffers, Handler handler) override {
        stream_.async_write_some(std::move(buffers), std::move(handler));
    }

    void abort() override {
        error_code ignored;
        beast::get_lowest_layer(stream_).close(ignored);
    }

    Stream stream_;
};

class UnixConnection final : public StreamConnection<asio::local::stream_protocol::socket> {
  public:
    UnixConnection(const Context& ctx, const std::string& path)
        : StreamConnection(ctx), path_(path) {}

    error_code connect() override {
        asio::local::stream_protocol::endpoint endpoint(path_);
        return run([&](auto handler) { stream_.async_connect(endpoint, std::move(handler)); });
    }

  private:
    std::string path_;
};

// Resolves and connects a TCP socket (the lowest layer of a plain or TLS stream).
template <class Run>
error_code connectTcp(asio::io_context& ioc, asio::ip::tcp::socket& socket,
                      const ClientConfig& config, Run&& run) {
    error_code ec;
    asio::ip::tcp::resolver::results_type endpoints;
    asio::ip::tcp::resolver resolver(ioc);
    ec = run([&](auto handler) {
        resolver.async_resolve(
            config.address, config.port,
            [&, handler = std::move(handler)](error_code e, auto results) mutable {
                endpoints = std::move(results);
                handler(e);
            });
    });
    if (ec) return ec;
    return run([&](auto handler) { asio::async_connect(socket, endpoints, std::move(handler)); });
}

class TcpConnection final : public StreamConnection<asio::ip::tcp::socket> {
  public:
    TcpConnection(const Context& ctx, const ClientConfig& config)
        : StreamConnection(ctx), config_(config) {}

    error_code connect() override {
        return connectTcp(*ioc_, stream_, config_,
                          [this](auto initiate) { return run(std::move(initiate)); });
    }

  private:
    const ClientConfig& config_;
};

class TlsConnection final : public StreamConnection<beast::ssl_stream<asio::ip::tcp::socket>> {
  public:
    TlsConnection(const Context& ctx, const ClientConfig& config, ssl::context& tls)
        : StreamConnection(ctx, tls), config_(config) {}

    error_code connect() override {
        error_code ec = connectTcp(*ioc_, beast::get_lowest_layer(stream_), config_,
                                   [this](auto initiate) { return run(std::move(initiate)); });
        if (ec) return ec;
        if ((ec = expectPeer())) return ec;
        return run([&](auto handler) {
            stream_.async_handshake(ssl::stream_base::client, std::move(handler));
        });
    }

  private:
    // Names the daemon for SNI and, when verifying, binds the certificate
    // check to the host of DOCKER_HOST (an IP address or a DNS name).
    error_code expectPeer() {
        SSL* handle = stream_.native_handle();
        error_code notIp;
        asio::ip::make_address(config_.address, notIp);
        if (notIp && !SSL_set_tlsext_host_name(handle, config_.address.c_str())) {
            return {static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()};
        }
        if (!config_.tlsVerify) {
            stream_.set_verify_mode(ssl::verify_none);
            return {};
        }
        stream_.set_verify_mode(ssl::verify_peer);
        X509_VERIFY_PARAM* param = SSL_get0_param(handle);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int ok = notIp ? X509_VERIFY_PARAM_set1_host(param, config_.address.c_str(), 0)
                       : X509_VERIFY_PARAM_set1_ip_asc(param, config_.address.c_str());
        if (!ok) return {static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()};
        return {};
    }

    const ClientConfig& config_;
};

// The newest OpenSSL error as text, for failures while loading the TLS files.
std::string sslErrorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

struct Transport::Impl {
    ClientConfig config;
    std::optional<ssl::context> tls;
    std::string hostHeader;

    std::unique_ptr<Connection> connection(const Context& ctx) {
        if (config.proto == ClientConfig::Proto::unix) {
            return std::make_unique<UnixConnection>(ctx, config.socketPath);
        }
        if (tls) return std::make_unique<TlsConnection>(ctx, config, *tls);
        return std::make_unique<TcpConnection>(ctx, config);
    }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

Result<std::shared_ptr<const Transport>> Transport::Open(const ClientConfig& config) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    if (config.proto == ClientConfig::Proto::unix) {
        // The daemon ignores the name; any valid host keeps HTTP/1.1 happy.
        impl->hostHeader = "docker";
    } else {
        bool ipv6 = config.address.find(':') != std::string::npos;
        impl->hostHeader = (ipv6 ? "[" + config.address + "]" : config.address) + ":" + config.port;
    }

    if (config.proto == ClientConfig::Proto::tcp && config.tls) {
        try {
            ssl::context& tls = impl->tls.emplace(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
            std::string ca = config.certPath + "/ca.pem";
            std::string cert = config.certPath + "/cert.pem";
            std::string key = config.certPath + "/key.pem";
            if (config.tlsVerify && config.systemCA) {
                if (SSL_CTX_set_default_verify_paths(tls.native_handle()) != 1) {
                    return fail("load the system's CA certificates: {}", sslErrorText());
                }
            } else if (config.tlsVerify && SSL_CTX_load_verify_locations(
                                               tls.native_handle(), ca.c_str(), nullptr) != 1) {
                return fail("load CA certificate {}: {}", ca, sslErrorText());
            }
            // A daemon that asks for a client certificate gets the pair from
            // DOCKER_CERT_PATH; without one the handshake goes on without it.
            if (fileExists(cert) || fileExists(key)) {
                if (SSL_CTX_use_certificate_chain_file(tls.native_handle(), cert.c_str()) != 1) {
                    return fail("load client certificate {}: {}", cert, sslErrorText());
                }
                if (SSL_CTX_use_PrivateKey_file(tls.native_handle(), key.c_str(),
                                                SSL_FILETYPE_PEM) != 1) {
                    return fail("load client key {}: {}", key, sslErrorText());
                }
            }
        } catch (const boost::system::system_error& e) {
            return fail("set up TLS: {}", e.what());
        }
    }
    return std::shared_ptr<const Transport>(new Transport(std::move(impl)));
}

namespace {

// The first header called `name` (compared without case), or "".
std::string_view findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

// One request on its own connection, from its head on: the body is read in
// pieces into the caller's buffer, so a stream that never ends (a followed
// log) is never held whole.
class Exchange final : public ResponseStream {
  public:
    // `ctx` ends the connection; `cancel` ends `ctx` (close()).
    Exchange(const Context& ctx, CancelFunc cancel, std::string what)
        : ctx_(ctx), cancel_(std::move(cancel)), what_(std::move(what)) {
        // A stream's length is whatever the daemon sends; readAll() limits
        // what is kept. (Beast 1.74 compares a length with an empty limit
        // as if the limit were below it, so "no limit" is the largest one.)
        parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    // Connects, sends and reads the response's head.
    Result<void> start(Transport::Impl& impl, http::request<http::string_body>& message);

    Result<std::size_t> read(std::span<char> buf) override {
        if (closed_) return fail("read {}: the stream is closed", what_);
        if (buf.empty()) return 0;
        while (!parser_.is_done()) {
            if (pending_) return fail(failure("read response", pending_));
            auto& body = parser_.get().body();
            body.data = buf.data();
            body.size = buf.size();
            error_code ec = conn_->readSome(parser_);
            std::size_t n = buf.size() - body.size;
            if (ec == http::error::need_buffer) ec = {};
            // Bytes that came before a failure are handed over first.
            if (ec) pending_ = ec;
            if (n > 0) return n;
        }
        return 0;
    }

    void close() override {
        closed_ = true;
        cancel_();
    }

  private:
    // A failure after the context ended is the context's doing, whatever the
    // socket says; after close() it is the closing.
    Error failure(std::string_view step, const error_code& ec) const {
        if (closed_) return errorf("read {}: the stream is closed", what_);
        if (auto err = ctx_.err()) return *err;
        return errorf("{}: {}: {}", what_, step, describeDaemonError(ec));
    }

    Context ctx_;
    CancelFunc cancel_;
    std::string what_;  // "METHOD TARGET", for messages
    std::unique_ptr<Connection> conn_;
    ResponseParser parser_;
    error_code pending_;
    std::atomic<bool> closed_{false};
};

}  // namespace

Result<void> Exchange::start(Transport::Impl& impl, http::request<http::string_body>& message) {
    try {
        conn_ = impl.connection(ctx_);
        conn_->watch();
        if (error_code ec = conn_->connect()) {
            if (auto err = ctx_.err()) return fail(*err);
            return fail("cannot connect to the Docker daemon at {}: {}", impl.config.host,
                        describeDaemonError(ec));
        }
        if (error_code ec = conn_->write(message)) return fail(failure("send", ec));
        if (error_code ec = conn_->readHeader(parser_)) return fail(failure("read response", ec));
    } catch (const std::exception& e) {
        // Asio reports resource exhaustion (no io_context, no socket) by throwing.
        return fail("{}: {}", what_, e.what());
    }
    const auto& head = parser_.get();
    status = head.result_int();
    reason = std::string(head.reason());
    for (const auto& field : head) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return {};
}

Result<std::unique_ptr<ResponseStream>> Transport::open(const Context& ctx,
                                                        const HttpRequest& request) const {
    if (auto err = ctx.err()) return fail(*err);

    http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) return fail("unknown HTTP method {}", request.method);

    http::request<http::string_body> message{verb, request.target, 11};
    message.set(http::field::host, impl_->hostHeader);
    message.set(http::field::user_agent, "boxwarden/" BOXWARDEN_VERSION);
    if (!request.contentType.empty()) message.set(http::field::content_type, request.contentType);
    message.body() = request.body;
    message.keep_alive(false);
    message.prepare_payload();

    // A context of its own, so that close() can end the connection.
    auto [own, cancel] = withCancel(ctx);
    auto exchange = std::make_unique<Exchange>(
        own, cancel, fmt::format("{} {}", request.method, request.target));
    TRY(exchange->start(*impl_, message));
    return exchange;
}

Result<std::string> ResponseStream::readAll(std::size_t limit) {
    std::string body;
    // Pieces come as the daemon writes them, mostly small: appending each
    // costs less than a buffer grown ahead of them (and cleared each time).
    char piece[16384];
    for (;;) {
        const std::size_t n = TRY(read(piece));
        if (n == 0) return body;
        if (body.size() + n > limit) return fail("response body over {} bytes", limit);
        body.append(piece, n);
    }
}

std::string_view ResponseStream::header(std::string_view name) const {
    return findHeader(headers, name);
}

std::string_view HttpResponse::header(std::string_view name) const {
    return findHeader(headers, name);
}

std::string escapeComponent(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace boxwarden::engine
