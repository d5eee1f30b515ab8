/*
 * Implements the collector's event path: handle reads a line's type, decodes it into the source's
 * pending group, and flushes the group through store once kGroupMax events wait. store retries the
 * sink with doubling delays until it succeeds or the context ends. Every change to the shared
 * health record goes through update, which edits it under mu_ and reports it after unlocking, only
 * when it really changed. Undecodable lines are counted as skipped, never returned as failures.
 */
#include "audit/collector.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "audit/event_line.h"
#include "base/text.h"

namespace boxwarden::audit {

// The message carries kMaxLine, so each skipped long line reports the limit it passed.
const Error errLineTooLong =
    Error::sentinel(fmt::format("audit line longer than {} bytes skipped", kMaxLine));

Collector NewCollector(Sink& sink) {
    return Collector(sink);
}

Status Collector::Status() const {
    std::lock_guard lock(mu_);
    return status_;
}

template <class Change>
void Collector::update(Change&& change) {
    // The new status is copied inside the lock and reported after it, so OnStatus may call
    // Status() without blocking on mu_.
    std::optional<audit::Status> report;
    {
        std::lock_guard lock(mu_);
        const audit::Status before = status_;
        change(status_);
        if (OnStatus && status_ != before) report = status_;
    }
    if (report) OnStatus(*report);
}

Result<void> Collector::store(const Context& ctx, std::span<const Event> events) {
    // With the default bounds the waits run 100, 200, 400, 800, 1600, 3200 ms, then 5 s for every
    // later retry.
    Duration delay = retryMin_;
    for (;;) {
        auto result = sink_.AppendAll(events);
        if (result) {
            update([n = static_cast<std::int64_t>(events.size())](audit::Status& s) {
                s.OK = true;
                s.Stored += n;
            });
            return {};
        }
        const Error err = std::move(result).error();
        update([&](audit::Status& s) {
            s.OK = false;
            s.LastError = err.message();
            s.ErrorAt = Time::now();
        });
        // A true waitFor means the context ended; only then is the group given up.
        if (ctx.waitFor(delay)) return fail("audit record not stored: {}", err);
        delay = std::min(retryMax_, delay * 2);
    }
}

Result<void> Collector::flush(const Context& ctx, Source& source) {
    if (source.group.empty()) return {};
    auto result = store(ctx, source.group);
    // The group is cleared whatever the result, so events of a failed store leave the source.
    source.group.clear();
    return result;
}

void Collector::skipped(std::string message) {
    update([&](audit::Status& s) {
        ++s.Skipped;
        s.LastError = std::move(message);
        s.ErrorAt = Time::now();
    });
}

Result<void> Collector::handle(const Context& ctx, std::string_view line, Source& source) {
    if (line.empty()) return {};
    auto type = readType(line);
    if (!type) {
        skipped("unreadable audit line: " + type.error().message());
        return {};
    }
    auto take = [&](auto event, std::string_view kind, std::string_view fault) -> Result<void> {
        if (!event) {
            skipped(std::string(fault) + event.error().message());
            return {};
        }
        if (source.renumber) {
            event->Seq = source.lifetimes.storedSeq(kind, event->Sandbox, event->Run, event->Seq);
        }
        // Only the first event of a group sets groupSince, so the group's age counts from its
        // oldest event.
        if (source.group.empty()) source.groupSince = std::chrono::steady_clock::now();
        source.group.emplace_back(std::move(*event));
        if (source.group.size() >= kGroupMax) return flush(ctx, source);
        return {};
    };
    if (*type == "fs") return take(decodeFs(line), "fs", "unreadable filesystem event: ");
    if (*type == "net") return take(decodeNet(line), "net", "unreadable network event: ");
    // An unknown type is counted as a skip and reading goes on.
    skipped(fmt::format("line is not an audit event (type {})", quote(*type)));
    return {};
}

}  // namespace boxwarden::audit
