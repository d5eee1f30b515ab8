// Making the sandbox's images present: pulling the proxy's image, and
// building the agent family's images from their build folders whenever the
// folder's content changed.
#include "engine/images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"
#include "base/trim.h"
#include "engine/docker_program.h"
#include "engine/engine.h"
#include "engine/host_paths.h"

namespace boxwarden::engine {

namespace {

// ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$
bool isAgentID(std::string_view id) {
    // Only lower-case ASCII letters and digits count, with hyphens allowed inside: "my-tool"
    // passes, while "-a", "a-" and "A" fail.
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (id.empty() || !alnum(id.front()) || !alnum(id.back())) return false;
    for (char c : id) {
        if (!alnum(c) && c != '-') return false;
    }
    return true;
}

bool holdsDockerfile(const std::string& dir) {
    struct stat st {};
    // stat follows links, so a link to a regular Dockerfile counts; a folder named Dockerfile does
    // not.
    return ::stat((dir + "/Dockerfile").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The longest progress line kept for reading; the daemon's are far shorter.
constexpr std::size_t kProgressLineLimit = 1 << 20;

// The message of a progress line that reports the pull failed, if it does.
std::optional<std::string> progressError(std::string_view line) {
    // Most lines are progress; only those that mention an error are parsed.
    if (line.find("\"error") == std::string_view::npos) return std::nullopt;
    // The non-throwing parse turns bad JSON into a discarded value, which is not an object, so a
    // malformed line is ignored rather than failing the pull.
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) return std::nullopt;
    // A top-level string "error" is preferred over errorDetail.message when a line carries both.
    if (auto error = message.find("error"); error != message.end() && error->is_string()) {
        return error->get<std::string>();
    }
    if (auto detail = message.find("errorDetail"); detail != message.end() && detail->is_object()) {
        if (auto text = detail->find("message"); text != detail->end() && text->is_string()) {
            return text->get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace

BuildSource buildSource(std::string_view reference, std::string_view repository) {
    const std::string base = std::string(repository) + "/agent-base:latest";
    // With repository "boxwarden", "boxwarden/agent-base:latest" maps to folder "agent-base" with
    // no base, and the hash chain stops here.
    if (reference == base) return {"agent-base", ""};
    const std::string prefix = std::string(repository) + "/agent-";
    constexpr std::string_view kTag = ":latest";
    // The size test demands at least one character between prefix and tag. For example,
    // "boxwarden/agent-my-tool:latest" yields the ID "my-tool", so folder "agents/my-tool" on base
    // "boxwarden/agent-base:latest".
    if (reference.size() > prefix.size() + kTag.size() && reference.starts_with(prefix) &&
        reference.ends_with(kTag)) {
        std::string_view id =
            reference.substr(prefix.size(), reference.size() - prefix.size() - kTag.size());
        if (isAgentID(id)) return {"agents/" + std::string(id), base};
    }
    return {};
}

std::string findBuildDir(std::string_view folder) {
    const std::string inBuild = "build/" + std::string(folder);
    // Order decides: a build folder under the working directory or its parent wins over one beside
    // the executable.
    std::vector<std::string> candidates{joinPath(".", inBuild), joinPath("..", inBuild)};
    if (auto exe = executableDir()) {
        candidates.push_back(joinPath(*exe, inBuild));
        candidates.push_back(joinPath(*exe + "/..", inBuild));
    }
    for (const std::string& dir : candidates) {
        if (holdsDockerfile(dir)) return dir;
    }
    return {};
}

std::string lastLines(std::string_view text, std::size_t n) {
    text = trimSpace(text);
    std::vector<std::string_view> lines;
    // Splits at every line feed; text without one gives a single element, and text that trimmed to
    // nothing gives one empty element.
    for (std::size_t i = 0;;) {
        std::size_t j = text.find('\n', i);
        lines.push_back(text.substr(i, j == std::string_view::npos ? j : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    // Keeps the last n: 7 lines with n = 5 erase the first two.
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    // Only an empty text gives this single empty line, and it yields "" so that nothing is
    // appended to the message.
    if (lines.size() == 1 && lines.front().empty()) return {};
    std::string out;
    for (std::string_view line : lines) (out += '\n') += line;
    return out;
}

// Lines are reassembled across reads in pending. Every complete line, and a final one without a
// line feed, is checked, and the last error message seen is the one returned.
Result<void> readPullProgress(audit::Reader& progress) {
    std::string pending;
    std::optional<std::string> failed;
    char buf[16384];
    bool tooLong = false;
    for (;;) {
        // A count of 0 ends the stream. A read error ends the pull with that error, discarding any
        // message seen so far.
        const std::size_t n = TRY(progress.read(buf));
        if (n == 0) break;
        std::string_view chunk(buf, n);
        while (!chunk.empty()) {
            const auto lf = chunk.find('\n');
            // While a line is too long, its remaining bytes are dropped up to its line feed;
            // tooLong is reset there, so the next line is read normally.
            if (!tooLong) pending.append(chunk.substr(0, lf));
            // Past 1 MiB the partial line is thrown away instead of growing further; such a line
            // is never checked for an error.
            if (pending.size() > kProgressLineLimit) {
                tooLong = true;
                pending.clear();
            }
            if (lf == std::string_view::npos) break;
            if (!tooLong) {
                if (auto error = progressError(pending)) failed = std::move(error);
            }
            pending.clear();
            tooLong = false;
            chunk.remove_prefix(lf + 1);
        }
    }
    if (!tooLong) {
        if (auto error = progressError(pending)) failed = std::move(error);
    }
    if (failed) return fail("{}", *failed);
    return {};
}

void Engine::write(std::string_view text) {
    // A null Out falls back to stdout. Each message is flushed at once, so it appears before
    // whatever runs next writes to the terminal.
    std::FILE* out = Out != nullptr ? Out : stdout;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

Result<bool> Engine::imageExists(const Context& ctx, const std::string& reference) {
    // An empty listing means absent; a listing failure propagates instead of being read as
    // missing.
    auto images = TRY(docker_->ImageList(ctx, reference));
    return !images.empty();
}

Result<void> Engine::ensureImage(const Context& ctx, const std::string& reference) {
    if (TRY(imageExists(ctx, reference))) return {};
    printf("pulling {} ...\n", reference);
    auto progress = docker_->ImagePull(ctx, reference);
    if (!progress) return fail("pull {}: {}", reference, progress.error());
    auto read = readPullProgress(**progress);
    (*progress)->close();
    if (!read) {
        // A failure the daemon reports in the stream is its own words; one
        // of the connection comes as it is.
        if (auto err = ctx.err()) return fail(*err);
        return fail("pull {}: {}", reference, read.error());
    }
    return {};
}

Result<void> Engine::ensureAgentImage(const Context& ctx, const std::string& reference) {
    TRY(ensureBuiltImage(ctx, reference));
    return {};
}

Result<std::string> Engine::ensureBuiltImage(const Context& ctx, const std::string& reference) {
    const BuildSource source = buildSource(reference, agentRepository);
    // Not of the agent family: only presence is checked, with no build and no pull, and the hash
    // is empty.
    if (source.folder.empty()) {
        if (TRY(imageExists(ctx, reference))) return std::string();
        return fail("image {} not found locally; pull or build it first", quote(reference));
    }
    std::string baseHash;
    // The base is brought up to date first, and its hash feeds this image's hash, so a change in
    // the base folder also rebuilds every agent image built on it.
    if (!source.base.empty()) baseHash = TRY(ensureBuiltImage(ctx, source.base));

    const std::string dir = findBuildDir(source.folder);
    if (dir.empty()) {
        return fail(
            "image {} not found and build/{} is not near the working directory; run: docker build "
            "-t {} build/{}",
            quote(reference), source.folder, reference, source.folder);
    }
    std::string hash = TRY(sourceHash(dir, baseHash));
    // A match with the label stamped at the last build means nothing changed. A missing label or a
    // failed inspection gives "", which never equals a 64-digit hash, so the image is rebuilt.
    if (imageSource(ctx, reference) == hash) return hash;

    printf("building image {} from {} ...\n", reference, dir);
    // On a terminal the build's output goes straight through; otherwise it is collected so that
    // its last lines can accompany a failure.
    const bool terminal = ::isatty(STDOUT_FILENO);
    std::string output;
    // --force-rm: a failed step's container would otherwise stay behind on the
    // user's engine, one more for every attempt.
    auto built =
        runDocker(ctx,
                  {"build", "--force-rm", "-t", reference, "--label",
                   std::string(kSourceLabel) + "=" + hash, dir},
                  terminal ? ProgramStreams::passOutput : ProgramStreams::collectOutput, &output);
    if (!built)
        return fail("docker build {}: {}{}", reference, built.error(), lastLines(output, 5));
    return hash;
}

std::string Engine::imageSource(const Context& ctx, const std::string& reference) {
    auto image = docker_->ImageInspect(ctx, reference);
    // A missing image and a failed inspection both read as "no label", which makes
    // ensureBuiltImage build.
    if (!image || !image->labels) return {};
    auto label = image->labels->find(std::string(kSourceLabel));
    return label == image->labels->end() ? std::string() : label->second;
}

}  // namespace boxwarden::engine
