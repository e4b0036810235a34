/*
 * Walks a message's text once with a cursor that moves forward and picks out the addressee and the
 * data object as views into that same text. relay() reads the outermost object itself; value() and
 * container() call each other to check whatever is nested and keep nothing of it. The first
 * mismatch ends the whole scan, so a method that returns false may leave the cursor anywhere. The
 * views are valid as long as the caller's text is.
 */
#include "RelayScan.h"

namespace kestrow::server {
namespace {

// Deeper data than this goes the general way, which has its own limit.
constexpr int maxDepth = 64;

class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<RelayRequest> relay()
    {
        std::string_view t, to, data;
        bool seenT = false, seenTo = false, seenData = false;
        space();
        if (!take('{'))
            return std::nullopt;
        space();
        if (!take('}')) {
            for (;;) {
                std::string_view key;
                bool escaped = false;
                if (!string(&key, &escaped) || escaped)
                    return std::nullopt;
                space();
                if (!take(':'))
                    return std::nullopt;
                space();
                const char* start = p_;
                std::string_view text;
                bool textEscaped = false;
                if (at('"')) {
                    if (!string(&text, &textEscaped))
                        return std::nullopt;
                } else if (!value(1)) {
                    return std::nullopt;
                }
                // raw keeps a string's quotes and text leaves them out: an addressee ab in quotes
                // is four characters in raw and two in text. A value that passed has at least one
                // character, which front() below depends on.
                const std::string_view raw(start, std::size_t(p_ - start));
                bool* seen = key == "t" ? &seenT : key == "to" ? &seenTo : key == "data" ? &seenData : nullptr;
                if (seen) {
                    if (*seen)
                        return std::nullopt;
                    *seen = true;
                    if (key == "data") {
                        data = raw;
                    } else {
                        if (raw.front() != '"' || textEscaped)
                            return std::nullopt;
                        (key == "t" ? t : to) = text;
                    }
                }
                space();
                if (take('}'))
                    break;
                if (!take(','))
                    return std::nullopt;
                // Another key must follow a comma, so an object ending in a comma and a brace
                // fails at string() in the next round.
                space();
            }
        }
        space();
        // data is empty until its key was seen, so seenData has to be tested before front().
        if (p_ != end_ || !seenT || !seenTo || !seenData || t != "to" || data.front() != '{')
            return std::nullopt;
        return RelayRequest{to, data};
    }

private:
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    bool take(char c)
    {
        if (!at(c))
            return false;
        ++p_;
        return true;
    }
    void space()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }
    bool digits()
    {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
        return p_ > start;
    }
    static bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // A string; its contents between the quotes. Bytes from 0x80 up are taken as they are: text
    // frames reach here checked as UTF-8.
    bool string(std::string_view* contents, bool* escaped)
    {
        if (!take('"'))
            return false;
        const char* start = p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                *contents = std::string_view(start, std::size_t(p_ - start));
                ++p_;
                return true;
            }
            if (c < 0x20)
                return false;
            // The character after a backslash is consumed with it, so an escaped quote does not
            // end the string. The contents keep the escape as written. The flag is set here and
            // not cleared anywhere in this method, so callers start it at false.
            if (c == '\\') {
                *escaped = true;
                if (++p_ == end_)
                    return false;
                const char e = *p_++;
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (p_ == end_ || !isHex(*p_++))
                            return false;
                    }
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r'
                           && e != 't') {
                    return false;
                }
                continue;
            }
            ++p_;
        }
        return false;
    }

    // Takes JSON's number form: 0, -0.5 and 1e+5 pass, while 01, 1. and a lone minus fail. It
    // stops at the first character that cannot continue the number and leaves it to the caller: in
    // 12x the x then fails the test for a comma or a closing bracket.
    bool number()
    {
        take('-');
        if (take('0')) {
            if (at('0') || (p_ < end_ && *p_ >= '1' && *p_ <= '9'))
                return false;
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits())
            return false;
        if (at('e') || at('E')) {
            ++p_;
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        return true;
    }

    bool word(std::string_view w)
    {
        // The length comes first, so that the view compared never reaches past the end.
        if (std::size_t(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    bool value(int depth)
    {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '"': {
            std::string_view ignored;
            bool escaped = false;
            return string(&ignored, &escaped);
        }
        case '{':
        case '[':
            return container(depth);
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }

    bool container(int depth)
    {
        // The value of a top-level key starts at depth 1, so 64 nested levels pass and the 65th is
        // refused. This bounds the recursion between value() and container(), and the stack it
        // takes.
        if (depth > maxDepth)
            return false;
        // value() has already seen the opening bracket, so there is a character to read.
        const bool object = *p_++ == '{';
        const char close = object ? '}' : ']';
        space();
        if (take(close))
            return true;
        for (;;) {
            if (object) {
                std::string_view ignored;
                bool escaped = false;
                if (!string(&ignored, &escaped))
                    return false;
                space();
                if (!take(':'))
                    return false;
                space();
            }
            if (!value(depth + 1))
                return false;
            space();
            if (take(close))
                return true;
            if (!take(','))
                return false;
            space();
        }
    }

    // The unread text runs from p_ up to end_, which is one past the last character and is not
    // read.
    const char* p_;
    const char* end_;
};

} // namespace

std::optional<RelayRequest> scanRelay(std::string_view text) { return Scanner(text).relay(); }

} // namespace kestrow::server
