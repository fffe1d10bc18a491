/*
 * Tests MiniXml::parse. Well-formed input yields a tree of nodes with a name, attributes, text and
 * children. Malformed input throws MiniXml::ParseError, which carries an offset, line and column.
 * Parameterised cases pair each malformed document with a fragment of the message it must produce.
 * Other tests cover the element and attribute limits in MiniXml::Limits, where duplicate
 * attributes are found and which column is reported, how positions are counted, and every
 * truncated prefix of a real document.
 */
#include <gtest/gtest.h>

#include "MiniXml.h"

namespace {

TEST(MiniXml, ReadsElementsAttributesTextAndReferences) {
    // The declaration and comment before the root are skipped. Predefined entities and decimal and
    // hex character references are decoded, both in attribute values and in text. CDATA content is
    // added to the text raw. A trailing newline after the root is allowed.
    const auto root = MiniXml::parse(
        "<?xml version=\"1.0\"?><!-- head --><profile udcf='1'><a x=\"&lt;1&gt;\" y='&#65;&#x42;'>t&amp;u"
        "<![CDATA[<raw>]]></a><b/><c>caf\xC3\xA9 &#x1F600;</c></profile>\n");
    ASSERT_EQ(root->name, "profile");
    ASSERT_NE(root->attribute("udcf"), nullptr);
    EXPECT_EQ(*root->attribute("udcf"), "1");
    ASSERT_EQ(root->children.size(), 3u);
    const auto& a = *root->children[0];
    EXPECT_EQ(*a.attribute("x"), "<1>");
    EXPECT_EQ(*a.attribute("y"), "AB");
    // Text and CDATA pieces of one element join into a single string.
    EXPECT_EQ(a.text, "t&u<raw>");
    EXPECT_TRUE(root->children[1]->children.empty());
    // &#x1F600; above the Basic Multilingual Plane comes out as four UTF-8 bytes.
    EXPECT_EQ(root->child("c")->text, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(root->child("missing"), nullptr);
}

// name becomes part of the generated test name through the lambda after the cases, so it must be a
// valid identifier and unique.
struct Malformed {
    const char* name;
    std::string document;
    const char* message;  // part of the error text
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const Malformed& m, std::ostream* os) {
    *os << m.name;
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

class MiniXmlMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(MiniXmlMalformed, IsRefusedWithItsPosition) {
    try {
        MiniXml::parse(GetParam().document);
        FAIL() << "accepted";
    } catch (const MiniXml::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
        // Less or equal, since an error at the end of the document may point just past its last
        // byte.
        EXPECT_LE(e.offset(), GetParam().document.size());
        EXPECT_NE(std::string(e.what()).find("line "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MiniXmlMalformed,
    ::testing::Values(Malformed{"Empty", "", "empty"}, Malformed{"Blank", " \n ", "empty"},
                      Malformed{"TextOnly", "hello", "root element"},
                      Malformed{"Truncated", "<profile><DIVE>", "end of the document"},
                      Malformed{"TruncatedTag", "<profile udcf='1", "attribute value"},
                      Malformed{"Mismatch", "<a><b></a></b>", "does not match"},
                      Malformed{"TwoRoots", "<a/><b/>", "after the root"},
                      Malformed{"TrailingText", "<a/>x", "after the root"},
                      Malformed{"UnknownEntity", "<a>&nbsp;</a>", "unknown entity"},
                      Malformed{"BareAmpersand", "<a>fish & chips</a>", "reference"},
                      Malformed{"BadCharRef", "<a>&#xZZ;</a>", "character reference"},
                      Malformed{"NulCharRef", "<a>&#0;</a>", "does not allow"},
                      Malformed{"HugeCharRef", "<a>&#9999999;</a>", "out of range"},
                      Malformed{"Doctype", "<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>", "DOCTYPE"},
                      Malformed{"InnerDeclaration", "<a><!ENTITY x 'y'></a>", "declarations"},
                      Malformed{"NulByte", std::string("<a>x\0y</a>", 10), "control character"},
                      Malformed{"DuplicateAttribute", "<a x='1' x='2'/>", "given twice"},
                      Malformed{"NoBlankBetweenAttributes", "<a x='1'y='2'/>", "blank"},
                      Malformed{"LessThanInAttribute", "<a x='<'/>", "'<'"},
                      Malformed{"UnterminatedComment", "<a><!-- </a>", "comment"},
                      Malformed{"UnterminatedCdata", "<a><![CDATA[x</a>", "CDATA"},
                      Malformed{"CdataEndInText", "<a>]]></a>", "']]>'"},
                      Malformed{"BadName", "<1a/>", "root element"},
                      Malformed{"EndTagWithoutName", "<a></ >", "name"},
                      Malformed{"TooDeep", repeat("<a>", 100000), "nested deeper"}),
    [](const auto& info) { return info.param.name; });

TEST(MiniXml, ElementCountIsLimited) {
    std::string doc = "<a>";
    for (int i = 0; i < 50; ++i) doc += "<b/>";
    doc += "</a>";
    MiniXml::Limits limits;
    limits.maxElements = 20;
    EXPECT_THROW(MiniXml::parse(doc, limits), MiniXml::ParseError);
    // The default limits accept these 51 elements; only maxElements = 20 refuses them.
    EXPECT_NO_THROW(MiniXml::parse(doc));
}

std::string elementWithAttributes(int count) {
    std::string doc = "<a";
    for (int i = 0; i < count; ++i) doc += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
    return doc + "/>";
}

TEST(MiniXml, AttributeCountIsLimitedPerElement) {
    // 256 attributes are the most one element may have; 257 are refused with a message naming the
    // element.
    const auto root = MiniXml::parse(elementWithAttributes(256));
    ASSERT_EQ(root->attributes.size(), 256u);
    EXPECT_EQ(*root->attribute("n255"), "255");
    try {
        MiniXml::parse(elementWithAttributes(257));
        FAIL() << "accepted";
    } catch (const MiniXml::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("element 'a' has more than 256 attributes"), std::string::npos)
            << e.what();
    }
    // Per element, not per document.
    const std::string many = "<r>" + repeat("<b x='1' y='2' z='3'/>", 200) + "</r>";
    MiniXml::Limits limits;
    limits.maxAttributes = 3;
    // 200 elements with 3 attributes each pass with maxAttributes = 3, while one element with 4
    // fails.
    EXPECT_NO_THROW(MiniXml::parse(many, limits));
    EXPECT_THROW(MiniXml::parse("<r><b w='0' x='1' y='2' z='3'/></r>", limits), MiniXml::ParseError);
}

TEST(MiniXml, DuplicateAttributesAreFoundWhereverTheyAre) {
    const struct {
        const char* name;
        std::string document;
        bool accepted;
        std::size_t column;  // of the second occurrence, when refused
    } cases[] = {
        {"adjacent", "<a x='1' x='2'/>", false, 10},
        {"far apart", "<a dup='1' b='' c='' d='' e='' f='' dup='2'/>", false, 37},
        {"after a reference", "<a x='&lt;' y='' x='&gt;'/>", false, 18},
        {"on a child", "<r x='1'><b y='1' y='1'/></r>", false, 19},
        {"case differs", "<a x='1' X='2'/>", true, 0},
        {"one is a prefix", "<a x='1' xx='2' x.y='3'/>", true, 0},
        {"namespace prefix", "<a p:x='1' x='2' q:x='3'/>", true, 0},
        {"same name on two elements", "<r x='1'><b x='2'/><b x='3'/></r>", true, 0},
    };
    for (const auto& c : cases) {
        try {
            MiniXml::parse(c.document);
            EXPECT_TRUE(c.accepted) << c.name << ": accepted";
        } catch (const MiniXml::ParseError& e) {
            EXPECT_FALSE(c.accepted) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("given twice"), std::string::npos)
                << c.name << ": " << e.what();
            EXPECT_EQ(e.column(), c.column) << c.name;
        }
    }
    // Up to the limit: the duplicate of the first among 255 others.
    std::string doc = elementWithAttributes(255);
    // The duplicate goes just before "/>". The element then has 256 attributes, within the limit,
    // so the refusal comes from the duplicate check and not from the count.
    doc.insert(doc.size() - 2, " n0='again'");
    EXPECT_THROW(MiniXml::parse(doc), MiniXml::ParseError);
}

TEST(MiniXml, ErrorPositionCountsLinesAndColumns) {
    try {
        MiniXml::parse("<a>\n  <b></c>\n</a>");
        FAIL() << "accepted";
    } catch (const MiniXml::ParseError& e) {
        EXPECT_EQ(e.line(), 2u);
        EXPECT_EQ(e.column(), 6u);
        EXPECT_EQ(e.offset(), 9u);
    }
}

// Every prefix of a real document: truncated uploads are the common malformed case.
TEST(MiniXml, NoPrefixOfADocumentCrashes) {
    const std::string doc =
        "<profile udcf='1'><device><model></model></device><REPGROUP><DIVE><PROGRAM><fingerprint>01A0"
        "</fingerprint></PROGRAM><DATE>2014-10-29</DATE><SAMPLES><t>00</t><d>0.00</d><ALARM type=\"11\" "
        "time=\"600\" flags=\"0\" value=\"0\">gaschange</ALARM></SAMPLES></DIVE></REPGROUP></profile>";
    // Every strict prefix, the empty one included, must throw ParseError; only the whole document
    // parses.
    for (std::size_t n = 0; n < doc.size(); ++n)
        EXPECT_THROW(MiniXml::parse(doc.substr(0, n)), MiniXml::ParseError);
    EXPECT_NO_THROW(MiniXml::parse(doc));
}

}  // namespace
