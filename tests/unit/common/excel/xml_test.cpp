// The workbook reader's XML scanner, held against expat: every document must give the same events (or be
// refused alike) however its bytes are split into reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/xml_events.hpp"

namespace zendra::testing {
namespace {

using xlsx::detail::XmlPartInfo;

// Reads of one byte, of three, of 4 KiB, one whole read, and the end in a read of its own.
std::vector<XmlOutcome> scanner_outcomes(std::string_view document,
                                         const XmlPartInfo& part = xml_test_part()) {
    // Each document yields eight outcomes, two for each read size, in the order of the list.
    // Callers check every one alike, so a failure names the document but not the split that caused
    // it.
    std::vector<XmlOutcome> outcomes;
    // The size plus one takes the whole document in a single read and stays above zero for the
    // empty document, where it is 1.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, document.size() + 1}) {
        const std::size_t pieces[] = {piece};
        outcomes.push_back(scan_xml(document, pieces, false, part));
        outcomes.push_back(scan_xml(document, pieces, true, part));
    }
    return outcomes;
}

// Declared ahead because first_difference() shortens both events with it.
std::string printable(std::string_view text);

// The first event where two readings differ, shortened, or "" when they agree.
std::string first_difference(const std::vector<std::string>& actual,
                             const std::vector<std::string>& expected) {
    // Running to the longer list makes a missing or surplus event at the end count as a
    // difference: with two actual events and three expected, event 2 reads "(none)" on the actual
    // side.
    const std::size_t n = std::max(actual.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string a = i < actual.size() ? actual[i] : "(none)";
        const std::string e = i < expected.size() ? expected[i] : "(none)";
        if (a != e) return "event " + std::to_string(i) + ": " + printable(a) + " instead of " + printable(e);
    }
    return "";
}

// Cuts at 200 bytes, not characters. A cut inside a multi-byte character does no harm, since each
// byte outside printable ASCII is written as its own hex escape.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 200)) {
        // The casts matter where char is signed: byte 0xC3 would otherwise be negative and print
        // as FFFFFFC3 instead of C3.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            // An escape such as \xC3 takes four characters and the terminating NUL, so eight bytes
            // are enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Each round is 20 bytes, 60,000 in all, so the text spans many reads of 4 KiB. Three bytes and 20
// share no factor, so reads of three bytes end at every position of the round in turn: inside a
// reference, between the carriage return and the line feed, and inside the three-byte character.
const std::string LONG_TEXT = [] {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "&#26681;x&amp;\r\n長]";
    return text;
}();

// Runs of five-digit references and of multi-byte characters, with the sequences next to them that take the
// longer ways (other lengths, four-byte, E0/ED/EF lead bytes), long enough to straddle every read size.
const std::string RUNS_TEXT = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        // The number of digits does not settle the length of the result: &#00065; has five digits
        // and gives the single byte "A", while &#99999; also has five and gives U+1869F, four
        // bytes in UTF-8.
        text += "&#20013;&#25991;&#00065;&#99999;&#1234;&#20013;&#123456;&#20013;a&#x4E2D;&#20013;&amp;";
        // The literal is split before "ab" because both letters are hex digits and would otherwise
        // be taken into the \x80 escape.
        text +=
            "中文é中\xEF\xBF\xBD中\xED\x9F\xBF文\xE0\xA0\x80\xF0\x9F\x98\x80中\xC2\x80"
            "ab\xEE\x80\x80";
    }
    return text;
}();

TEST(ExcelXmlTest, WellFormedDocumentsGiveExpatsEventsInEveryChunking) {
    // Several entries sit just inside a rule. "]] ]>]]]x" is legal text because "]]>" never
    // appears whole, and the elements a to p nest 16 deep, the most that the default part takes,
    // as the 17 levels refused in the nesting test show.
    const std::vector<std::string> documents = {
        "<a/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a x=\"1\" y='2'>t</a>",
        "<?xml version='1.0'?><a/>",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a/>\n",
        "\xEF\xBB\xBF<a>x</a>",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><a>x</a>",
        "<p:a xmlns:p=\"u\" p:b=\"1\"><p:c>v</p:c><:d/></p:a>",
        "<a>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x1f600;&#26681;&#0000065;&#9;&#13;&#10;</a>",
        "<a v=\"x&#10;y&#9;z&#13;w\" n=\"a\tb\nc\r\nd\re\" r=\"&lt;&amp;&gt;&#x4E2D;\" q='\"' s=\"'\"/>",
        "<a>l1\r\nl2\rl3\n\r</a>",
        "<a><![CDATA[<b>&amp;]]]]><![CDATA[>\r\n]]><![CDATA[]]></a>",
        "<!-- c --><?pi data?>\n<a><!-- - --><?x?>t<?y  z ?><!----></a><!-- end --> \n<?z?>",
        "<a>]] ]>]]]x</a>",
        "<a b=\">\">></a>",
        "<a  b = \"1\"\n\tc='2'  ></a >",
        "<名前 属性=\"値\">テキスト😀</名前>",
        "<a-b.c_d·e>x</a-b.c_d·e>",
        "<a>" + LONG_TEXT + "</a>",
        "<a>" + RUNS_TEXT + "</a>",
        "<a b=\"" + std::string(5000, 'v') + "\"/>",
        "<a a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" a5=\"5\" a6=\"6\" a7=\"7\" a8=\"8\" a9=\"9\" a10=\"10\"/>",
        "<?xml-stylesheet href=\"a\"?><a/>",
        "<a><b><c><d><e><f><g><h><i><j><k><l><m><n><o><p/></o></n></m></l></k></j></i></h></g></f></e></d>"
        "</c></b></a>",
        "<a>\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF<"
        "/a>",
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(printable(document));
        const XmlOutcome expected = expat_xml(document);
        // Expat must accept the document first; otherwise a mistake in the list could pass as two
        // readers agreeing on a refusal. ASSERT ends the test here, so later documents stay
        // unchecked until the entry is mended.
        ASSERT_EQ(expected.error, "") << expected.message;
        for (const auto& outcome : scanner_outcomes(document)) {
            EXPECT_EQ(outcome.error, "") << outcome.message;
            // A byte-order mark or a declared "utf-8" in either case must not send the document to
            // expat, or the comparison of events below would not be testing the scanner.
            EXPECT_FALSE(outcome.other_encoding);
            EXPECT_EQ(first_difference(outcome.events, expected.events), "");
        }
    }
}

TEST(ExcelXmlTest, TextAndAttributesAreDecodedAsXmlPrescribes) {
    // Pinned apart from expat, so that the two cannot agree on a wrong reading.
    const auto outcome = scan_xml(
        "<x:a x:v=\"x&#10;y\" n=\"a\tb\r\nc\" "
        "r=\"&lt;&amp;&#x4E2D;\">1\r\n2\r&#13;&#26681;&amp;<![CDATA[&lt;]]></x:a>",
        1);
    ASSERT_EQ(outcome.error, "") << outcome.message;
    EXPECT_EQ(outcome.events,
              (std::vector<std::string>{"<a x:v=[x\ny] n=[a b c] r=[<&中]", "1\n2\n\r根&&lt;", "</a"}));
    // Five-digit references mixed with other lengths and raw characters, read in threes so that
    // references are cut: &#1234; must give U+04D2 and &#00065; a plain "A".
    const auto runs =
        scan_xml("<a>&#20013;&#25991;&#00065;&#99999;&#1234;&#20013;x中\xC3\xA9&#20013;</a>", 3);
    ASSERT_EQ(runs.error, "") << runs.message;
    EXPECT_EQ(runs.events, (std::vector<std::string>{"<a", "中文A\U0001869F\u04D2中x中é中", "</a"}));
}

TEST(ExcelXmlTest, MalformedDocumentsAreRefusedLikeExpatRefusesThem) {
    // Some entries guard one particular slip. In "&#2001:;" and "&#2001/;" the odd character is
    // the ASCII neighbour of "9" or "0", which catches a digit range that is one too wide. The
    // twenty-digit reference overflows 64 bits and must not wrap round to a valid character. A
    // DOCTYPE is well-formed XML, yet both readers must refuse it. The entry with a NUL needs its
    // explicit length of 9, or the string would end at that byte.
    const std::vector<std::string> documents = {
        "",
        "  \n",
        "<a>",
        "<a></b>",
        "<x:a></y:a>",
        "<a/><b/>",
        "<a/>x",
        "x<a/>",
        "&amp;<a/>",
        "</a>",
        "<a></a></a>",
        "<a b='1' b='2'/>",
        "<a a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" a5=\"5\" a6=\"6\" a7=\"7\" a8=\"8\" a9=\"9\" a3=\"10\"/>",
        "<a b=1/>",
        "<a b='1'c='2'/>",
        "<a b/>",
        "<a b='<'/>",
        "<a b='&'/>",
        "<a b='&#0;'/>",
        "<a / >",
        "< a/>",
        "<1a/>",
        "<a 1b='x'/>",
        "<a\x01/>",
        "<a>&unknown;</a>",
        "<a>&#0;</a>",
        "<a>&#8;</a>",
        "<a>&#xD800;</a>",
        "<a>&#xFFFE;</a>",
        "<a>&#1114112;</a>",
        "<a>&#99999999999999999999;</a>",
        "<a>&#x;</a>",
        "<a>&#;</a>",
        "<a>&#X41;</a>",
        "<a>&#6a;</a>",
        "<a>&amp</a>",
        "<a>&#65</a>",
        "<a>& amp;</a>",
        "<a>]]></a>",
        "<a>\x01</a>",
        std::string("<a>\x7F\0</a>", 9),
        "<a>\xFF</a>",
        "<a>\x80</a>",
        "<a>\xC3</a>",
        "<a>\xC0\xAF</a>",
        "<a>\xE0\x80\xAF</a>",
        "<a>\xED\xA0\x80</a>",
        "<a>\xEF\xBF\xBE</a>",
        "<a>\xF4\x90\x80\x80</a>",
        "<a>\xF0\x9F\x98</a>",
        "<a><!-- -- --></a>",
        "<a><!-- a ---></a>",
        "<a><!-- \x01 --></a>",
        "<a><!-></a>",
        "<a><!x></a>",
        "<![CDATA[x]]><a/>",
        "<a><![CDATA[x</a>",
        "<a><![cdata[x]]></a>",
        "<!DOCTYPE a><a/>",
        "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
        "<a><!DOCTYPE a></a>",
        " <?xml version='1.0'?><a/>",
        "<a/><?xml version='1.0'?>",
        "<?XML version='1.0'?><a/>",
        "<?xml?><a/>",
        "<?xml encoding='UTF-8'?><a/>",
        "<?xml version='1.0' standalone='maybe'?><a/>",
        "<?xml version='1.0' encoding=''?><a/>",
        "<?xml version='1.0' encoding='8bit'?><a/>",
        "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>",
        "<?xml version='1.0'?>",
        "<?xml version='1.0'",
        "<?xml version='1 0'?><a/>",
        "<?xmlversion='1.0'?><a/>",
        "<a><?xml version='1.0'?></a>",
        "<a><?pi\x01?></a>",
        "<a><?pi",
        "<a><?1pi?></a>",
        "<a b='x",
        "<a><!-- unclosed",
        "<a>t",
        "<a>\r",
        "<a>]]",
        "<a>&#26681",
        "<a>&#20013;&#55296;</a>",
        "<a>&#20013;&#65534;</a>",
        "<a>&#65535;&#20013;</a>",
        "<a>&#20013;&#2001a;</a>",
        "<a>&#2001:;</a>",
        "<a>&#20013;&#2001/;</a>",
        "<a>&#20013;&#200134</a>",
        "<a>&#20013;&#20013",
        "<a>中文\xED\xA0\x80</a>",
        "<a>中文\xE0\x80\xAF</a>",
        "<a>中文\xEF\xBF\xBF</a>",
        "<a>中\xE4\xB8</a>",
        "<a>中\xE4\x28\x80</a>",
        "<a>中\xC3\x28</a>",
        "<a>中\xC3",
        "<a>中文\xE4\xB8",
        "<a><b></a></b>",
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(printable(document));
        const XmlOutcome expected = expat_xml(document);
        EXPECT_EQ(expected.error, "corrupt") << expected.message;
        // Only the kind of refusal is compared, not the events given before it, so the two readers
        // may differ in how far they get. Unclosed documents can be refused only once the end is
        // known.
        for (const auto& outcome : scanner_outcomes(document)) {
            EXPECT_EQ(outcome.error, "corrupt") << outcome.message;
        }
    }
}

TEST(ExcelXmlTest, NestingAndTokenLengthAreBounded) {
    // Nesting: refused by both, the way the handler limits are (a WorkbookLimitError).
    std::string deep;
    // One level more than the 16 that the well-formed documents reach. The tags are never closed,
    // so reading on to the end would give "corrupt"; "limit" shows that the depth check comes
    // first.
    for (int i = 0; i < 17; ++i)
        deep += "<a>";
    deep += std::string(17 * 4, ' ');
    EXPECT_EQ(expat_xml(deep).error, "limit");
    for (const auto& outcome : scanner_outcomes(deep))
        EXPECT_EQ(outcome.error, "limit") << outcome.message;

    // Markup longer than the bound is refused whether it comes in one read or many; text of any length
    // passes, since it is handed on as it comes.
    const XmlPartInfo part = xml_test_part(16, 1000);
    for (const std::string& markup :
         {"<a b=\"" + std::string(1001, 'x') + "\"/>", "<a><!--" + std::string(1001, 'x') + "--></a>",
          "<a><![CDATA[" + std::string(1001, 'x') + "]]></a>", "<a><?pi " + std::string(1001, 'x') + "?></a>",
          "<a" + std::string(1001, 'b') + "/>"}) {
        SCOPED_TRACE(markup.substr(0, 12));
        for (const auto& outcome : scanner_outcomes(markup, part))
            EXPECT_EQ(outcome.error, "limit") << outcome.message;
    }
    const std::string text = "<a>" + LONG_TEXT + "</a>";
    for (const auto& outcome : scanner_outcomes(text, part)) {
        EXPECT_EQ(outcome.error, "") << outcome.message;
        // Start tag, text and end tag. The text arrives in many pieces, so the count also shows
        // that they are joined into one event, without which the comparisons across read sizes
        // could not hold.
        EXPECT_EQ(outcome.events.size(), 3u);
    }
}

TEST(ExcelXmlTest, OtherEncodingsAreLeftToExpat) {
    struct Case {
        std::string document;
        std::vector<std::string> events;  // as expat reads them
    };
    // The UTF-16 entries hold NUL bytes and so need explicit lengths: 18 is the two-byte mark and
    // eight units of two bytes. The second has no mark and must be recognised by its leading zero
    // byte. US-ASCII is left to expat too, although its bytes are valid UTF-8.
    const std::vector<Case> cases = {
        {std::string("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18), {"<a", "\xC3\xA9", "</a"}},
        {std::string("\0<\0a\0/\0>", 8), {"<a", "</a"}},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", {"<a", "\xC3\xA9", "</a"}},
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>x</a>", {"<a", "x", "</a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.document));
        const XmlOutcome expected = expat_xml(c.document);
        ASSERT_EQ(expected.error, "") << expected.message;
        EXPECT_EQ(expected.events, c.events);
        for (const auto& outcome : scanner_outcomes(c.document)) {
            // This must hold for reads of one byte as well, where the declaration arrives in
            // fragments and the decision has to wait for them. It is reported apart from an error,
            // so the error stays empty.
            EXPECT_TRUE(outcome.other_encoding);
            EXPECT_EQ(outcome.error, "") << outcome.message;
        }
    }
    // The scanner has consumed nothing of such a document: all of it is there to hand on.
    XmlEventRecorder recorder;
    xlsx::detail::XmlScanner scanner(recorder, xml_test_part());
    const std::string latin = "<?xml version='1.0' encoding='latin1'?><a/>";
    // The bytes go straight into the space that buffer() hands out, and only then is parse() told
    // how many were written.
    std::memcpy(scanner.buffer(latin.size()), latin.data(), latin.size());
    EXPECT_EQ(scanner.parse(latin.size(), false), xlsx::detail::XmlScanner::Result::other_encoding);
    EXPECT_EQ(scanner.pending(), latin);
    // An event given before the switch would reach the handler a second time when expat reads the
    // pending bytes from the start.
    EXPECT_TRUE(recorder.events.empty());
}

}  // namespace
}  // namespace zendra::testing
