/*
 * Carries each Docker Engine API call: request builds a versioned target with an escaped query and
 * optional JSON body, open sends it through the shared Transport and turns a status outside
 * 200–399 into the daemon's own message, and send reads the whole body. The API version is fixed
 * by the configuration or negotiated on the first request through a ping, and is kept under mu_
 * with the closed flag. Helpers compare dotted version numbers and decode a container inspection.
 */
#include "engine/client.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/trim.h"
#include "engine/client_internal.h"

namespace boxwarden::engine {

// Wrapped into every 404 error, so callers can tell a missing object from other failures.
const Error ErrNotFound = Error::sentinel("not found");

namespace {

using nlohmann::json;

// A daemon's message is shown to the user; a runaway body is not.
constexpr std::size_t kMessageLimit = 1024;

// The largest answer read whole (image and volume lists grow with the host).
constexpr std::size_t kBodyLimit = 64u << 20;

int versionPart(std::string_view part) {
    int n = 0;
    // A part that does not start with digits leaves n at 0, so an empty or non-numeric part counts
    // as 0.
    std::from_chars(part.data(), part.data() + part.size(), n);
    return n;
}

// Negative, zero or positive as `a` is older than, equal to or newer than `b`.
int compareVersions(std::string_view a, std::string_view b) {
    // Parts are compared as numbers, a missing part counting as 0: "1.9" against "1.41" gives 9 <
    // 41, so -1; "1.41" and "1.41.0" are equal.
    while (!a.empty() || !b.empty()) {
        auto ad = a.find('.'), bd = b.find('.');
        int x = versionPart(a.substr(0, ad)), y = versionPart(b.substr(0, bd));
        if (x != y) return x < y ? -1 : 1;
        a = ad == std::string_view::npos ? std::string_view{} : a.substr(ad + 1);
        b = bd == std::string_view::npos ? std::string_view{} : b.substr(bd + 1);
    }
    return 0;
}

// The daemon's own words for a failed call: the "message" of its JSON
// answer, else the body's text, else the status line.
Error daemonError(const ResponseStream& response, std::string_view rawBody) {
    std::string text;
    // Parsed without exceptions; a body that is not JSON is not an object and falls through to its
    // raw text.
    json body = json::parse(rawBody, nullptr, false);
    if (body.is_object()) {
        auto message = body.find("message");
        if (message != body.end() && message->is_string()) text = message->get<std::string>();
    }
    if (text.empty()) text = std::string(trimSpace(rawBody));
    if (text.empty()) text = fmt::format("{} {}", response.status, response.reason);
    // A 3000-byte message is cut to its first 1024 bytes followed by "...".
    if (text.size() > kMessageLimit) text = text.substr(0, kMessageLimit) + "...";
    std::string message = "error response from daemon: " + text;
    if (response.status == 404) return Error::wrap(std::move(message), {ErrNotFound});
    return Error(std::move(message));
}

ContainerJSON decodeContainer(const json& j) {
    ContainerJSON c;
    c.id = stringField(j, "Id");
    c.name = stringField(j, "Name");
    // Fields missing or of the wrong type keep their defaults; state is set only when "State" is
    // an object.
    if (auto config = j.find("Config"); config != j.end() && config->is_object()) {
        c.image = stringField(*config, "Image");
        c.labels = stringMap(*config, "Labels");
    }
    if (auto state = j.find("State"); state != j.end() && state->is_object()) {
        ContainerState s;
        s.status = stringField(*state, "Status");
        if (auto running = state->find("Running");
            running != state->end() && running->is_boolean()) {
            s.running = running->get<bool>();
        }
        if (auto code = state->find("ExitCode");
            code != state->end() && code->is_number_integer()) {
            s.exitCode = code->get<int>();
        }
        c.state = s;
    }
    return c;
}

}  // namespace

std::string negotiateVersion(std::string_view ours, std::string_view daemon) {
    // Daemons from before version negotiation do not send the header; 1.24
    // is the oldest API that current daemons still accept.
    if (daemon.empty()) daemon = "1.24";
    // A daemon at "1.43" is addressed in "1.41"; one at "1.40" in "1.40".
    return std::string(compareVersions(daemon, ours) < 0 ? daemon : ours);
}

Client::Client(ClientConfig config, std::shared_ptr<const Transport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {
    // A fixed version skips negotiation, so no ping is sent.
    if (!config_.apiVersion.empty()) version_ = config_.apiVersion;
}

void Client::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

Result<std::unique_ptr<ResponseStream>> Client::open(const Context& ctx,
                                                     const HttpRequest& request) {
    {
        std::lock_guard lock(mu_);
        // The lock is held only for this check, not while the transport works.
        if (closed_) return fail("the Docker client is closed");
    }
    auto response = TRY(transport_->open(ctx, request));
    if (response->status < 200 || response->status > 399) {
        // Only the start of a runaway answer is shown, so only that is read.
        auto body = response->readAll(kMessageLimit * 4);
        if (!body) {
            // When the body could not be read and the context has ended, the context's error is
            // reported instead of the daemon's.
            if (auto err = ctx.err()) return fail(*err);
        }
        return fail(daemonError(*response, body ? *body : std::string()));
    }
    return response;
}

Result<HttpResponse> Client::send(const Context& ctx, const HttpRequest& request) {
    auto stream = TRY(open(ctx, request));
    HttpResponse response;
    response.body = TRY(stream->readAll(kBodyLimit));
    response.status = stream->status;
    response.reason = std::move(stream->reason);
    response.headers = std::move(stream->headers);
    return response;
}

Result<HttpResponse> Client::ping(const Context& ctx) {
    HttpResponse response =
        TRY(send(ctx, HttpRequest{.method = "GET", .target = config_.basePath + "/_ping"}));
    std::lock_guard lock(mu_);
    // Set only if still open, so when two first requests ping at once, the first negotiated
    // version is kept.
    if (!version_) version_ = negotiateVersion(kClientAPIVersion, response.header("API-Version"));
    return response;
}

Result<std::string> Client::apiVersion(const Context& ctx) {
    {
        std::lock_guard lock(mu_);
        if (version_) return *version_;
    }
    // Negotiated at the first request rather than when the client is made,
    // so that making a client never needs the daemon. A failed ping leaves
    // the version open for the next request.
    TRY(ping(ctx));
    // ping succeeded, so version_ was set by it or by a concurrent call.
    std::lock_guard lock(mu_);
    return *version_;
}

Result<HttpRequest> Client::request(const Context& ctx, std::string_view method,
                                    std::string_view path, const Query& query,
                                    const nlohmann::json* body) {
    std::string version = TRY(apiVersion(ctx));
    HttpRequest request{.method = std::string(method),
                        .target = config_.basePath + "/v" + version + std::string(path)};
    // Query {("all","1"),("filters","x")} appends "?all=1&filters=x".
    char separator = '?';
    for (const auto& [key, value] : query) {
        request.target += separator;
        request.target += escapeComponent(key);
        request.target += '=';
        request.target += escapeComponent(value);
        separator = '&';
    }
    if (body != nullptr) {
        request.body = body->dump();
        request.contentType = "application/json";
    }
    return request;
}

Result<HttpResponse> Client::call(const Context& ctx, std::string_view method,
                                  std::string_view path, const Query& query,
                                  const nlohmann::json* body) {
    return send(ctx, TRY(request(ctx, method, path, query, body)));
}

Result<std::unique_ptr<ResponseStream>> Client::stream(const Context& ctx, std::string_view method,
                                                       std::string_view path, const Query& query,
                                                       const nlohmann::json* body) {
    return open(ctx, TRY(request(ctx, method, path, query, body)));
}

Result<void> Client::Ping(const Context& ctx) {
    TRY(ping(ctx));
    return {};
}

Result<ContainerJSON> Client::ContainerInspect(const Context& ctx, const std::string& name) {
    HttpResponse response = TRY(call(ctx, "GET", "/containers/" + escapeComponent(name) + "/json"));
    return decodeContainer(TRY(parseObject(response.body, "inspect container " + quote(name))));
}

Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config) {
    // Any failure opening the transport is returned before a client exists.
    auto transport = TRY(Transport::Open(config));
    return std::make_unique<Client>(config, std::move(transport));
}

}  // namespace boxwarden::engine
