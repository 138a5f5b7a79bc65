#pragma once
// Turning model documents into text and screening text before it is parsed.
#include <QByteArray>
#include <QDomDocument>
#include <QString>

namespace VldXmlText {

// Deepest element nesting a model document may have. Ours are six levels
// deep; the DOM parser and the DOM itself recurse per level and overflow
// the stack at some ten thousand levels.
constexpr int MaxElementDepth = 256;

// Largest document accepted, in bytes (UTF-8) or characters. Real update
// descriptions stay far below; parsing this much takes about a second and
// some hundred megabytes.
constexpr qint64 MaxDocumentSize = 64 * 1024 * 1024;

// The DOM costs about 220 bytes per element, text, comment or processing
// instruction and about 430 per attribute (640 more for the first one of an
// element), however short their text: four bytes of "<a/>" become 220 bytes
// of memory. So next to the size, the number of these nodes is limited, to
// what a real description of the largest accepted size holds: 130,000
// updates fill 64 MiB with 2.1 million elements and 1.8 million texts, and
// with ids and list names three attributes per update. Reading one takes
// about 1.2 GB; no document within these limits takes much more.
constexpr qint64 MaxDocumentNodes = 4000000;
constexpr qint64 MaxDocumentAttributes = 500000;

// Attributes of one element. Ours have at most three. A parser that compares
// each attribute with the earlier ones of its element (the stream reader
// does) then does at most a bounded amount of work per attribute.
constexpr int MaxElementAttributes = 256;

// Writes the document the way QDomDocument::toString(indent) does, except that
// the attributes of each element come in a fixed order (by name) instead of the
// DOM's per-process hash order, so the same model always gives the same bytes.
QString Serialize(const QDomDocument &document, int indent);

// Checks, in one pass linear in the size, what the DOM parser must not see:
// a document over MaxDocumentSize, a document type declaration (its entities
// expand without a total bound), nesting deeper than MaxElementDepth, more
// nodes or attributes than the limits above, or an attribute given twice on
// an element. Returns false with a message and position (line and column
// from 1; 0 and 0 for a document over the size) for such a document; a
// document that is merely malformed passes, for the DOM parser to report.
//
// Bytes in an encoding other than UTF-8 (by byte-order mark or declaration)
// are decoded here, as the parser would, and the text screened is left in
// *decoded: the parser must then read that text rather than the bytes, so
// that the two cannot see different characters. *decoded stays null for
// UTF-8 bytes and for text.
bool Screen(const QString *text, const QByteArray *bytes, QString *message, int *line, int *column,
            QString *decoded = nullptr);

} // namespace VldXmlText
