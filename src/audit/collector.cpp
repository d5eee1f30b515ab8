#include "audit/collector.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "audit/event_line.h"
#include "base/text.h"

namespace boxwarden::audit {

const Error errLineTooLong =
    Error::sentinel(fmt::format("audit line longer than {} bytes skipped", kMaxLine));

namespace {

Result<void> append(Sink& sink, const NetEvent& e) {
    return sink.AppendNet(e);
}
Result<void> append(Sink& sink, const FsEvent& e) {
    return sink.AppendFs(e);
}

}  // namespace

Collector NewCollector(Sink& sink) {
    return Collector(sink);
}

Status Collector::Status() const {
    std::lock_guard lock(mu_);
    return status_;
}

template <class Change>
void Collector::update(Change&& change) {
    std::optional<audit::Status> report;
    {
        std::lock_guard lock(mu_);
        const audit::Status before = status_;
        change(status_);
        if (OnStatus && status_ != before) report = status_;
    }
    if (report) OnStatus(*report);
}

template <class Event>
Result<void> Collector::store(const Context& ctx, const Event& event) {
    Duration delay = retryMin_;
    for (;;) {
        auto result = append(sink_, event);
        if (result) {
            update([](audit::Status& s) {
                s.OK = true;
                ++s.Stored;
            });
            return {};
        }
        const Error err = std::move(result).error();
        update([&](audit::Status& s) {
            s.OK = false;
            s.LastError = err.message();
            s.ErrorAt = Time::now();
        });
        if (ctx.waitFor(delay)) return fail("audit record not stored: {}", err);
        delay = std::min(retryMax_, delay * 2);
    }
}

void Collector::skipped(std::string message) {
    update([&](audit::Status& s) {
        ++s.Skipped;
        s.LastError = std::move(message);
        s.ErrorAt = Time::now();
    });
}

Result<void> Collector::handle(const Context& ctx, std::string_view line) {
    if (line.empty()) return {};
    auto type = readType(line);
    if (!type) {
        skipped("unreadable audit line: " + type.error().message());
        return {};
    }
    auto storeDecoded = [&](auto event, std::string_view fault) -> Result<void> {
        if (!event) {
            skipped(std::string(fault) + event.error().message());
            return {};
        }
        return store(ctx, *event);
    };
    if (*type == "fs") return storeDecoded(decodeFs(line), "unreadable filesystem event: ");
    if (*type == "net") return storeDecoded(decodeNet(line), "unreadable network event: ");
    skipped(fmt::format("line is not an audit event (type {})", quote(*type)));
    return {};
}

}  // namespace boxwarden::audit
