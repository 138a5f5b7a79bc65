#include "VorlundObjects/XmlText.h"

#include <QDomNamedNodeMap>
#include <QXmlStreamReader>
#include <algorithm>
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

} // namespace

QString Serialize(const QDomDocument &document, int indent)
{
    QString out;
    Writer writer(out, indent);
    for (QDomNode child = document.firstChild(); !child.isNull(); child = child.nextSibling())
        writer.node(child, 0);
    return out;
}

bool Screen(const QString *text, const QByteArray *bytes, QString *message, int *line, int *column)
{
    const qint64 size = text ? text->size() : bytes->size();
    if (size > MaxDocumentSize) {
        *message = QStringLiteral("document larger than %1 bytes").arg(MaxDocumentSize);
        *line = 0;
        *column = 0;
        return false;
    }
    QXmlStreamReader reader;
    if (text)
        reader.addData(*text);
    else
        reader.addData(*bytes);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            *message = QStringLiteral("document type declarations are not accepted");
            break;
        case QXmlStreamReader::StartElement:
            if (++depth <= MaxElementDepth)
                continue;
            *message = QStringLiteral("elements nested deeper than %1 levels").arg(MaxElementDepth);
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            continue;
        default:
            continue;
        }
        *line = static_cast<int>(reader.lineNumber());
        *column = static_cast<int>(reader.columnNumber()) + 1;
        return false;
    }
    return true; // well-formed or not: the DOM parser decides and reports
}

} // namespace VldXmlText
