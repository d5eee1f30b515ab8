/*
 * Tests the audit line format and its helpers. encodeLine's JSON output is checked for network and
 * file events, and decodeFs, decodeNet and readType are checked on lenient and rejected input. It
 * also checks how boundText shortens long values around a marker that counts the cut bytes, and
 * that file lines stay within kMaxLine. Sequence, NewRunID and LineWriter are tested from several
 * threads. fs() fixes the time, sandbox, run and seq, so each case varies only the op, path,
 * detail and result; splitAtMarker and jsonSize measure shortened text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "audit/event_line.h"

namespace {

using namespace boxwarden;
using namespace boxwarden::audit;

// 123456000 nanoseconds is written as six fraction digits (".123456Z" in the expected head below).
const Time kTS = Time::fromUnix(1792363297, 123456000);

FsEvent fs(std::string op, std::string path, std::string detail = "", std::string result = "ok") {
    FsEvent e;
    e.TS = kTS;
    e.Sandbox = "demo";
    e.Run = "0123456789abcdef";
    e.Seq = 3;
    e.Op = std::move(op);
    e.Path = std::move(path);
    e.Detail = std::move(detail);
    e.Result = std::move(result);
    return e;
}

TEST(EventLine, Network) {
    NetEvent e;
    // With zero nanoseconds the timestamp has no fraction at all.
    e.TS = Time::fromUnix(1792363297, 0);
    e.Sandbox = "demo";
    e.Run = "0123456789abcdef";
    e.Seq = 1;
    e.Verdict = "DENY";
    e.Host = "example.com";
    // A zero port is still written, not left out.
    e.Port = 0;
    EXPECT_EQ(
        encodeLine(e),
        R"({"ts":"2026-10-18T22:41:37Z","type":"net","sandbox":"demo","run":"0123456789abcdef","seq":1,)"
        R"("verdict":"DENY","host":"example.com","port":0})"
        "\n");
}

TEST(EventLine, FileSystem) {
    const std::pair<FsEvent, std::string> cases[] = {
        {fs("open_r", "/work/a.txt"), R"("op":"open_r","path":"/work/a.txt","result":"ok"})"},
        {fs("rename", "/work/a", "/work/b"),
         R"("op":"rename","path":"/work/a","detail":"/work/b","result":"ok"})"},
        {fs("truncate", "/w/f", "size=0", "read-only file system"),
         R"("op":"truncate","path":"/w/f","detail":"size=0","result":"read-only file system"})"},
        {fs("create", "/w/\xFFx\xC3"),
         "\"op\":\"create\",\"path\":\"/w/\xEF\xBF\xBDx\xEF\xBF\xBD\",\"result\":\"ok\"}"},
        {fs("symlink", "/w/l", "<a & b>"),
         R"("op":"symlink","path":"/w/l","detail":"\u003ca \u0026 b\u003e","result":"ok"})"},
        {fs("mkdir", "/w/\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\x94"),
         "\"op\":\"mkdir\",\"path\":\"/w/\\u2028\\u2029\xE2\x80\x94\",\"result\":\"ok\"}"},
        {fs("unlink", std::string("/w/\"\\\n\r\t\b\f\x01\x1f\x7f", 13)),
         R"("op":"unlink","path":"/w/\"\\\n\r\t\b\f\u0001\u001f)"
         "\x7f"
         R"(","result":"ok"})"},
    };
    const std::string head =
        R"({"ts":"2026-10-18T22:41:37.123456Z","type":"fs","sandbox":"demo","run":"0123456789abcdef","seq":3,)";
    for (const auto& [event, tail] : cases) EXPECT_EQ(encodeLine(event), head + tail + "\n");
}

TEST(EventLine, RoundTrip) {
    FsEvent f = fs("rename", "/w/\xE2\x80\xA8<x>", "/w/caf\xC3\xA9 \"q\"");
    std::string line = encodeLine(f);
    // The decoders take a line without its trailing newline.
    line.pop_back();
    EXPECT_EQ(readType(line).value(), "fs");
    EXPECT_EQ(decodeFs(line).value(), f);

    NetEvent n;
    n.TS = kTS;
    n.Sandbox = "s";
    n.Run = "r";
    // The largest int64 seq and port 65535 must survive the round trip.
    n.Seq = 9223372036854775807;
    n.Verdict = "ALLOW";
    n.Host = "::1";
    n.Port = 65535;
    line = encodeLine(n);
    line.pop_back();
    EXPECT_EQ(decodeNet(line).value(), n);
}

TEST(EventLine, Reading) {
    // Unknown keys are ignored, missing keys stay empty, keys match without
    // regard to case when no exact match exists, and null changes nothing.
    auto e = decodeFs(
        R"( {"TYPE":"fs","Seq":5,"op":null,"path":"/p","extra":{"a":[1,2,{"b":null}]},"seq":6} )");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->Type, "fs");
    // The exact key "seq" wins over "Seq", and "TYPE" still fills Type because no exact "type"
    // exists.
    EXPECT_EQ(e->Seq, 6);
    EXPECT_EQ(e->Op, "");
    EXPECT_EQ(e->Path, "/p");
    EXPECT_TRUE(e->TS.isZero());
    EXPECT_EQ(decodeFs(R"({"path":"a\u00e9\ud83d\ude00\/"})")->Path, "a\xC3\xA9\xF0\x9F\x98\x80/");

    EXPECT_EQ(readType("{}").value(), "");
    EXPECT_EQ(readType(R"({"type":null})").value(), "");
    // readType returns the value as written, with no case folding.
    EXPECT_EQ(readType(R"({"type":"NET"})").value(), "NET");

    // Empty input, non-objects, trailing text, a non-string type, unterminated input, an unquoted
    // key and a raw control character in a string must all fail.
    const char* unreadable[] = {"",
                                "not json",
                                "[1,2]",
                                R"("fs")",
                                R"({"type":"fs"} x)",
                                R"({"type":3})",
                                R"({"type":"fs")",
                                R"({"type":"f)",
                                R"({type:"fs"})",
                                "{\"type\":\"a\x01\"}"};
    for (const char* line : unreadable) {
        auto t = readType(line);
        EXPECT_FALSE(t) << line;
        if (!t) {
            // Each failure must carry a message.
            EXPECT_FALSE(t.error().message().empty());
        }
    }

    // Wrong JSON types, a fraction, and a seq beyond the int64 range all fail.
    const char* badFs[] = {
        R"({"type":"fs","ts":"yesterday"})", R"({"type":"fs","seq":"1"})",
        R"({"type":"fs","seq":1.5})",        R"({"type":"fs","seq":99999999999999999999})",
        R"({"type":"fs","path":7})",         R"({"type":"fs","ts":5})"};
    for (const char* line : badFs) EXPECT_FALSE(decodeFs(line)) << line;
    EXPECT_FALSE(decodeNet(R"({"type":"net","port":"443"})"));
    EXPECT_FALSE(decodeNet(R"({"type":"net","port":4e2})"));
    // A negative port is taken as given.
    EXPECT_EQ(decodeNet(R"({"type":"net","port":-1})")->Port, -1);
}

// The bytes `s` takes in a line, without its quotes.
std::size_t jsonSize(std::string_view s) {
    // Taking the difference of two lines counts the value's bytes as encodeLine escapes them.
    return encodeLine(fs("x", std::string(s))).size() - encodeLine(fs("x", "")).size();
}

// Splits a shortened text at its marker into head, cut count and tail.
struct Cut {
    std::string head, tail;
    std::size_t count = 0;
};
std::optional<Cut> splitAtMarker(const std::string& s) {
    const std::size_t open = s.find("\xE2\x80\xA6[");
    if (open == std::string::npos) return std::nullopt;
    const std::string_view close = " bytes cut]\xE2\x80\xA6";
    const std::size_t end = s.find(close, open);
    if (end == std::string::npos) return std::nullopt;
    // The count starts 4 bytes after open: the three bytes before '[' plus the bracket.
    const std::string count = s.substr(open + 4, end - open - 4);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return Cut{s.substr(0, open), s.substr(end + close.size()), std::stoul(count)};
}

TEST(EventLine, OverlongTextKeepsItsEndsAroundAMarker) {
    // Characters that take 1 to 6 bytes in the line, an invalid byte among them.
    std::string mixed;
    while (mixed.size() < 300000) mixed += "\xC3\xA9\xFF\n<\xE2\x80\xA8/a";
    for (const std::size_t budget : {std::size_t{1000}, std::size_t{65536}, std::size_t{524288}}) {
        const std::string out = boundText(mixed, budget);
        const auto cut = splitAtMarker(out);
        ASSERT_TRUE(cut) << budget;
        EXPECT_EQ(mixed.substr(0, cut->head.size()), cut->head);
        EXPECT_EQ(mixed.substr(mixed.size() - cut->tail.size()), cut->tail);
        // The marker counts raw bytes cut, not escaped ones, so the three parts add back up to the
        // original size.
        EXPECT_EQ(cut->head.size() + cut->count + cut->tail.size(), mixed.size());
        // Cut between characters, never inside one.
        const auto continuation = [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        };
        EXPECT_FALSE(continuation(mixed[cut->head.size()])) << budget;
        EXPECT_FALSE(continuation(mixed[mixed.size() - cut->tail.size()])) << budget;
        // Fits, and no more than a character's worth at each end is given away.
        EXPECT_LE(jsonSize(out), budget);
        // The output may fall short by one character of up to 6 bytes at each end, plus another 6.
        EXPECT_GE(jsonSize(out), budget - 2 * 6 - 6);
        EXPECT_NEAR(static_cast<double>(jsonSize(cut->head)),
                    static_cast<double>(jsonSize(cut->tail)), 6);
    }
    // A budget exactly the size of the text leaves it untouched.
    EXPECT_EQ(boundText(mixed, jsonSize(mixed)), mixed);
}

TEST(EventLine, FileEventLineNeverPassesTheReadersLimit) {
    // The overhead is everything in the line except the newline and the added characters, so
    // "fitting" makes the line exactly kMaxLine long.
    const std::size_t overhead = encodeLine(fs("create", "/w/")).size() - 1;
    const std::string fitting = "/w/" + std::string(kMaxLine - overhead, 'a');
    const std::string angles(200000, '<');  // six bytes each in the line
    struct Case {
        const char* name;
        FsEvent event;
        bool pathKept, detailKept;
    };
    const Case cases[] = {
        {"exactly at the limit", fs("create", fitting), true, true},
        {"one byte over", fs("create", fitting + "b"), false, true},
        {"path of escaped characters", fs("mkdir", "/w/" + angles + "/end"), false, true},
        {"both values long", fs("rename", "/w/" + angles + "/a", "/w/" + angles + "/b"), false,
         false},
        {"short path, long detail", fs("rename", "/w/a", "/w/" + angles + "/b"), true, false},
        {"long path, short detail", fs("link", "/w/" + angles + "/h", "/w/src"), false, true},
    };
    for (const Case& c : cases) {
        std::string line = encodeLine(c.event);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_LE(line.size(), kMaxLine) << c.name;
        auto back = decodeFs(line);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->Op, c.event.Op);
        EXPECT_EQ(back->Result, "ok");
        for (const auto& [kept, got, was] :
             {std::tuple{c.pathKept, back->Path, c.event.Path},
              std::tuple{c.detailKept, back->Detail, c.event.Detail}}) {
            if (kept) {
                EXPECT_EQ(got, was) << c.name;
                continue;
            }
            const auto cut = splitAtMarker(got);
            ASSERT_TRUE(cut) << c.name;
            EXPECT_EQ(was.substr(0, cut->head.size()), cut->head) << c.name;
            EXPECT_EQ(was.substr(was.size() - cut->tail.size()), cut->tail) << c.name;
            // A shortened value must keep more than 1000 bytes of its start.
            EXPECT_GT(cut->head.size(), 1000u) << c.name;
        }
        // The room is used: what was shortened fills the line nearly to the limit.
        if (!c.pathKept || !c.detailKept) {
            // Shortening leaves at most 32 bytes of the limit unused.
            EXPECT_GE(line.size(), kMaxLine - 32) << c.name;
        }
    }
}

// 40000 values (4 threads × 10000) that are distinct and run from 1 to 40000 prove there are no
// gaps and no repeats.
TEST(Sequence, CountsFromOneWithoutGapsAcrossThreads) {
    Sequence seq;
    std::vector<std::thread> threads;
    std::vector<std::vector<std::int64_t>> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i) seen[t].push_back(seq.Next());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::int64_t> all;
    for (const auto& s : seen) all.insert(s.begin(), s.end());
    EXPECT_EQ(all.size(), 40000u);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), 40000);
}

TEST(RunID, SixteenLowerHexDigitsAndFresh) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = NewRunID();
        ASSERT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(LineWriter, WholeLinesFromManyThreads) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string collected;
    // Reading the pipe at the same time keeps the writers from blocking on a full pipe.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            collected.append(buf, static_cast<std::size_t>(n));
    });
    {
        LineWriter writer(fds[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                const std::string line = std::string(3000, static_cast<char>('a' + t)) + "\n";
                for (int i = 0; i < 200; ++i) ASSERT_TRUE(writer.write(line));
            });
        }
        for (auto& w : writers) w.join();
    }
    // The write end is closed after the writer's scope ends, so the reader sees end of file and
    // stops.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // 4 threads × 200 lines × 3001 bytes = 2401200 bytes.
    ASSERT_EQ(collected.size(), 4u * 200 * 3001);
    // Every 3001-byte chunk must be one letter followed by its newline, which shows no two writes
    // interleaved.
    for (std::size_t pos = 0; pos < collected.size(); pos += 3001) {
        const char c = collected[pos];
        EXPECT_EQ(collected.substr(pos, 3000), std::string(3000, c));
        EXPECT_EQ(collected[pos + 3000], '\n');
    }
    // A writer on fd -1 must report failure rather than succeed.
    LineWriter closed(-1);
    EXPECT_FALSE(closed.write("x\n"));
}

}  // namespace
