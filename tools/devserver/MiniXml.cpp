/*
 * Parses a whole XML document held in one string into a tree of Element objects, refusing anything
 * outside a strict subset and throwing ParseError with byte offset, line and column. parse builds
 * a short-lived Reader that walks the string with a single cursor p_. document handles what may
 * surround the root, element walks the tree with an explicit stack of open elements, and startTag,
 * attributes and reference handle the pieces inside a tag or text. Each element owns its children
 * through unique_ptr and holds copies of its names, values and text, so the returned tree does not
 * refer back to the input string.
 */
#include "MiniXml.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

namespace MiniXml {

// Linear scan in document order, so with repeated names the first child wins; nullptr when none
// matches.
const Element* Element::child(const std::string& childName) const {
    for (const auto& c : children)
        if (c->name == childName) return c.get();
    return nullptr;
}

// Returns a pointer into the element's own attribute list, valid while the element lives; nullptr
// when absent. The reader refuses duplicate names, so at most one pair can match.
const std::string* Element::attribute(const std::string& attributeName) const {
    for (const auto& a : attributes)
        if (a.first == attributeName) return &a.second;
    return nullptr;
}

// The message already carries the line and column as text; the numbers are also kept apart for
// callers that want them.
ParseError::ParseError(const std::string& message, std::size_t offset, std::size_t line, std::size_t column)
    : std::runtime_error(message), offset_(offset), line_(line), column_(column) {}

namespace {

// Only the four XML blanks; other control bytes are left to checkChar, which refuses them.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Any byte from 0x80 up counts, so multi-byte UTF-8 names pass byte by byte without being
    // decoded or checked.
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

bool isNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Digits, '-' and '.' may follow the first character but cannot start a name.
    return isNameStart(c) || (u >= '0' && u <= '9') || u == '-' || u == '.';
}

// Encodes one code point as UTF-8. Its only caller passes values that isXmlChar accepted, so cp
// never exceeds 0x10FFFF. Example: 0xE9 is below 0x800, giving 0xC0|3 = 0xC3, then 0x80|0x29 =
// 0xA9.
void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The character ranges XML allows. Surrogates 0xD800 to 0xDFFF, 0xFFFE and 0xFFFF fall into the
// gaps and are refused.
bool isXmlChar(unsigned long cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Holds references to the input and the limits, so it must not outlive the parse call. The cursor
// p_ is its only state, and every step moves it forward.
class Reader {
public:
    Reader(const std::string& doc, const Limits& limits) : s_(doc), limits_(limits) {}

    std::unique_ptr<Element> document() {
        if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) p_ = 3;
        // Blanks, comments and processing instructions may come before the root; misc stops at the
        // first other byte.
        misc();
        if (atEnd()) fail("the document is empty");
        // Refused before anything else is read, so no internal subset or entity declaration is
        // ever seen.
        if (s_.compare(p_, 9, "<!DOCTYPE") == 0) fail("a DOCTYPE is not accepted");
        // atEnd was ruled out above, so s_[p_] is in range. The second byte must start a name,
        // which keeps '<!' and stray text away from element.
        if (s_[p_] != '<' || p_ + 1 >= s_.size() || !isNameStart(s_[p_ + 1]))
            fail("expected the root element");
        auto root = element();
        misc();
        // Only blanks, comments and processing instructions may follow the root; a second root or
        // trailing text fails here.
        if (!atEnd()) fail("unexpected content after the root element");
        return root;
    }

private:
    [[noreturn]] void fail(const std::string& what) const { failAt(what, p_); }

    [[noreturn]] void failAt(const std::string& what, std::size_t at) const {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ParseError(what + " at line " + std::to_string(line) + ", column " + std::to_string(column), at,
                         line, column);
    }

    bool atEnd() const { return p_ >= s_.size(); }
    bool startsWith(const char* token) const { return s_.compare(p_, std::strlen(token), token) == 0; }

    // Bytes below 0x20 other than tab, newline and carriage return are refused in text and
    // attribute values.
    void checkChar(char c) const {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && !isSpace(c)) fail("control character " + std::to_string(u) + " is not allowed");
    }

    // Whitespace, comments and processing instructions around the root.
    void misc() {
        // Loops because comments and processing instructions may alternate with blanks any number
        // of times.
        for (;;) {
            while (!atEnd() && isSpace(s_[p_])) ++p_;
            if (startsWith("<!--")) {
                comment();
            } else if (startsWith("<?")) {
                processingInstruction();
            } else {
                return;
            }
        }
    }

    void comment() {
        // The search starts after '<!--', so '<!-->' is not closed by its own dashes. The content
        // is checked only for control bytes and then dropped.
        const std::size_t end = s_.find("-->", p_ + 4);
        if (end == std::string::npos) fail("unterminated comment");
        for (std::size_t i = p_ + 4; i < end; ++i) {
            if (static_cast<unsigned char>(s_[i]) < 0x20 && !isSpace(s_[i]))
                failAt("control character in comment", i);
        }
        p_ = end + 3;
    }

    void processingInstruction() {
        // The target and content are not examined; the whole instruction is skipped, here and
        // inside elements.
        const std::size_t end = s_.find("?>", p_ + 2);
        if (end == std::string::npos) fail("unterminated processing instruction");
        p_ = end + 2;
    }

    // A name is never escaped, so it can be viewed in the document itself.
    std::string_view nameView() {
        // Fails on an empty name. The view points into s_ and stays valid only as long as the
        // input string.
        if (atEnd() || !isNameStart(s_[p_])) fail("expected a name");
        const std::size_t start = p_;
        while (!atEnd() && isNameChar(s_[p_])) ++p_;
        return std::string_view(s_).substr(start, p_ - start);
    }

    // Copies the name for fields that must outlive the input.
    std::string name() { return std::string(nameView()); }

    void skipSpace() {
        while (!atEnd() && isSpace(s_[p_])) ++p_;
    }

    // An entity or character reference starting at '&'; appends its text.
    void reference(std::string& out) {
        const std::size_t start = p_;
        const std::size_t semi = s_.find(';', p_);
        // Caps the span from '&' to ';' at twelve bytes. An '&' followed much later by an
        // unrelated ';' is reported here instead of as an unknown entity; '&amp;' spans 4.
        if (semi == std::string::npos || semi - p_ > 12) fail("'&' that does not start a reference");
        const std::string ref = s_.substr(p_ + 1, semi - p_ - 1);
        // The cursor moves past ';' before the checks below, which is why those errors report
        // start instead of p_.
        p_ = semi + 1;
        if (ref == "lt") {
            out += '<';
        } else if (ref == "gt") {
            out += '>';
        } else if (ref == "amp") {
            out += '&';
        } else if (ref == "quot") {
            out += '"';
        } else if (ref == "apos") {
            out += '\'';
        } else if (ref.size() >= 2 && ref[0] == '#') {
            // Only a lowercase 'x' selects hexadecimal; '&#X41;' fails on 'X' as a bad digit.
            const bool hex = ref[1] == 'x';
            const std::size_t digitsFrom = hex ? 2 : 1;
            if (ref.size() == digitsFrom) failAt("empty character reference", start);
            unsigned long cp = 0;
            for (std::size_t i = digitsFrom; i < ref.size(); ++i) {
                const char c = ref[i];
                unsigned digit;
                if (c >= '0' && c <= '9') {
                    digit = static_cast<unsigned>(c - '0');
                } else if (hex && c >= 'a' && c <= 'f') {
                    digit = static_cast<unsigned>(c - 'a' + 10);
                } else if (hex && c >= 'A' && c <= 'F') {
                    digit = static_cast<unsigned>(c - 'A' + 10);
                } else {
                    // failAt never returns, so digit is always set when it is used below.
                    failAt("bad character reference '&" + ref + ";'", start);
                }
                cp = cp * (hex ? 16 : 10) + digit;
                // Checked after each digit, so cp stays small and cannot overflow however many
                // digits follow. Example: '&#x41;' gives 4*16+1 = 65, appended as 'A'.
                if (cp > 0x10FFFF) failAt("character reference out of range", start);
            }
            // Refuses references to characters XML forbids, such as '&#0;' or a surrogate.
            if (!isXmlChar(cp)) failAt("character reference to a character XML does not allow", start);
            appendUtf8(out, cp);
        } else {
            failAt("unknown entity '&" + ref + ";'", start);
        }
    }

    void attributes(Element& e) {
        // Views into the document, which outlives the parse; a hash set keeps the
        // duplicate check linear in the number of attributes.
        std::unordered_set<std::string_view> seen;
        for (;;) {
            // Remembers the cursor so the code can tell whether any blank separated this attribute
            // from what came before it.
            const std::size_t before = p_;
            skipSpace();
            if (atEnd()) fail("unterminated start tag");
            // Leaves the cursor on '>' or '/'; startTag relies on that.
            if (s_[p_] == '>' || s_[p_] == '/') return;
            // Example: '<a x="1"y="2">' fails at 'y' because no blank follows the closing quote.
            if (p_ == before) fail("expected a blank before the attribute");
            const std::size_t at = p_;
            // Checked before each new name, so exactly maxAttributes attributes are accepted and
            // one more fails.
            if (e.attributes.size() >= limits_.maxAttributes)
                fail("element '" + e.name + "' has more than " + std::to_string(limits_.maxAttributes) +
                     " attributes");
            const std::string_view nameInDocument = nameView();
            // insert returns false for a name already seen; the error points at the repeated name.
            if (!seen.insert(nameInDocument).second)
                failAt("attribute '" + std::string(nameInDocument) + "' given twice", at);
            std::string attrName(nameInDocument);
            skipSpace();
            if (atEnd() || s_[p_] != '=') fail("expected '=' after attribute '" + attrName + "'");
            ++p_;
            skipSpace();
            if (atEnd() || (s_[p_] != '"' && s_[p_] != '\'')) fail("expected a quoted attribute value");
            // The other quote character may appear inside the value; only the opening one ends it.
            const char quote = s_[p_++];
            std::string value;
            for (;;) {
                if (atEnd()) fail("unterminated attribute value");
                const char c = s_[p_];
                if (c == quote) break;
                if (c == '<') fail("'<' inside an attribute value");
                if (c == '&') {
                    reference(value);
                } else {
                    // Other bytes, tabs and newlines included, are kept as written.
                    checkChar(c);
                    value += c;
                    ++p_;
                }
            }
            ++p_;
            e.attributes.emplace_back(std::move(attrName), std::move(value));
        }
    }

    // A start tag at p_; returns true when it was an empty-element tag.
    bool startTag(Element& e) {
        ++p_;  // '<'
        e.name = name();
        attributes(e);
        // attributes returns only on '>' or '/', so s_[p_] is in range here.
        if (s_[p_] == '/') {
            ++p_;
            if (atEnd() || s_[p_] != '>') fail("expected '>' after '/'");
            ++p_;
            return true;
        }
        ++p_;  // '>'
        return false;
    }

    // Walks the tree with a stack of open elements instead of recursion, so nesting is bounded by
    // limits_.maxDepth and not by the call stack. An empty root tag returns at once.
    std::unique_ptr<Element> element() {
        auto root = std::make_unique<Element>();
        // The root counts as the first element toward maxElements.
        std::size_t count = 1;
        if (startTag(*root)) return root;
        // Raw pointers to heap elements owned through their parents' children. Moving a unique_ptr
        // into the vector does not move the Element, so these pointers stay valid.
        std::vector<Element*> open{root.get()};
        while (!open.empty()) {
            if (atEnd()) fail("unexpected end of the document inside '" + open.back()->name + "'");
            Element& current = *open.back();
            const char c = s_[p_];
            if (c == '<') {
                if (startsWith("</")) {
                    const std::size_t at = p_;
                    p_ += 2;
                    const std::string endName = name();
                    // A blank is allowed before '>' in an end tag, as in '</a >'.
                    skipSpace();
                    if (atEnd() || s_[p_] != '>') fail("expected '>' to end '</" + endName + "'");
                    ++p_;
                    // Reported at the '<' of the end tag, since p_ has already moved past it.
                    if (endName != current.name)
                        failAt("end tag '" + endName + "' does not match '" + current.name + "'", at);
                    // Popping the root empties the stack and ends the loop, with the cursor just
                    // after the root's end tag.
                    open.pop_back();
                } else if (startsWith("<!--")) {
                    comment();
                } else if (startsWith("<![CDATA[")) {
                    const std::size_t end = s_.find("]]>", p_ + 9);
                    if (end == std::string::npos) fail("unterminated CDATA section");
                    for (std::size_t i = p_ + 9; i < end; ++i) {
                        if (static_cast<unsigned char>(s_[i]) < 0x20 && !isSpace(s_[i]))
                            failAt("control character in CDATA section", i);
                    }
                    // CDATA is appended raw, with no reference expansion, to the same text as the
                    // surrounding character data.
                    current.text.append(s_, p_ + 9, end - p_ - 9);
                    p_ = end + 3;
                } else if (startsWith("<?")) {
                    processingInstruction();
                } else if (startsWith("<!")) {
                    fail("declarations are not accepted inside elements");
                } else {
                    // open.size() is the depth of the current element, the root being 1. With the
                    // default 64, a child at level 65 fails, even an empty one.
                    if (open.size() >= limits_.maxDepth)
                        fail("elements nested deeper than " + std::to_string(limits_.maxDepth));
                    // Counts every start tag, empty-element ones included.
                    if (++count > limits_.maxElements) fail("too many elements");
                    auto child = std::make_unique<Element>();
                    Element* raw = child.get();
                    const bool empty = startTag(*child);
                    // The child is attached before its content is read, so the parent's text
                    // gathers data from both before and after it.
                    current.children.push_back(std::move(child));
                    // An empty-element tag has no content, so it is never pushed and needs no end
                    // tag.
                    if (!empty) open.push_back(raw);
                }
            } else if (c == '&') {
                reference(current.text);
            } else {
                // Looks at the two bytes already consumed before a '>', so ']]>' in plain text
                // fails at its '>'.
                if (c == '>' && p_ >= 2 && s_.compare(p_ - 2, 2, "]]") == 0) fail("']]>' in character data");
                checkChar(c);
                current.text += c;
                ++p_;
            }
        }
        return root;
    }

    const std::string& s_;
    const Limits& limits_;
    std::size_t p_ = 0;
};

}  // namespace

// The Reader is a temporary; the returned tree keeps no reference to document or limits.
std::unique_ptr<Element> parse(const std::string& document, const Limits& limits) {
    return Reader(document, limits).document();
}

}  // namespace MiniXml
