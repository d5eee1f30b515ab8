/*
 * Exercises the error values and the cancellation contexts. Errors are built from sentinels,
 * wrapped with added text by fail, errorf or TRY, merged by join, and then checked with is() for
 * sentinel identity and errnoOf() for an attached errno. Contexts form a tree through withCancel,
 * withTimeout and withoutCancel. Each test checks how an ending passes to descendants, shows up
 * through done(), err(), wait(), onDone callbacks and a pollable descriptor, and how deadlines
 * combine.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace {

using namespace boxwarden;
using namespace std::chrono_literals;

// is() matches by sentinel identity, not by text: a second sentinel with the same message does not
// match this one.
const Error ErrThing = Error::sentinel("thing failed");

Result<int> inner(bool ok) {
    if (!ok) return fail(ErrThing);
    return 7;
}

// On success 7 becomes 14. On failure the error is formatted into a new message while its sentinel
// stays findable by is().
Result<int> outer(bool ok) {
    auto v = inner(ok);
    if (!v) return fail("load {}: {}", "x.yaml", v.error());
    return *v * 2;
}

// TRY yields the value on success (14 + 1 = 15) and otherwise returns outer's error from viaTry
// unchanged.
Result<int> viaTry(bool ok) {
    return TRY(outer(ok)) + 1;
}

TEST(Error, WrapKeepsIdentity) {
    EXPECT_EQ(viaTry(true).value(), 15);
    auto r = viaTry(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "load x.yaml: thing failed");
    EXPECT_TRUE(is(r.error(), ErrThing));
    EXPECT_FALSE(is(r.error(), Error::sentinel("thing failed")));  // same text, other identity
    EXPECT_FALSE(is(Error("thing failed"), ErrThing));
}

// Three cases: an empty list gives no error, a single error keeps its own message, and several are
// joined with line feeds while is() still finds a sentinel inside any one of them.
TEST(Error, Join) {
    EXPECT_FALSE(join({}).has_value());
    auto one = join({Error("a")});
    EXPECT_EQ(one->message(), "a");
    auto many =
        join({Error("stop agent: gone"), errorf("drain: {}", ErrThing), Error("remove network")});
    EXPECT_EQ(many->message(), "stop agent: gone\ndrain: thing failed\nremove network");
    EXPECT_TRUE(is(*many, ErrThing));
}

TEST(Error, SystemCodesTravelWithTheError) {
    // Wrapped, joined and propagated, the errno stays readable beside the text.
    const Error eacces = sysError("open /x", EACCES);
    EXPECT_EQ(eacces.message(), "open /x: permission denied");
    const Error wrapped = errorf("load {}: {}", "x.yaml", eacces);
    EXPECT_EQ(errnoOf(wrapped), EACCES);
    EXPECT_EQ(errnoOf(*join({Error("first"), wrapped})), EACCES);
    EXPECT_EQ(wrapped.code(CodeDomain::Sqlite), std::nullopt);
    EXPECT_EQ(errnoOf(Error("no code")), std::nullopt);
    // The first code found, depth first, is the one reported.
    const Error two = errorf("{} / {}", sysError("a", ENOENT), sysError("b", EIO));
    EXPECT_EQ(errnoOf(two), ENOENT);
}

TEST(Error, ErrnoMessages) {
    EXPECT_EQ(errnoMessage(ENOENT), "no such file or directory");
    EXPECT_EQ(errnoMessage(EROFS), "read-only file system");
    EXPECT_EQ(errnoMessage(EIO), "input/output error");
    EXPECT_EQ(errnoMessage(ENOTEMPTY), "directory not empty");
    // An errno without a known text falls back to "errno N".
    EXPECT_EQ(errnoMessage(9999), "errno 9999");
}

TEST(Context, CancelReachesChildrenNotParents) {
    // Ending a context ends all its descendants but none of its ancestors. A context derived after
    // its parent has ended starts out done.
    auto [parent, cancelParent] = withCancel(Context::background());
    auto [child, cancelChild] = withCancel(parent);
    auto [grandchild, cancelGrandchild] = withCancel(child);
    cancelChild();
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(grandchild.done());
    EXPECT_FALSE(parent.done());
    EXPECT_TRUE(is(*grandchild.err(), ErrCanceled));
    cancelParent();
    cancelParent();  // a second cancel changes nothing
    EXPECT_TRUE(is(*parent.err(), ErrCanceled));
    auto [late, cancelLate] = withCancel(parent);
    EXPECT_TRUE(late.done());  // derived from an ended context
    EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineAndWaiting) {
    // waitFor(1ms) returns false because the 50ms deadline has not passed yet. The 1h child is
    // already done because a child's deadline is the earlier of its own and its parent's.
    auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
    EXPECT_FALSE(ctx.waitFor(1ms));
    ctx.wait();
    EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
    auto [child, cancelChild] = withTimeout(ctx, 1h);
    EXPECT_TRUE(child.done());
    EXPECT_EQ(*child.deadline(), *ctx.deadline());  // the earlier deadline wins
}

TEST(Context, CallbacksAndDescriptor) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<int> calls = 0;
    // onDone returns a handle. Destroying the handle at the end of the inner scope removes that
    // callback, so the +100 never runs and calls ends at 1.
    auto kept = ctx.onDone([&] { ++calls; });
    {
        auto dropped = ctx.onDone([&] { calls += 100; });
    }
    pollfd p{ctx.fd(), POLLIN, 0};
    // A zero timeout checks the descriptor without blocking. It is not readable before cancel.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // The cancel runs on another thread after 20ms, so the 10s poll must wake on the descriptor
    // becoming readable.
    std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(20ms);
        c();
    });
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    canceller.join();
    EXPECT_EQ(calls, 1);
    auto after = ctx.onDone([&] { ++calls; });  // already ended: runs at once
    EXPECT_EQ(calls, 2);
}

TEST(Context, WithoutCancel) {
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    // The copy does not end when the ended context did, but contexts derived from it still get
    // their own deadlines.
    const Context cleanup = withoutCancel(ctx);
    EXPECT_FALSE(cleanup.done());
    auto [derived, cancelDerived] = withTimeout(cleanup, 10ms);
    derived.wait();
    EXPECT_TRUE(is(*derived.err(), ErrDeadlineExceeded));
}

}  // namespace
