// How the value of each field kind converts between the text of the file, a
// QVariant and its typed storage: the one place that maps a kind to its type.
#include "VorlundObjects/NodeValues.h"

#include <type_traits>

using VldModel::FieldKind;
using VldModel::NodeValues::Typed;

namespace {

// Digits text[from, from + count) as a number; -1 when one is not a digit.
int FixedNumber(const QString &text, int from, int count)
{
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// "yyyy-MM-dd hh:mm:ss", read by hand: the framework's format parser consults
// the local time zone (a file system look-up) for every value.
QDateTime DateTimeFromText(const QString &text)
{
    // The file holds UTC; memory holds local time without milliseconds.
    if (text.size() != 19 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-') ||
        text.at(10) != QLatin1Char(' ') || text.at(13) != QLatin1Char(':') || text.at(16) != QLatin1Char(':'))
        return QDateTime();
    const QDate date(FixedNumber(text, 0, 4), FixedNumber(text, 5, 2), FixedNumber(text, 8, 2));
    const int hour = FixedNumber(text, 11, 2);
    const int minute = FixedNumber(text, 14, 2);
    const int second = FixedNumber(text, 17, 2);
    if (!date.isValid() || !QTime::isValid(hour, minute, second))
        return QDateTime();
    return QDateTime(date, QTime(hour, minute, second), Qt::UTC).toLocalTime();
}

QString DateTimeToText(const QDateTime &value)
{
    if (!value.isValid())
        return QString();
    const QDateTime utc = value.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", date.year(), date.month(), date.day(), time.hour(),
                             time.minute(), time.second());
}

qint32 EnumFromText(const QString &text)
{
    // A 64-bit conversion of which the low 32 bits are kept.
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(text.toLongLong())));
}

// How the value of each kind converts: from the text of one element (a text
// list collects one value per element), to the text written for it, and from
// a variant (property paths, computed defaults).
template <FieldKind K>
struct Conversion;

template <>
struct Conversion<FieldKind::Text> {
    static void assignText(QString &field, const QString &text) { field = text; }
    static QString toText(const QString &value) { return value; }
    static QString fromVariant(const QVariant &value) { return value.toString(); }
};

template <>
struct Conversion<FieldKind::Bool> {
    static void assignText(bool &field, const QString &text) { field = text.toLongLong() != 0; }
    static QString toText(bool value) { return QString::number(value ? 1 : 0); }
    static bool fromVariant(const QVariant &value) { return value.toBool(); }
};

template <>
struct Conversion<FieldKind::Int> {
    static void assignText(qint32 &field, const QString &text) { field = text.toInt(); }
    static QString toText(qint32 value) { return QString::number(value); }
    static qint32 fromVariant(const QVariant &value) { return value.toInt(); }
};

template <>
struct Conversion<FieldKind::UInt> {
    static void assignText(quint32 &field, const QString &text) { field = text.toUInt(); }
    static QString toText(quint32 value) { return QString::number(value); }
    static quint32 fromVariant(const QVariant &value) { return value.toUInt(); }
};

// An Int but for how its file text is read.
template <>
struct Conversion<FieldKind::Enum> : Conversion<FieldKind::Int> {
    static void assignText(qint32 &field, const QString &text) { field = EnumFromText(text); }
};

template <>
struct Conversion<FieldKind::DateTime> {
    static void assignText(QDateTime &field, const QString &text) { field = DateTimeFromText(text); }
    static QString toText(const QDateTime &value) { return DateTimeToText(value); }
    static QDateTime fromVariant(const QVariant &value) { return value.toDateTime(); }
};

template <>
struct Conversion<FieldKind::TextList> {
    static void assignText(QStringList &field, const QString &text) { field.append(text); }
    // Written one element per value, never as one text.
    static QString toText(const QStringList &) { return QString(); }
    static QStringList fromVariant(const QVariant &value) { return value.toStringList(); }
};

template <FieldKind K, class Storage, class Visitor>
decltype(auto) VisitAs(Storage *storage, Visitor &visit)
{
    return visit(Conversion<K>(), Typed<VldModel::FieldType<K>>(storage));
}

// The one place that maps a kind to its stored type: calls
// visit(Conversion<kind>, value) with the storage cast to that type (const
// for const storage). Child-list kinds hold no value and give a
// default-constructed result.
template <class Storage, class Visitor>
auto VisitField(FieldKind kind, Storage *storage, Visitor &&visit)
{
    using Result = decltype(VisitAs<FieldKind::Text>(storage, visit));
    switch (kind) {
    case FieldKind::Text:
        return VisitAs<FieldKind::Text>(storage, visit);
    case FieldKind::Bool:
        return VisitAs<FieldKind::Bool>(storage, visit);
    case FieldKind::Int:
        return VisitAs<FieldKind::Int>(storage, visit);
    case FieldKind::UInt:
        return VisitAs<FieldKind::UInt>(storage, visit);
    case FieldKind::Enum:
        return VisitAs<FieldKind::Enum>(storage, visit);
    case FieldKind::DateTime:
        return VisitAs<FieldKind::DateTime>(storage, visit);
    case FieldKind::TextList:
        return VisitAs<FieldKind::TextList>(storage, visit);
    case FieldKind::DynamicList:
    case FieldKind::SingleChild:
        break;
    }
    return Result();
}

} // namespace

namespace VldModel::NodeValues {

void AssignText(FieldKind kind, void *storage, const QString &text)
{
    VisitField(kind, storage, [&text](auto conversion, auto &field) { conversion.assignText(field, text); });
}

QString ValueText(FieldKind kind, const void *storage)
{
    return VisitField(kind, storage, [](auto conversion, const auto &value) { return conversion.toText(value); });
}

QVariant ValueVariant(FieldKind kind, const void *storage)
{
    return VisitField(kind, storage, [](auto, const auto &value) { return QVariant(value); });
}

bool AssignVariant(FieldKind kind, void *storage, const QVariant &value)
{
    return VisitField(kind, storage, [&value](auto conversion, auto &field) {
        const auto converted = conversion.fromVariant(value);
        const bool changed = !(field == converted);
        field = converted;
        return changed;
    });
}

void CopyValue(FieldKind kind, void *target, const void *source)
{
    VisitField(kind, target, [source](auto, auto &field) {
        field = Typed<std::remove_reference_t<decltype(field)>>(source);
    });
}

void AssignDefault(const FieldInfo &field, void *storage)
{
    if (field.kind == FieldKind::TextList) {
        Typed<QStringList>(storage).clear();
        return;
    }
    if (field.defaultValue.compute)
        AssignVariant(field.kind, storage, field.defaultValue.compute());
    else
        AssignText(field.kind, storage, QString::fromLatin1(field.defaultValue.text));
}

} // namespace VldModel::NodeValues
