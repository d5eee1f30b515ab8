#include "collect/collect.h"

#include <algorithm>
#include <atomic>

#include "audit/collector_files.h"
#include "base/output.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/engine.h"

namespace boxwarden::collect {

namespace {

// The current local time as RFC 3339 to the second.
std::string nowToTheSecond() {
    return formatLocal(Time::fromUnix(Time::now().unixSeconds()));
}

// Whether a reported status goes to the status file: always while something
// is wrong, and while all is well each time the stored count passes a
// multiple of 100. Reports come from two threads, possibly out of order: a
// count below the highest one seen passes nothing.
class StatusFilter {
  public:
    bool shouldWrite(const audit::Status& s) {
        if (!s.OK || s.Skipped != 0) return true;
        std::int64_t highest = highest_.load();
        while (s.Stored > highest && !highest_.compare_exchange_weak(highest, s.Stored)) {
        }
        return s.Stored > highest && s.Stored / 100 > highest / 100;
    }

  private:
    std::atomic<std::int64_t> highest_{0};
};

}  // namespace

Result<void> Run(const Context& ctx, const std::string& sandbox, const OpenStore& openStore) {
    auto db = TRY(openStore());
    auto engine = TRY(engine::New());
    engine->dataDir = db->Dir();
    const std::string statusPath = audit::CollectorStatusPath(db->Dir(), sandbox);

    auto collector = audit::NewCollector(*db);
    StatusFilter filter;
    collector.OnStatus = [&](const audit::Status& s) {
        if (filter.shouldWrite(s)) audit::writeStatus(statusPath, s);
    };
    // Whatever an earlier collector of this sandbox left is replaced.
    audit::writeStatus(statusPath, collector.Status());
    writeStdout(fmt::format("{} collector for {} started\n", nowToTheSecond(), quote(sandbox)));

    auto result = engine->Collect(ctx, sandbox, collector);

    const audit::Status final = collector.Status();
    audit::writeStatus(statusPath, final);
    writeStdout(fmt::format("{} collector for {} ended: stored {} records (err={})\n",
                            nowToTheSecond(), quote(sandbox), final.Stored,
                            result ? std::string("<nil>") : result.error().message()));
    return result;
}

}  // namespace boxwarden::collect
