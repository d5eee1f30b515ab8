/*
 * Turns each audited operation into a numbered FsEvent passed to the emit callback. It filters by
 * log mode first and reports only the first emit failure.
 */
#include "fsaudit/trail.h"

#include <array>
#include <utility>

namespace boxwarden::fsaudit {

namespace {

// What a "metadata" trail keeps: everything that changes the tree or opens a
// file for writing.
constexpr std::array<std::string_view, 10> kMetadataOps = {
    "link",   "mkdir",  "rmdir",   "create",  "open_w",
    "rename", "unlink", "open_rw", "symlink", "truncate",
};

// A linear match against the ten kept names; an op that is not listed, such as "open_r", is
// dropped in metadata mode.
bool keptInMetadata(std::string_view op) {
    for (auto kept : kMetadataOps) {
        if (op == kept) return true;
    }
    return false;
}

}  // namespace

Trail::Trail(std::string sandbox, std::string run, Emit emit, OnFail onFail)
    : sandbox_(std::move(sandbox)),
      run_(std::move(run)),
      emit_(std::move(emit)),
      onFail_(std::move(onFail)) {}

void Trail::Record(std::string_view mode, std::string_view op, std::string path, std::string detail,
                   std::string result) {
    if (mode == "metadata" && !keptInMetadata(op)) return;
    audit::FsEvent e;
    e.TS = Time::now();
    e.Sandbox = sandbox_;
    e.Run = run_;
    e.Seq = seq_.Next();
    e.Op = op;
    e.Path = std::move(path);
    e.Detail = std::move(detail);
    e.Result = std::move(result);
    auto written = emit_(e);
    if (written) return;
    bool expected = false;
    // Only the thread that flips blocked_ from false to true calls onFail_, so the report appears
    // once even when several writes fail together; a null onFail_ is skipped.
    if (blocked_.compare_exchange_strong(expected, true, std::memory_order_acq_rel) && onFail_) {
        onFail_(written.error());
    }
}

std::shared_ptr<Trail> NewTrail(std::string sandbox, std::string run, Trail::Emit emit,
                                Trail::OnFail onFail) {
    return std::make_shared<Trail>(std::move(sandbox), std::move(run), std::move(emit),
                                   std::move(onFail));
}

}  // namespace boxwarden::fsaudit
