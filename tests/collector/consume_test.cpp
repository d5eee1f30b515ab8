// Reading streams and whole files of audit lines into a real store.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "audit/collector.h"
#include "fixture.h"

namespace boxwarden::testing {
namespace {

using audit::kMaxLine;

// Replaces the file's contents. It does not create the parent directory; every path here lies
// directly in the test's directory.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// One drained file's input and the status expected after draining it.
struct LinesCase {
    std::string name;
    std::string input;
    std::int64_t stored;  // rows in both tables together
    std::int64_t skipped;
    std::string lastError;  // the message, or its beginning when it ends in "..."
};

// An expected message such as "unreadable audit line: ..." matches any actual message that begins
// with "unreadable audit line: ".
void expectMessage(const std::string& actual, const std::string& expected) {
    if (expected.ends_with("...")) {
        EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 3))) << actual;
    } else {
        EXPECT_EQ(actual, expected);
    }
}

class ConsumeTest : public StoreTest {};

TEST_F(ConsumeTest, HandlesSkipsAndCountsEachKindOfLine) {
    const std::string tooLong = "audit line longer than 1048576 bytes skipped";
    // A skipped line was read but not stored: overlong, not JSON, or not a known event. Skips
    // leave the status OK and set lastError. In the duplicate case both lines count as stored.
    const std::vector<LinesCase> cases = {
        {"net and fs events", netLine(1) + fsLine(1), 2, 0, ""},
        {"last line without line feed", netLine(1) + fsLine(2).substr(0, fsLine(2).size() - 1), 2,
         0, ""},
        {"crlf line ends", netLine(1).insert(netLine(1).size() - 1, "\r"), 1, 0, ""},
        {"empty and carriage-return-only lines", "\n\r\n" + netLine(1) + "\n", 1, 0, ""},
        {"line at the limit", fsLineOfSize(1, kMaxLine) + netLine(1), 2, 0, ""},
        {"line one byte over the limit", fsLineOfSize(1, kMaxLine + 1) + netLine(1), 1, 1, tooLong},
        {"limit and a carriage return", fsLineOfSize(1, kMaxLine + 1, true) + netLine(1), 1, 1,
         tooLong},
        {"one byte under and a carriage return", fsLineOfSize(1, kMaxLine, true) + netLine(1), 2, 0,
         ""},
        {"overlong last line", netLine(1) + std::string(kMaxLine + 1, 'x'), 1, 1, tooLong},
        {"overlong line far past the limit", std::string(3 * kMaxLine, 'x') + "\n" + netLine(1), 1,
         1, tooLong},
        {"not json", "hello\n" + netLine(1), 1, 1, "unreadable audit line: ..."},
        {"not an object", "[1,2]\n", 0, 1, "unreadable audit line: ..."},
        {"type not a string",
         R"({"type":5})"
         "\n",
         0, 1, "unreadable audit line: ..."},
        {"empty object", "{}\n", 0, 1, R"(line is not an audit event (type ""))"},
        {"type in upper case",
         R"({"type":"NET"})"
         "\n",
         0, 1, R"(line is not an audit event (type "NET"))"},
        {"unknown type",
         R"({"type":"chat","x":1})"
         "\n",
         0, 1, R"(line is not an audit event (type "chat"))"},
        {"port not an integer",
         R"({"type":"net","port":"443"})"
         "\n",
         0, 1, "unreadable network event: ..."},
        {"seq not an integer",
         R"({"type":"net","seq":1.5})"
         "\n",
         0, 1, "unreadable network event: ..."},
        {"ts not a time",
         R"({"type":"fs","ts":"yesterday"})"
         "\n",
         0, 1, "unreadable filesystem event: ..."},
        {"unknown keys ignored",
         R"({"type":"fs","seq":7,"colour":"red","path":"/w"})"
         "\n",
         1, 0, ""},
        {"the same event twice", netLine(3) + netLine(3), 2, 0, ""},
    };
    // n numbers the cases from 1, giving each case its own file name and run id.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = nets().size() + fss().size();
        const std::string path = dir / ("events-" + std::to_string(++n) + ".jsonl");
        // A run id of its own keeps a case's rows apart from the others'.
        std::string input = c.input;
        // Each occurrence of the run id text is replaced by the case number as 16 hex digits; case
        // 3, for example, gets "0000000000000003".
        for (std::size_t at = 0; (at = input.find("00112233445566aa", at)) != std::string::npos;) {
            input.replace(at, 16, fmt::format("{:016x}", n));
        }
        writeFile(path, input);

        auto collector = audit::NewCollector(*db);
        // Drain reads the file through once and returns. Trouble with single lines goes into the
        // status, not into the result.
        auto result = collector.Drain(Context::background(), path);
        ASSERT_TRUE(result) << result.error().message();
        const auto status = collector.Status();
        EXPECT_EQ(status.Stored, c.stored);
        EXPECT_EQ(status.Skipped, c.skipped);
        EXPECT_TRUE(status.OK);
        expectMessage(status.LastError, c.lastError);
        // ErrorAt is set exactly when some line was skipped.
        EXPECT_EQ(status.ErrorAt.isZero(), c.skipped == 0);
        // The repeated line is one event, so the duplicate case stores 2 but adds only 1 row.
        const std::size_t rows =
            c.name == "the same event twice" ? 1 : static_cast<std::size_t>(c.stored);
        EXPECT_EQ(nets().size() + fss().size() - before, rows);
    }
}

// A file that does not exist is no error, leaves the status at its zero value and reports no
// status.
TEST_F(ConsumeTest, DrainOfAMissingFileChangesNothing) {
    auto collector = audit::NewCollector(*db);
    int reports = 0;
    // Counts status reports, to show that a missing file produces none.
    collector.OnStatus = [&](const audit::Status&) { ++reports; };
    EXPECT_TRUE(collector.Drain(Context::background(), dir / "never-written.jsonl"));
    EXPECT_EQ(collector.Status(), audit::Status{});
    EXPECT_EQ(reports, 0);

    // Any other failure is returned.
    auto err = collector.Drain(Context::background(), dir.path());
    ASSERT_FALSE(err);
    // A directory in the file's place fails with "read PATH: is a directory".
    EXPECT_EQ(err.error().message(), "read " + dir.path() + ": is a directory");
}

TEST_F(ConsumeTest, StoresEventsAsDecoded) {
    const std::string path = dir / "events.jsonl";
    writeFile(
        path,
        R"({"ts":"2026-10-18T22:41:37.5+02:00","type":"fs","sandbox":"other","run":"r","seq":4,)"
        R"("op":"rename","path":"/work/a","detail":"/work/b","result":"permission denied"})"
        "\n" +
            netLine(1, "upper.example"));
    auto collector = audit::NewCollector(*db);
    ASSERT_TRUE(collector.Drain(Context::background(), path));
    const auto files = fss();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Sandbox, "other");  // the line's own sandbox, whatever the source
    // The time is converted to UTC with its fraction kept: 22:41:37.5+02:00 becomes 20:41:37.5Z.
    EXPECT_EQ(formatUTC(files[0].TS), "2026-10-18T20:41:37.5Z");
    EXPECT_EQ(files[0].Op, "rename");
    EXPECT_EQ(files[0].Detail, "/work/b");
    EXPECT_EQ(files[0].Result, "permission denied");
    const auto network = nets();
    ASSERT_EQ(network.size(), 1u);
    EXPECT_EQ(network[0].Host, "upper.example");
    EXPECT_EQ(network[0].Port, 443);
}

// A stream that hands out its data a few bytes at a time and then, when told
// to, fails instead of ending.
class TrickleReader : public audit::Reader {
  public:
    TrickleReader(std::string data, std::size_t step, bool failAtEnd)
        : data_(std::move(data)), step_(step), failAtEnd_(failAtEnd) {}
    // Hands out at most `step` bytes per call. Once the data is used up, it returns 0 for end of
    // stream, or with failAtEnd the error on this and every later read.
    Result<std::size_t> read(std::span<char> buf) override {
        if (data_.empty()) {
            if (failAtEnd_) return fail("error from daemon in stream: boom");
            return 0;
        }
        // The smallest of the caller's space, the bytes left and the step size.
        const std::size_t n = std::min({buf.size(), data_.size(), step_});
        data_.copy(buf.data(), n);
        data_.erase(0, n);
        return n;
    }

  private:
    std::string data_;
    std::size_t step_;
    bool failAtEnd_;
};

// Lines are cut at arbitrary read boundaries; a CRLF line ending may also be split between reads.
TEST_F(ConsumeTest, LinesSplitAcrossReadsAndReadErrors) {
    std::string crlf = fsLine(9);
    crlf.insert(crlf.size() - 1, "\r");
    const std::string lines = netLine(21) + crlf + netLine(22);
    struct Case {
        std::string name;
        std::string data;
        std::size_t step;
        bool failAtEnd;
        std::int64_t stored;
        std::int64_t skipped;
    };
    // A stream that fails in the middle of an overlong line stores the net line before it and
    // counts no skip, because that line never ended.
    const std::vector<Case> cases = {
        {"one byte per read", lines, 1, false, 3, 0},
        {"seven bytes per read", lines, 7, false, 3, 0},
        {"an overlong line in pieces", std::string(kMaxLine + 10, 'x') + "\n" + netLine(23), 4096,
         false, 1, 1},
        {"the stream fails after whole lines", lines, 100, true, 3, 0},
        {"the stream fails inside an overlong line", netLine(24) + std::string(kMaxLine + 10, 'x'),
         65536, true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto collector = audit::NewCollector(*db);
        TrickleReader reader(c.data, c.step, c.failAtEnd);
        auto result = collector.Consume(Context::background(), reader);
        // A failing stream's error is returned unchanged, after the whole lines before it were
        // stored.
        if (c.failAtEnd) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "error from daemon in stream: boom");
        } else {
            EXPECT_TRUE(result) << result.error().message();
        }
        EXPECT_EQ(collector.Status().Stored, c.stored);
        EXPECT_EQ(collector.Status().Skipped, c.skipped);
    }
    // The CRLF fs line with seq 9 is drained in three cases, yet it is one event and gives one
    // row.
    EXPECT_EQ(fss().size(), 1u);
}

}  // namespace
}  // namespace boxwarden::testing
