#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A small, strict XML reader for uploaded dive documents. Uploads are outside
// input, so it refuses rather than guesses: no DOCTYPE (hence no entity
// expansion), limits on nesting, elements and attributes, and every error
// reported with its position.
namespace MiniXml {

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;  // character data directly inside, concatenated
    std::vector<std::unique_ptr<Element>> children;

    const Element* child(const std::string& childName) const;  // first of that name
    const std::string* attribute(const std::string& attributeName) const;
};

class ParseError : public std::runtime_error {
public:
    ParseError(const std::string& message, std::size_t offset, std::size_t line, std::size_t column);
    std::size_t offset() const { return offset_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

private:
    std::size_t offset_, line_, column_;
};

struct Limits {
    std::size_t maxDepth = 64;
    std::size_t maxElements = 2000000;
    std::size_t maxAttributes = 256;  // per element; the dive documents use a handful
};

// The root element of a complete document; throws ParseError on anything else.
std::unique_ptr<Element> parse(const std::string& document, const Limits& limits = Limits());

}  // namespace MiniXml
