// The trail of one supervisor: every audited file operation of all its mounts
// becomes one numbered FsEvent. The first failed write blocks the trail for
// good, and the mounts then refuse the audited kinds of operation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audit/event.h"
#include "base/error.h"

namespace boxwarden::fsaudit {

class Trail {
  public:
    using Emit = std::function<Result<void>(const audit::FsEvent&)>;
    using OnFail = std::function<void(const Error&)>;

    Trail(std::string sandbox, std::string run, Emit emit, OnFail onFail);

    // Records one operation with the log mode of the mount it happened on.
    // In "metadata" mode reads ("open_r") are dropped before they take a
    // number, so the numbers of the events written stay without gaps.
    void Record(std::string_view mode, std::string_view op, std::string path, std::string detail,
                std::string result);

    // Whether emit has failed once.
    bool Blocked() const { return blocked_.load(std::memory_order_acquire); }

  private:
    std::string sandbox_;
    std::string run_;
    Emit emit_;
    OnFail onFail_;
    audit::Sequence seq_;
    std::atomic<bool> blocked_{false};
};

std::shared_ptr<Trail> NewTrail(std::string sandbox, std::string run, Trail::Emit emit,
                                Trail::OnFail onFail = nullptr);

}  // namespace boxwarden::fsaudit
