/*
 * Records the log file's size at construction; each query rereads the whole file and keeps only
 * the bytes past that offset, split into lines.
 */
#pragma once
// Test helper: the lines the product log gained since construction.
#include "platform/Log.h"

#include <QByteArray>
#include <QFile>
#include <QList>

class LogCapture {
public:
    LogCapture() : m_path(QFile::decodeName(LogCurrentPath())), m_offset(readAll().size()) {}

    QList<QByteArray> lines() const
    {
        // An unreadable or unchanged log yields one empty piece, and a trailing newline leaves one
        // too; both are dropped below.
        QList<QByteArray> result = readAll().mid(m_offset).split('\n');
        if (!result.isEmpty() && result.last().isEmpty())
            result.removeLast();
        return result;
    }

    bool contains(const QByteArray &text) const
    {
        for (const QByteArray &line : lines())
            if (line.contains(text))
                return true;
        return false;
    }

private:
    QByteArray readAll() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString m_path;
    int m_offset;
};
