/*
 * Turns audit events into single JSON lines and reads such lines back. Writing builds each line by
 * hand, and appendUnit both writes one escaped character and, through walkUnits, measures how much
 * room each character takes, so boundText can shorten an fs event's path and detail until the line
 * fits in kMaxLine. Reading goes through a strict one-object parser, Reader, which hands each
 * top-level member to Fields; Fields matches the key to a field bound beforehand and converts the
 * value into it. readType decodes only "type" so a caller can pick decodeNet or decodeFs for the
 * same line. LineWriter sends each whole line in one write under a lock.
 */
#include "audit/event_line.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace boxwarden::audit {

namespace {

// ---- writing ----------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// Appends the JSON form of the first character of `s` (or of its first byte
// when that starts no UTF-8 character); returns the bytes of `s` it took.
std::size_t appendUnit(std::string& out, std::string_view s) {
    // `s` must not be empty; both callers only call while bytes remain.
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '<':
            case '>':
            case '&':
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        return 1;
    }
    // A byte of 0x80 or more starts a multi-byte sequence; the size decodeRune reports is how far
    // the caller advances.
    const DecodedRune d = decodeRune(s);
    if (!d.valid()) {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is not UTF-8
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
        out.append(s.substr(0, d.size));
    }
    return d.size;
}

void appendString(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) s.remove_prefix(appendUnit(out, s));
    out += '"';
}

// Walks the characters of `s` with the size each takes in a JSON string:
// visit(offset of the character, its size in the line).
template <class Visit>
void walkUnits(std::string_view s, Visit&& visit) {
    // `scratch` is reused for every character and only its length is passed on: '"' counts 2, '<'
    // counts 6, and a two-byte 'é' counts 2.
    std::string scratch;
    for (std::size_t at = 0; at < s.size();) {
        scratch.clear();
        const std::size_t taken = appendUnit(scratch, s.substr(at));
        visit(at, scratch.size());
        at += taken;
    }
}

// The encoded size of the value alone, without the surrounding quotes.
std::size_t encodedSize(std::string_view s) {
    std::size_t total = 0;
    walkUnits(s, [&](std::size_t, std::size_t size) { total += size; });
    return total;
}

// The marker's length depends on how many digits the count has: a cut of 1234 gives "…[1234 bytes
// cut]…", 22 bytes, because each ellipsis is three UTF-8 bytes.
std::string cutMarker(std::size_t cut) {
    return fmt::format("\u2026[{} bytes cut]\u2026", cut);
}

// Writes the opening brace and the five members every event shares, but not the closing brace, so
// each caller appends its own members and then "}\n".
void appendHead(std::string& out, const Time& ts, std::string_view type, std::string_view sandbox,
                std::string_view run, std::int64_t seq) {
    out += "{\"ts\":";
    appendString(out, formatUTC(ts));
    out += ",\"type\":";
    appendString(out, type);
    out += ",\"sandbox\":";
    appendString(out, sandbox);
    out += ",\"run\":";
    appendString(out, run);
    out += ",\"seq\":";
    // The sequence number is a bare decimal, not a string.
    out += std::to_string(seq);
}

// ---- reading ----------------------------------------------------------------

// One member value of the top-level object, as far as events care.
struct Value {
    // For true, false and null, `text` holds the word itself; nested objects and arrays are only
    // validated, so their `text` is empty.
    enum Kind { String, Number, Bool, Null, Object, Array } kind;
    std::string text;  // the decoded string, or the number's literal
};

const char* kindName(Value::Kind k) {
    switch (k) {
        case Value::String:
            return "string";
        case Value::Number:
            return "number";
        case Value::Bool:
            return "bool";
        case Value::Null:
            return "null";
        case Value::Object:
            return "object";
        case Value::Array:
            return "array";
    }
    return "value";
}

// A small strict JSON reader for one object per line. It decodes member
// values it may need and validates (then drops) nested ones.
//
// Why not the JSON library the engine uses for Docker's bodies: this runs for
// every line the collector reads, on its hot path, and a document model costs
// an allocation per member where this reader decodes straight into the
// event's fields (a few microseconds a line against a store insert of tens).
// It is also exactly as strict as the lines demand: one object per line and
// nothing after it, bad escapes and control characters refused, invalid UTF-8
// read as U+FFFD (as the writer writes it), numbers that must be whole read as
// whole numbers, nested values checked for form and depth but never kept.
class Reader {
  public:
    // Holds only a view, so the line must outlive the reader; `i_` is the offset of the next
    // unread byte.
    explicit Reader(std::string_view s) : s_(s) {}

    // Calls member(key, value) for each member of the top-level object.
    template <class F>
    Result<void> object(F&& member) {
        skipSpace();
        if (peek() != '{') return fault("value is not a JSON object");
        ++i_;
        skipSpace();
        if (peek() == '}') {
            ++i_;
        } else {
            for (;;) {
                skipSpace();
                // Every member is passed on, including repeated keys, so for a key that appears
                // twice the later value overwrites the earlier one in the bound field.
                if (peek() != '"') return unexpected("looking for beginning of object key string");
                // Taken out by hand: these run for every member of every line,
                // and TRY would copy the text.
                auto key = string();
                if (!key) return Unexpected(std::move(key).error());
                skipSpace();
                if (peek() != ':') return unexpected("after object key");
                ++i_;
                auto v = value(0);
                if (!v) return Unexpected(std::move(v).error());
                TRY(member(*key, *v));
                skipSpace();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                if (peek() == '}') {
                    ++i_;
                    break;
                }
                return unexpected("after object key:value pair");
            }
        }
        skipSpace();
        // Anything but whitespace after the closing brace fails: "{} x" reports "invalid character
        // 'x' after top-level value".
        if (i_ != s_.size()) return unexpected("after top-level value");
        return {};
    }

  private:
    static constexpr int kMaxDepth = 1000;

    // At the end of input peek gives '\0', which matches none of the characters callers test for,
    // so the end reads as a mismatch that unexpected() reports as end of input.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void skipSpace() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    Unexpected fault(std::string_view what) const { return fail("{}", what); }
    // Chooses between an end-of-input message and one that names the offending byte with its
    // context.
    Unexpected unexpected(std::string_view context) const {
        if (i_ >= s_.size()) return fail("unexpected end of JSON input");
        return fail("invalid character {} {}", quoteChar(s_[i_]), context);
    }
    // A printable byte appears as 'a'; a control byte or any byte from 0x7F up appears in hex, for
    // example '\x7f'.
    static std::string quoteChar(char c) {
        if (c == '\'') return "'\\''";
        if (c == '"') return "'\"'";
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return fmt::format("'\\x{:02x}'", u);
        return fmt::format("'{}'", c);
    }

    static Result<Value> taken(Value::Kind kind, Result<std::string>&& text) {
        if (!text) return Unexpected(std::move(text).error());
        return Value{kind, std::move(*text)};
    }

    // Top-level member values start at depth 0 and each nested container adds one, so nesting more
    // than 1000 levels below a member fails.
    Result<Value> value(int depth) {
        if (depth > kMaxDepth) return fault("exceeded max depth");
        skipSpace();
        const char c = peek();
        if (c == '"') return taken(Value::String, string());
        if (c == '-' || (c >= '0' && c <= '9')) return taken(Value::Number, number());
        if (c == '{' || c == '[') return container(depth);
        // A literal is matched as a prefix only: "trueX" takes "true", and the caller then fails
        // on 'X' after the key:value pair.
        for (auto [word, kind] :
             {std::pair{"true", Value::Bool}, {"false", Value::Bool}, {"null", Value::Null}}) {
            std::string_view w(word);
            if (s_.substr(i_, w.size()) == w) {
                i_ += w.size();
                return Value{kind, std::string(w)};
            }
        }
        return unexpected("looking for beginning of value");
    }

    Result<Value> container(int depth) {
        // Called with `i_` on '{' or '['; the matching closer is chosen from it.
        const char open = s_[i_++];
        const char close = open == '{' ? '}' : ']';
        skipSpace();
        if (peek() == close) {
            ++i_;
            return Value{open == '{' ? Value::Object : Value::Array, {}};
        }
        for (;;) {
            skipSpace();
            if (open == '{') {
                if (peek() != '"') return unexpected("looking for beginning of object key string");
                // Keys of nested objects are checked as strings and then dropped.
                TRY(string());
                skipSpace();
                if (peek() != ':') return unexpected("after object key");
                ++i_;
            }
            TRY(value(depth + 1));
            skipSpace();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == close) {
                ++i_;
                return Value{open == '{' ? Value::Object : Value::Array, {}};
            }
            return unexpected(open == '{' ? "after object key:value pair" : "after array element");
        }
    }

    // Follows the JSON number grammar and returns the literal unconverted: "-" fails in the
    // numeric literal, and "01" takes "0" so that the caller then fails on '1'.
    Result<std::string> number() {
        const std::size_t start = i_;
        if (peek() == '-') ++i_;
        if (peek() == '0') {
            ++i_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++i_;
        } else {
            return unexpected("in numeric literal");
        }
        if (peek() == '.') {
            ++i_;
            if (!(peek() >= '0' && peek() <= '9'))
                return unexpected("after decimal point in numeric literal");
            while (peek() >= '0' && peek() <= '9') ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!(peek() >= '0' && peek() <= '9'))
                return unexpected("in exponent of numeric literal");
            while (peek() >= '0' && peek() <= '9') ++i_;
        }
        return std::string(s_.substr(start, i_ - start));
    }

    // Reads exactly four hex digits of either case: "00E9" gives 0xE9.
    Result<std::uint32_t> hex4() {
        if (i_ + 4 > s_.size()) return fail("unexpected end of JSON input");
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return unexpected("in \\u hexadecimal character escape");
            ++i_;
        }
        return v;
    }

    // Called with `i_` on the opening quote; returns the decoded text with `i_` just past the
    // closing quote.
    Result<std::string> string() {
        ++i_;  // opening quote
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) return fail("unexpected end of JSON input");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            // Raw control bytes inside a string are refused; only their escapes are read.
            if (c < 0x20) return unexpected("in string literal");
            if (c == '\\') {
                ++i_;
                // A backslash as the last byte leaves peek at '\0', so the default case steps back
                // to the end and reports unexpected end of JSON input.
                const char e = peek();
                ++i_;
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        std::uint32_t r = TRY(hex4());
                        if (r >= 0xD800 && r < 0xDC00 && s_.substr(i_, 2) == "\\u") {
                            const std::size_t save = i_;
                            i_ += 2;
                            std::uint32_t low = TRY(hex4());
                            if (low >= 0xDC00 && low < 0xE000) {
                                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                            } else {
                                // The second escape is not a low surrogate, so it is rewound to be
                                // read on its own, and the lone high one becomes kRuneError.
                                i_ = save;
                                r = kRuneError;
                            }
                        } else if (r >= 0xD800 && r < 0xE000) {
                            r = kRuneError;
                        }
                        appendRune(out, r);
                        break;
                    }
                    default:
                        // Steps back so that the message names the escape letter: "\x" reports
                        // "invalid character 'x' in string escape code".
                        --i_;
                        return unexpected("in string escape code");
                }
                continue;
            }
            if (c < 0x80) {
                // The plain characters up to the next one that needs a look,
                // taken at once: most strings hold nothing else.
                std::size_t end = i_ + 1;
                // Runs of plain ASCII are copied in one append, stopping at a quote, a backslash,
                // a control byte or a non-ASCII byte.
                while (end < s_.size()) {
                    const auto next = static_cast<unsigned char>(s_[end]);
                    if (next == '"' || next == '\\' || next < 0x20 || next >= 0x80) break;
                    ++end;
                }
                out.append(s_.data() + i_, end - i_);
                i_ = end;
                continue;
            }
            // A valid multi-byte sequence is copied unchanged; an invalid one is replaced by
            // kRuneError and skipped by the size decodeRune reports.
            const DecodedRune d = decodeRune(s_.substr(i_));
            if (d.valid()) {
                out.append(s_.substr(i_, d.size));
            } else {
                appendRune(out, kRuneError);
            }
            i_ += d.size;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Folds ASCII letters only, so "Seq" matches "seq", while non-ASCII bytes must be equal.
bool sameFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

// Binds JSON keys to the fields of one event type. Keys match exactly or,
// failing that, ignoring ASCII case; unknown keys are ignored; null leaves a
// field as it is.
class Fields {
  public:
    // `type_` names the event type in error messages and must outlive this object, as must every
    // bound key.
    explicit Fields(std::string_view type) : type_(type) { bindings_.reserve(8); }

    void text(std::string_view key, std::string* field) { bind(key, field); }
    void integer(std::string_view key, std::int64_t* field, std::int64_t min, std::int64_t max) {
        bind(key, Int{field, min, max});
    }
    void time(std::string_view key, Time* field) { bind(key, field); }

    Result<void> decode(std::string_view line) {
        Reader reader(line);
        return reader.object([&](const std::string& key, Value& v) { return set(key, v); });
    }

  private:
    // An integer target with the inclusive range its value must fall within.
    struct Int {
        std::int64_t* field;
        std::int64_t min, max;
    };
    using Target = std::variant<std::string*, Int, Time*>;
    struct Binding {
        std::string_view key;
        Target target;
    };

    void bind(std::string_view key, Target t) { bindings_.push_back({key, t}); }

    Unexpected mismatch(const Value& v, std::string_view key, std::string_view goType) const {
        return fail("cannot decode {} into field {}.{} of type {}", kindName(v.kind), type_, key,
                    goType);
    }

    // An exact key match wins, and with two equal bindings the last one bound is used; otherwise
    // the first case-insensitive match is used. An unknown key or a null value leaves the field
    // untouched.
    Result<void> set(const std::string& key, Value& v) {
        const Binding* b = nullptr;
        for (const auto& candidate : bindings_) {
            if (candidate.key == key) b = &candidate;
        }
        if (b == nullptr) {
            for (const auto& candidate : bindings_) {
                if (sameFold(candidate.key, key)) {
                    b = &candidate;
                    break;
                }
            }
        }
        if (b == nullptr || v.kind == Value::Null) return {};
        if (auto* s = std::get_if<std::string*>(&b->target)) {
            if (v.kind != Value::String) return mismatch(v, b->key, "string");
            **s = std::move(v.text);
        } else if (auto* n = std::get_if<Int>(&b->target)) {
            if (v.kind != Value::Number) return mismatch(v, b->key, "integer");
            std::int64_t parsed = 0;
            // from_chars reads only integer digits, so "1.5" or "1e3" stops early and fails the
            // end check, and "9223372036854775808" fails as out of range.
            auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), parsed);
            if (ec != std::errc() || end != v.text.data() + v.text.size() || parsed < n->min ||
                parsed > n->max) {
                return fail("cannot decode number {} into field {}.{} of type integer", v.text,
                            type_, b->key);
            }
            *n->field = parsed;
        } else if (auto* t = std::get_if<Time*>(&b->target)) {
            if (v.kind != Value::String) return mismatch(v, b->key, "time");
            // Times must be strings that parseRFC3339 accepts; its error is passed on with the
            // field named.
            auto parsed = parseRFC3339(v.text);
            if (!parsed) return fail("field {}.{}: {}", type_, b->key, parsed.error());
            **t = *parsed;
        }
        return {};
    }

    std::string_view type_;
    std::vector<Binding> bindings_;
};

}  // namespace

// A net line is never shortened; 160 bytes plus the host is only an estimate for the reservation.
std::string encodeLine(const NetEvent& e) {
    std::string out;
    out.reserve(160 + e.Host.size());
    appendHead(out, e.TS, e.Type, e.Sandbox, e.Run, e.Seq);
    out += ",\"verdict\":";
    appendString(out, e.Verdict);
    out += ",\"host\":";
    appendString(out, e.Host);
    out += ",\"port\":";
    out += std::to_string(e.Port);
    out += "}\n";
    return out;
}

namespace {

// The path and detail are passed apart from the event, so encodeLine can give shortened forms; an
// empty detail leaves the member out.
std::string fsLine(const FsEvent& e, std::string_view path, std::string_view detail) {
    std::string out;
    out.reserve(160 + path.size() + detail.size());
    appendHead(out, e.TS, e.Type, e.Sandbox, e.Run, e.Seq);
    out += ",\"op\":";
    appendString(out, e.Op);
    out += ",\"path\":";
    appendString(out, path);
    if (!detail.empty()) {
        out += ",\"detail\":";
        appendString(out, detail);
    }
    out += ",\"result\":";
    appendString(out, e.Result);
    out += "}\n";
    return out;
}

}  // namespace

std::string encodeLine(const FsEvent& e) {
    std::string line = fsLine(e, e.Path, e.Detail);
    // The size less one leaves out the trailing line feed that the limit does not count.
    if (line.size() - 1 <= kMaxLine) return line;
    // A reader skips a longer line, and the operation would go unrecorded.
    // The room left by the other members goes to the two values; one that
    // needs less than half leaves the rest to the other.
    const std::size_t path = encodedSize(e.Path);
    const std::size_t detail = encodedSize(e.Detail);
    // `rest` is everything but the two encoded values: the other members, the keys and the quotes.
    const std::size_t rest = line.size() - 1 - path - detail;
    // When the other members alone reach kMaxLine, `room` is 0 and each non-empty value is cut
    // down to the marker alone.
    const std::size_t room = rest < kMaxLine ? kMaxLine - rest : 0;
    std::size_t pathBudget = room / 2;
    std::size_t detailBudget = room - pathBudget;
    // With a room of 100, a path of 30 and a detail of 200, the detail's budget rises from 50 to
    // 70.
    if (path <= pathBudget) {
        detailBudget = room - path;
    } else if (detail <= detailBudget) {
        pathBudget = room - detail;
    }
    return fsLine(e, boundText(e.Path, pathBudget), boundText(e.Detail, detailBudget));
}

std::string boundText(std::string_view text, std::size_t budget) {
    const std::size_t total = encodedSize(text);
    if (total <= budget) return std::string(text);
    // Room for the marker with the largest count it could show, then half of
    // what is left for each end.
    const std::size_t marker = cutMarker(text.size()).size();
    // With a budget of 100 and a text of 5000 bytes, the marker takes 22 bytes and each end gets
    // (100 - 22) / 2 = 39.
    const std::size_t half = budget > marker ? (budget - marker) / 2 : 0;
    // The head ends before the first character that would pass `half`; the
    // tail starts at the first character after which at most `half` remain.
    std::size_t headEnd = 0;
    std::size_t tailStart = text.size();
    bool headDone = false;
    std::size_t before = 0;  // encoded size of the characters before `at`
    // Whole characters only: an escape or a multi-byte character is never split, so either end may
    // come out shorter than `half`.
    walkUnits(text, [&](std::size_t at, std::size_t size) {
        if (!headDone && before + size > half) {
            headEnd = at;
            headDone = true;
        }
        if (tailStart == text.size() && total - before <= half) tailStart = at;
        before += size;
    });
    std::string out(text.substr(0, headEnd));
    // The count is the raw bytes removed, not their encoded size.
    out += cutMarker(tailStart - headEnd);
    out.append(text.substr(tailStart));
    return out;
}

// The whole line is still parsed and checked, but only "type" is kept; a line without it gives an
// empty string.
Result<std::string> readType(std::string_view line) {
    std::string type;
    Fields fields("event");
    fields.text("type", &type);
    TRY(fields.decode(line));
    return type;
}

Result<NetEvent> decodeNet(std::string_view line) {
    NetEvent e;
    // Cleared so that a line without "type" decodes with an empty Type instead of the struct's
    // default.
    e.Type.clear();
    Fields f("NetEvent");
    f.time("ts", &e.TS);
    f.text("type", &e.Type);
    f.text("sandbox", &e.Sandbox);
    f.text("run", &e.Run);
    // Both seq and port accept any 64-bit value.
    f.integer("seq", &e.Seq, INT64_MIN, INT64_MAX);
    f.text("verdict", &e.Verdict);
    f.text("host", &e.Host);
    f.integer("port", &e.Port, INT64_MIN, INT64_MAX);
    TRY(f.decode(line));
    return e;
}

Result<FsEvent> decodeFs(std::string_view line) {
    FsEvent e;
    e.Type.clear();
    Fields f("FsEvent");
    f.time("ts", &e.TS);
    f.text("type", &e.Type);
    f.text("sandbox", &e.Sandbox);
    f.text("run", &e.Run);
    f.integer("seq", &e.Seq, INT64_MIN, INT64_MAX);
    f.text("op", &e.Op);
    f.text("path", &e.Path);
    f.text("detail", &e.Detail);
    f.text("result", &e.Result);
    TRY(f.decode(line));
    return e;
}

// The lock stops lines from several threads interleaving through this writer; a short write is
// reported as an error and is not retried.
Result<void> LineWriter::write(std::string_view line) {
    std::lock_guard lock(mu_);
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) return fail(sysError("write", errno));
    if (static_cast<std::size_t>(n) != line.size()) return fail("write: short write");
    return {};
}

}  // namespace boxwarden::audit
