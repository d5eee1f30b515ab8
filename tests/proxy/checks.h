// Expectations shared by the proxy tests: audit lines and plain-text replies.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace proxytest {

struct Decision {
    std::string verdict;
    std::string host;
    int port;
};

struct AuditLine {
    long long seq = 0;
    Decision decision;
};

// Parses one audit line, failing the test when its shape is not exactly the
// network event's (key order, types, sandbox and run of the test proxy).
inline AuditLine parseAudit(const std::string& line) {
    static const std::regex shape(
        R"re(^\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z","type":"net","sandbox":"sb",)re"
        R"re("run":"0123456789abcdef","seq":([1-9]\d*),"verdict":"(ALLOW|DENY)","host":"([^"]*)",)re"
        R"re("port":(0|[1-9]\d*)\}$)re");
    std::smatch m;
    AuditLine out;
    EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
    if (m.empty()) return out;
    out.seq = std::stoll(m[2]);
    out.decision = {m[3], m[4], std::stoi(m[5])};
    return out;
}

// The lines record `want` in order, numbered from 1.
inline void expectAudit(const std::vector<std::string>& lines, const std::vector<Decision>& want) {
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const AuditLine got = parseAudit(lines[i]);
        EXPECT_EQ(got.seq, static_cast<long long>(i + 1)) << lines[i];
        EXPECT_EQ(got.decision.verdict, want[i].verdict) << lines[i];
        EXPECT_EQ(got.decision.host, want[i].host) << lines[i];
        EXPECT_EQ(got.decision.port, want[i].port) << lines[i];
    }
}

inline std::string reasonOf(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 502:
            return "Bad Gateway";
        default:
            return "?";
    }
}

// The proxy's own reply to a request that asked to close the connection.
inline std::string textReply(int status, const std::string& message) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
           "Content-Length: " +
           std::to_string(message.size() + 1) + "\r\nConnection: close\r\n\r\n" + message + "\n";
}

// A reply whose message ends with the networking layer's own error text.
inline void expectTextReplyPrefix(const std::string& reply, int status, const std::string& prefix) {
    const auto end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    const std::string body = reply.substr(end + 4);
    EXPECT_EQ(
        reply.substr(0, end + 4),
        "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(body.starts_with(prefix) && body.ends_with("\n") && body.size() > prefix.size() + 1)
        << body;
}

}  // namespace proxytest
