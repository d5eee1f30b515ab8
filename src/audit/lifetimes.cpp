#include "audit/lifetimes.h"

#include <limits>

namespace boxwarden::audit {

namespace {

// Numbers seen beyond a gap are kept up to this many. A number that never
// comes (the writer failed to write its line) would otherwise hold every later
// one; past the bound the gap is taken as used, and a line of it that still
// comes opens a new lifetime: it is stored all the same, under a number of
// its own.
constexpr std::size_t kMaxBeyond = 65536;

}  // namespace

Lifetimes::Writer& Lifetimes::writer(std::string_view kind, std::string_view sandbox,
                                     std::string_view run) {
    key_.assign(kind).append(1, '\0').append(sandbox).append(1, '\0').append(run);
    // A source nearly always holds one writer's lines only.
    if (last_ != nullptr && key_ == lastKey_) return *last_;
    auto it = writers_.find(key_);
    if (it == writers_.end()) it = writers_.emplace(key_, Writer{}).first;
    last_ = &it->second;
    lastKey_ = key_;
    return *last_;
}

std::int64_t Lifetimes::storedSeq(std::string_view kind, std::string_view sandbox,
                                  std::string_view run, std::int64_t seq) {
    // Numbers below 1 are no writer's: the store does not tell such events apart.
    if (seq < 1) return seq;
    Writer& w = writer(kind, sandbox, run);
    if (seq <= w.through || w.beyond.contains(seq)) {
        ++w.lifetime;
        w.through = 0;
        w.beyond.clear();
    }
    if (seq == w.through + 1) {
        w.through = seq;
    } else {
        w.beyond.insert(seq);
        if (w.beyond.size() > kMaxBeyond) {
            w.through = *w.beyond.begin();
            w.beyond.erase(w.beyond.begin());
        }
    }
    while (!w.beyond.empty() && *w.beyond.begin() == w.through + 1) {
        w.through = *w.beyond.begin();
        w.beyond.erase(w.beyond.begin());
    }
    // A number of 2^40 or more comes from no real writer; it stays as it is.
    if (w.lifetime == 0 || seq >= kLifetimeSpan ||
        w.lifetime > (std::numeric_limits<std::int64_t>::max() - seq) / kLifetimeSpan) {
        return seq;
    }
    return seq + w.lifetime * kLifetimeSpan;
}

}  // namespace boxwarden::audit
