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

// Writes the document the way QDomDocument::toString(indent) does, except that
// the attributes of each element come in a fixed order (by name) instead of the
// DOM's per-process hash order, so the same model always gives the same bytes.
QString Serialize(const QDomDocument &document, int indent);

// Checks what the DOM parser must not see: a document type declaration (its
// entities expand without a total bound) or nesting deeper than
// MaxElementDepth. Returns false with a message and position for such a
// document; a document that is merely malformed passes, for the DOM parser
// to report.
bool Screen(const QString *text, const QByteArray *bytes, QString *message, int *line, int *column);

} // namespace VldXmlText
