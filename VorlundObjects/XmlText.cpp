#include "VorlundObjects/XmlText.h"

#include <QDomNamedNodeMap>
#include <QTextCodec>
#include <algorithm>
#include <climits>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace VldXmlText {
namespace {

// Escaping as the DOM writer does it: attribute values also escape quotes and
// white-space controls; text escapes a '>' only where it would close "]]>".
QString Escape(const QString &value, bool attribute)
{
    QString out;
    out.reserve(value.size() + 8);
    const int length = value.size();
    for (int i = 0; i < length; ++i) {
        const QChar c = value.at(i);
        switch (c.unicode()) {
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '"':
            if (attribute)
                out += QLatin1String("&quot;");
            else
                out += c;
            break;
        case '>':
            if (out.endsWith(QLatin1String("]]")))
                out += QLatin1String("&gt;");
            else
                out += c;
            break;
        case 0x9:
        case 0xA:
            if (attribute)
                out += QLatin1String(c.unicode() == 0x9 ? "&#x9;" : "&#xa;");
            else
                out += c;
            break;
        case 0xD:
            out += QLatin1String("&#xd;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool IsTextLike(const QDomNode &node)
{
    return !node.isNull() && (node.isText() || node.isCDATASection());
}

class Writer
{
public:
    Writer(QString &out, int indent) : m_out(out), m_indent(indent) {}

    void node(const QDomNode &node, int depth)
    {
        switch (node.nodeType()) {
        case QDomNode::ElementNode:
            element(node.toElement(), depth);
            break;
        case QDomNode::TextNode:
            m_out += Escape(node.toText().data(), false);
            break;
        case QDomNode::CDATASectionNode:
            m_out += QLatin1String("<![CDATA[");
            m_out += QString(node.toCDATASection().data())
                         .replace(QLatin1String("]]>"), QLatin1String("]]]]><![CDATA[>"));
            m_out += QLatin1String("]]>");
            break;
        case QDomNode::CommentNode: {
            indentUnlessAfterText(node, depth);
            const QString data = node.toComment().data();
            m_out += QLatin1String("<!--") + data;
            if (data.endsWith(QLatin1Char('-')))
                m_out += QLatin1Char(' ');
            m_out += QLatin1String("-->");
            newlineUnlessBeforeText(node);
            break;
        }
        case QDomNode::ProcessingInstructionNode: {
            const QDomProcessingInstruction pi = node.toProcessingInstruction();
            m_out += QLatin1String("<?") + pi.target() + QLatin1Char(' ') + pi.data() +
                     QLatin1String("?>\n");
            break;
        }
        case QDomNode::EntityReferenceNode:
            m_out += QLatin1Char('&') + node.nodeName() + QLatin1Char(';');
            break;
        default:
            break; // no document type, entities or notations in our documents
        }
    }

private:
    void indentUnlessAfterText(const QDomNode &node, int depth)
    {
        if (!IsTextLike(node.previousSibling()))
            m_out += QString(m_indent < 1 ? 0 : depth * m_indent, QLatin1Char(' '));
    }
    void newlineUnlessBeforeText(const QDomNode &node)
    {
        if (!IsTextLike(node.nextSibling()))
            m_out += QLatin1Char('\n');
    }

    void element(const QDomElement &element, int depth)
    {
        indentUnlessAfterText(element, depth);
        m_out += QLatin1Char('<') + element.tagName();
        const QDomNamedNodeMap attributes = element.attributes();
        const int count = attributes.count();
        if (count > 0) {
            std::vector<QDomAttr> sorted;
            sorted.reserve(count);
            for (int i = 0; i < count; ++i)
                sorted.push_back(attributes.item(i).toAttr());
            std::sort(sorted.begin(), sorted.end(),
                      [](const QDomAttr &a, const QDomAttr &b) { return a.name() < b.name(); });
            for (const QDomAttr &attribute : sorted)
                m_out += QLatin1Char(' ') + attribute.name() + QLatin1String("=\"") +
                         Escape(attribute.value(), true) + QLatin1Char('"');
        }
        const QDomNode first = element.firstChild();
        if (first.isNull()) {
            m_out += QLatin1String("/>");
        } else {
            m_out += QLatin1Char('>');
            if (!IsTextLike(first))
                m_out += QLatin1Char('\n');
            for (QDomNode child = first; !child.isNull(); child = child.nextSibling())
                node(child, depth + 1);
            if (!IsTextLike(element.lastChild()))
                m_out += QString(m_indent < 1 ? 0 : depth * m_indent, QLatin1Char(' '));
            m_out += QLatin1String("</") + element.tagName() + QLatin1Char('>');
        }
        newlineUnlessBeforeText(element);
    }

    QString &m_out;
    int m_indent;
};

// ---- the screen ------------------------------------------------------------

// The byte-order marks and patterns by which the DOM parser picks a UTF-16
// or UTF-32 decoder before it looks at the declaration; 106 is UTF-8.
int SignatureMib(const QByteArray &bytes)
{
    const auto at = [&bytes](int i) { return static_cast<uchar>(bytes.at(i)); };
    if (bytes.size() >= 4) {
        if ((at(0) == 0 && at(1) == 0 && at(2) == 0xfe && at(3) == 0xff) ||
            (at(0) == 0xff && at(1) == 0xfe && at(2) == 0 && at(3) == 0))
            return 1017;
        if (at(0) == 0x3c && at(1) == 0 && at(2) == 0 && at(3) == 0)
            return 1019;
        if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == 0x3c)
            return 1018;
    }
    if (bytes.size() >= 2) {
        if ((at(0) == 0xfe && at(1) == 0xff) || (at(0) == 0xff && at(1) == 0xfe))
            return 1015;
        if (at(0) == 0x3c && at(1) == 0)
            return 1014;
        if (at(0) == 0 && at(1) == 0x3c)
            return 1013;
    }
    return 106;
}

// The encoding named by the XML declaration at the start of text, looked
// for as the DOM parser does: "encoding" and the quoted value after it, up to
// the declaration's first '>'.
QString DeclaredEncoding(const QString &text)
{
    const int start = text.startsWith(QChar(0xfeff)) ? 1 : 0;
    if (text.midRef(start, 5) != QLatin1String("<?xml"))
        return QString();
    const int end = text.indexOf(QLatin1Char('>'), start);
    int pos = text.indexOf(QLatin1String("encoding"), start);
    if (end < 0 || pos < 0 || pos >= end)
        return QString();
    while (pos < end && text.at(pos) != QLatin1Char('"') && text.at(pos) != QLatin1Char('\''))
        ++pos;
    const int from = pos + 1;
    for (pos = from; pos < end; ++pos) {
        if (text.at(pos) == QLatin1Char('"') || text.at(pos) == QLatin1Char('\''))
            break;
    }
    return from < end ? text.mid(from, pos - from) : QString();
}

// Decodes bytes whose encoding is not UTF-8 into *text. The parser looks for
// the declaration in its first kilobyte or two; a longer look finds whatever
// it finds, and more: the parser is then handed the text decoded here.
bool DecodeUnlessUtf8(const QByteArray &bytes, QString *text)
{
    const int utf8 = 106;
    QTextCodec *codec = QTextCodec::codecForMib(SignatureMib(bytes));
    if (!codec)
        return false;
    const QString head = codec->toUnicode(bytes.constData(), qMin(bytes.size(), 64 * 1024));
    const QString declared = DeclaredEncoding(head);
    if (!declared.isEmpty()) {
        if (QTextCodec *named = QTextCodec::codecForName(declared.toLatin1()))
            codec = named;
    }
    if (codec->mibEnum() == utf8)
        return false;
    *text = codec->toUnicode(bytes);
    return true;
}

// One pass over a document, as UTF-8 bytes (char) or UTF-16 (char16_t),
// following its markup just far enough to count and nest: elements with
// their attributes, end tags, comments, CDATA sections, processing
// instructions and the texts between them. Every step moves forward and
// every search for the end of a construct that fails ends the pass (the
// parser then fails at the same place), so the pass is linear in the size.
// Where the markup is malformed the pass goes on as best it can; the parser
// stops at that point anyway.
template <class Unit>
class Scanner
{
public:
    Scanner(const Unit *data, qint64 size) : m_text(data, static_cast<size_t>(size)) {}

    // -1, or the offset at which the document is refused with *message.
    qint64 run(QString *message)
    {
        m_message = message;
        qint64 i = 0;
        const qint64 size = static_cast<qint64>(m_text.size());
        while (i < size) {
            const size_t found = m_text.find(Unit('<'), static_cast<size_t>(i));
            const qint64 markup = found == View::npos ? size : static_cast<qint64>(found);
            // Text that is only white space makes no node of the DOM.
            for (qint64 k = i; k < markup; ++k) {
                if (!IsSpace(m_text[k])) {
                    if (!countNode(k))
                        return m_refused;
                    break;
                }
            }
            if (markup == size)
                break;
            i = markup;
            qint64 next = -1;
            if (startsWith(i, "<!--"))
                next = skipPast(i + 4, "-->", true, i);
            else if (startsWith(i, "<![CDATA["))
                next = skipPast(i + 9, "]]>", true, i);
            else if (startsWith(i, "<!DOCTYPE"))
                refuse(i, QStringLiteral("document type declarations are not accepted"));
            else if (startsWith(i, "<?"))
                next = skipPast(i + 2, "?>", true, i);
            else if (startsWith(i, "</")) {
                next = skipPast(i + 2, ">", false, i);
                if (m_depth > 0)
                    --m_depth;
            } else if (startsWith(i, "<!"))
                next = i + 2; // malformed: the parser reports it
            else
                next = startTag(i);
            if (m_refused >= 0)
                return m_refused;
            if (next < 0)
                break; // runs to the end: the parser reports it
            i = next;
        }
        return -1;
    }

    // Line and column (from 1) of an offset, counted in characters as the
    // parser counts them; a CR LF pair is one line break.
    void position(qint64 offset, int *line, int *column) const
    {
        qint64 lines = 1;
        qint64 columns = 1;
        for (qint64 k = 0; k < offset; ++k) {
            const Unit c = m_text[k];
            if (c == Unit('\n') || (c == Unit('\r') && (k + 1 >= offset || m_text[k + 1] != Unit('\n')))) {
                ++lines;
                columns = 1;
            } else if (c != Unit('\r') && !IsContinuation(c)) {
                ++columns;
            }
        }
        *line = static_cast<int>(qMin<qint64>(lines, INT_MAX));
        *column = static_cast<int>(qMin<qint64>(columns, INT_MAX));
    }

private:
    using View = std::basic_string_view<Unit>;

    static bool IsSpace(Unit c) { return c == Unit(' ') || c == Unit('\t') || c == Unit('\n') || c == Unit('\r'); }
    // A byte inside a UTF-8 sequence: no character of its own.
    static bool IsContinuation(Unit c)
    {
        return sizeof(Unit) == 1 && (static_cast<unsigned>(c) & 0xc0u) == 0x80u;
    }
    // Where a name in a tag ends.
    static bool EndsName(Unit c)
    {
        return IsSpace(c) || c == Unit('>') || c == Unit('/') || c == Unit('<') || c == Unit('=');
    }

    bool startsWith(qint64 at, const char *literal) const
    {
        for (qint64 k = 0; literal[k]; ++k) {
            if (at + k >= static_cast<qint64>(m_text.size()) || m_text[at + k] != Unit(literal[k]))
                return false;
        }
        return true;
    }

    // The offset after the first literal at or after from, or -1. A
    // construct that ends there may count as a node of the DOM.
    qint64 skipPast(qint64 from, const char *literal, bool isNode, qint64 start)
    {
        Unit pattern[16];
        size_t length = 0;
        while (literal[length])
            pattern[length] = Unit(literal[length]), ++length;
        const size_t found = m_text.find(View(pattern, length), static_cast<size_t>(from));
        if (found == View::npos)
            return -1;
        if (isNode && !countNode(start))
            return -1;
        return static_cast<qint64>(found + length);
    }

    qint64 skipSpace(qint64 at) const
    {
        while (at < static_cast<qint64>(m_text.size()) && IsSpace(m_text[at]))
            ++at;
        return at;
    }

    // A start tag at '<': the element and its attributes. The offset after
    // the tag, or -1.
    qint64 startTag(qint64 start)
    {
        const qint64 size = static_cast<qint64>(m_text.size());
        qint64 at = start + 1;
        while (at < size && !EndsName(m_text[at]))
            ++at;
        if (at == start + 1)
            return start + 1; // "<" without a name: the parser reports it
        if (!countNode(start))
            return -1;
        newElement();
        int attributes = 0;
        bool open = true;
        for (;;) {
            at = skipSpace(at);
            if (at >= size)
                return -1;
            const Unit c = m_text[at];
            if (c == Unit('>')) {
                ++at;
                break;
            }
            if (c == Unit('/') && at + 1 < size && m_text[at + 1] == Unit('>')) {
                at += 2;
                open = false;
                break;
            }
            if (c == Unit('<')) {
                open = false; // malformed: the parser stops here
                break;
            }
            const qint64 nameStart = at;
            while (at < size && !EndsName(m_text[at]))
                ++at;
            if (at == nameStart) {
                ++at; // a stray '/' or '=': malformed
                continue;
            }
            const View name = m_text.substr(static_cast<size_t>(nameStart), static_cast<size_t>(at - nameStart));
            at = skipSpace(at);
            if (at >= size || m_text[at] != Unit('='))
                continue; // no value: malformed
            at = skipSpace(at + 1);
            if (at >= size || (m_text[at] != Unit('"') && m_text[at] != Unit('\'')))
                continue; // value without quotes: malformed
            const size_t close = m_text.find(m_text[at], static_cast<size_t>(at + 1));
            if (close == View::npos)
                return -1;
            at = static_cast<qint64>(close) + 1;
            if (++attributes > MaxElementAttributes)
                return refuse(nameStart,
                              QStringLiteral("more than %1 attributes on one element").arg(MaxElementAttributes));
            if (++m_attributes > MaxDocumentAttributes)
                return refuse(nameStart, QStringLiteral("more than %1 attributes").arg(MaxDocumentAttributes));
            if (repeated(name))
                return refuse(nameStart, QStringLiteral("attribute '%1' redefined").arg(NameText(name)));
        }
        if (open && ++m_depth > MaxElementDepth)
            return refuse(start, QStringLiteral("elements nested deeper than %1 levels").arg(MaxElementDepth));
        return at;
    }

    // Whether the element at hand had this attribute name before. The first
    // few names are compared one by one; from then on a hash set finds a
    // repeated name in constant time, whatever the number of attributes, and
    // is emptied only after an element that used it.
    bool repeated(const View &name)
    {
        if (m_few.size() < kFewNames) {
            for (const View &earlier : m_few) {
                if (earlier == name)
                    return true;
            }
            m_few.push_back(name);
            if (m_few.size() == kFewNames)
                m_many.insert(m_few.begin(), m_few.end());
            return false;
        }
        return !m_many.insert(name).second;
    }

    void newElement()
    {
        if (m_few.size() == kFewNames)
            m_many.clear();
        m_few.clear();
    }

    static QString NameText(const View &name)
    {
        if constexpr (sizeof(Unit) == 1)
            return QString::fromUtf8(name.data(), static_cast<int>(name.size()));
        else
            return QString::fromUtf16(name.data(), static_cast<int>(name.size()));
    }

    bool countNode(qint64 at)
    {
        if (++m_nodes <= MaxDocumentNodes)
            return true;
        refuse(at, QStringLiteral("more than %1 elements, texts and comments").arg(MaxDocumentNodes));
        return false;
    }

    qint64 refuse(qint64 at, const QString &message)
    {
        *m_message = message;
        m_refused = at;
        return -1;
    }

    const View m_text;
    QString *m_message = nullptr;
    qint64 m_refused = -1;
    qint64 m_nodes = 0;
    qint64 m_attributes = 0;
    int m_depth = 0;
    // The attribute names of the element at hand.
    static constexpr size_t kFewNames = 8;
    std::vector<View> m_few;
    std::unordered_set<View> m_many;
};

} // namespace

QString Serialize(const QDomDocument &document, int indent)
{
    QString out;
    Writer writer(out, indent);
    for (QDomNode child = document.firstChild(); !child.isNull(); child = child.nextSibling())
        writer.node(child, 0);
    return out;
}

bool Screen(const QString *text, const QByteArray *bytes, QString *message, int *line, int *column,
            QString *decoded)
{
    const qint64 size = text ? text->size() : bytes->size();
    if (size > MaxDocumentSize) {
        *message = QStringLiteral("document larger than %1 bytes").arg(MaxDocumentSize);
        *line = 0;
        *column = 0;
        return false;
    }
    QString foreign;
    if (bytes && DecodeUnlessUtf8(*bytes, &foreign)) {
        text = &foreign;
        bytes = nullptr;
    }
    qint64 offset = -1;
    if (text) {
        Scanner<char16_t> scanner(reinterpret_cast<const char16_t *>(text->utf16()), text->size());
        offset = scanner.run(message);
        if (offset >= 0)
            scanner.position(offset, line, column);
    } else {
        Scanner<char> scanner(bytes->constData(), bytes->size());
        offset = scanner.run(message);
        if (offset >= 0)
            scanner.position(offset, line, column);
    }
    if (decoded && text == &foreign)
        *decoded = foreign;
    return offset < 0; // well-formed or not: the DOM parser decides and reports
}

} // namespace VldXmlText
