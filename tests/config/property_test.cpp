// Random valid definitions, their strings drawn from text that YAML readers
// like to misread, must survive writing and reading back unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/natural_order.h"

namespace boxwarden::config {
namespace {

// Checks that random valid definitions round-trip. Generator is seeded with a fixed value, so
// every run draws the same 3000 records, each built from strings joined out of kPieces. Each
// record must be unchanged by Validate, written by YAML(), parsed back equal and written again to
// the same text. A second test checks naturalLess and that env.set keys are written in that order.
const std::vector<std::string> kPieces = {
    "a",          "Z",      "9",
    "0",          "-",      "- ",
    "--- ",       "...",    "?",
    ": ",         ":",      "#",
    " #",         "'",      "\"",
    "\\",         "yes",    "No",
    "on",         "null",   "~",
    "true",       "0x1F",   "0o7",
    "1:30",       "1e3",    ".inf",
    "2001-12-14", "<<",     "[",
    "]",          "{",      "}",
    ",",          "&",      "*",
    "!",          "|",      ">",
    "%",          "@",      "`",
    " ",          "  ",     "\t",
    "\n",         "\n\n",   "\r",
    "\x01",       "\x7f",   std::string("\0", 1),
    "ü",          "☃",      "😀",
    "\u00a0",     "\u0085", "\u2028",
    "\ufeff",     "é\n ",
};

class Generator {
  public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    // Returns a uniform value in [0, n-1]; every caller passes n of at least 1.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[below(from.size())];
    }

    // Joins between zero and most pieces, so the result may be empty.
    std::string nasty(std::size_t most = 5) {
        std::string s;
        for (std::size_t n = below(most + 1); n > 0; --n) s += pick(kPieces);
        return s;
    }
    std::string nastyWithout(std::string_view banned, std::size_t most = 5) {
        std::string s = nasty(most);
        // Banned bytes are removed after joining. Every byte of a multi-byte UTF-8 piece is 0x80
        // or above, so an ASCII ban never cuts one in half.
        std::erase_if(s, [&](char c) { return banned.find(c) != std::string_view::npos; });
        return s;
    }
    // Blank texts are refused where a value is required; the white space
    // among the pieces is ASCII's, NEL, NBSP and LS.
    std::string notBlank(std::string s) {
        std::string rest = s;
        for (std::string_view space : {"\u0085", "\u00a0", "\u2028"}) {
            for (auto at = rest.find(space); at != std::string::npos; at = rest.find(space))
                rest.erase(at, space.size());
        }
        return rest.find_first_not_of(" \t\n\v\f\r") == std::string::npos ? s + "x" : s;
    }
    // A clean absolute path: no empty, "." or ".." elements, no trailing slash.
    std::string path(std::string_view banned, const std::string& first = "") {
        std::string p = first;
        // below(3) gives zero to two elements, and one more is added without first, so the path is
        // never empty. With a first such as "/m0" the path may stay just that. Adding "/" to the
        // ban keeps each element a single path element.
        for (std::size_t n = below(3) + (first.empty() ? 1 : 0); n > 0; --n) {
            std::string element = nastyWithout(std::string(banned) + "/", 3);
            if (element.empty() || element == "." || element == "..") element = "e";
            p += "/" + element;
        }
        return p;
    }

    // Every choice stays within what validation accepts, so the property test can require Validate
    // to leave the record unchanged.
    Sandbox sandbox() {
        static const std::vector<std::string> names = {"a",     "123", "0", "web-01",
                                                       "x-y-z", "yes", "n"};
        static const std::vector<std::string> variables = {
            "Y",    "ON",
            "NO",   "_",
            "A_X",  "AB",
            "B",    "x1",
            "X10",  "X9",
            "LANG", "True",
            "null", std::string(130, 'L')};  // beyond a simple key
        // These hosts could be read as numbers or booleans by a YAML reader, and they must come
        // back as the same strings.
        static const std::vector<std::string> hosts = {
            "0x1F", "yes", "123", "*.corp", "a-b.c", "No", "1e3", "*.1", "On", "Example.COM"};
        // Empty limits are allowed. cpu "+2" and ".25" are accepted here, unlike a leading + or .
        // in a memory amount.
        static const std::vector<std::string> cpus = {"",   "2",    "0.5",  "1e1",
                                                      "+2", "1024", "0.01", ".25"};
        // "6291456" is exactly 6Mi in bytes, the smallest amount accepted. "7M" is 7,000,000
        // bytes, just above it.
        static const std::vector<std::string> memories = {"",        "6Mi", "4Gi", "1.5Gi",
                                                          "6291456", "7M",  "1T"};

        Sandbox s;
        s.APIVersion = "boxwarden/v1";
        s.Kind = "Sandbox";
        s.Metadata.Name = pick(names);
        s.Spec.Image = notBlank(nastyWithout(" \t\r\n"));
        // Only the first command element is forced non-blank; later ones may be empty or blank.
        s.Spec.Agent.Command.push_back(notBlank(nasty()));
        for (std::size_t n = below(4); n > 0; --n) s.Spec.Agent.Command.push_back(nasty());
        // Workdir is "/" one time in four, otherwise a generated absolute path.
        s.Spec.Agent.Workdir = below(4) == 0 ? "/" : path("");
        // Assigning by key means a repeated pick overwrites an entry rather than duplicating it.
        for (std::size_t n = below(6); n > 0; --n) s.Spec.Agent.Env.Set[pick(variables)] = nasty();
        for (std::size_t n = below(3); n > 0; --n) {
            // The _S suffix keeps secret names apart from every Set key, since no entry of
            // variables ends in _S. The find below skips repeats, because validation refuses both
            // cases.
            std::string name = pick(variables) + "_S";
            auto& secrets = s.Spec.Agent.Env.Secrets;
            if (std::find(secrets.begin(), secrets.end(), name) == secrets.end())
                secrets.push_back(name);
        }
        static const std::vector<std::string> modes = {"rw", "ro"},
                                              logs = {"full", "metadata", "off"};
        // Each mount path starts with its own /m<i>, so grants never overlap. ':' and '\' are
        // banned because validation refuses them.
        for (std::size_t i = 0, n = below(4); i < n; ++i) {
            s.Spec.Filesystem.Grants.push_back({notBlank(nasty()),
                                                path(":\\", "/m" + std::to_string(i)), pick(modes),
                                                pick(logs)});
        }
        s.Spec.Network.Default = "deny";
        for (std::size_t n = below(4); n > 0; --n) {
            NetGrant g{pick(hosts), {}, "metadata"};
            // Each grant gets one to three ports, each in 1..65535, because below(65535) yields
            // 0..65534.
            for (std::size_t p = below(3) + 1; p > 0; --p)
                g.Ports.push_back(static_cast<std::int64_t>(below(65535) + 1));
            s.Spec.Network.Grants.push_back(g);
        }
        s.Spec.Limits = {pick(cpus), pick(memories)};
        s.Spec.OnViolation = "log";
        return s;
    }

  private:
    std::mt19937 rng_;
};

TEST(Property, WriteReadWriteIsStable) {
    Generator gen(20261216);
    for (int i = 0; i < 3000; ++i) {
        Sandbox s = gen.sandbox();
        {
            // Validate can change a record, so it runs on a copy that must still equal the
            // original. This shows the generated record is already in its validated form.
            Sandbox copy = s;
            ASSERT_TRUE(copy.Validate()) << copy.Validate().error().message();
            ASSERT_EQ(copy, s) << "the generator made a record that validation changes";
        }
        auto text = s.YAML();
        ASSERT_TRUE(text) << text.error().message();
        auto parsed = Parse(*text);
        ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << *text;
        ASSERT_EQ(*parsed, s) << *text;
        // The second write must repeat the first text exactly, so writing is stable across a round
        // trip.
        ASSERT_EQ(parsed->YAML().value_or(""), *text);
    }
}

// Each pair is checked in both directions, which requires a strict order. Digit runs compare by
// value, as A2 before A10 and 12 before 101, and A_X comes before AB.
TEST(Property, NaturalOrder) {
    const struct {
        std::string a, b;
    } ordered[] = {
        {"A_X", "AB"},  {"AB", "B"},  {"A_X", "AX"}, {"A2", "A10"}, {"A", "a"},    {"a", "ab"},
        {"x1y", "x1_"}, {"x_", "xy"}, {"a1", "a01"}, {"a01", "a2"}, {"V9", "V10"}, {"12", "101"},
    };
    for (const auto& c : ordered) {
        EXPECT_TRUE(naturalLess(c.a, c.b)) << c.a << " < " << c.b;
        EXPECT_FALSE(naturalLess(c.b, c.a)) << c.b << " < " << c.a;
    }
    EXPECT_FALSE(naturalLess("same", "same"));

    // Byte order would put AB before A_X, since 'B' (0x42) is below '_' (0x5F). The writer uses
    // natural order A_X, AB, B and quotes the values so they read back as strings.
    Sandbox s;
    s.Spec.Agent.Env.Set = {{"B", "1"}, {"A_X", "2"}, {"AB", "3"}};
    const std::string text = s.YAML().value();
    EXPECT_NE(
        text.find(
            "                A_X: \"2\"\n                AB: \"3\"\n                B: \"1\"\n"),
        std::string::npos)
        << text;
}

}  // namespace
}  // namespace boxwarden::config
