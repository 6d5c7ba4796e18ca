/*
 * Writes the framed QueryStats request and reads the framed reply without a protobuf library.
 * queryRequest puts the pattern in field 1 behind a 5-byte gRPC header. parseReply checks that
 * header, then walks the reply's field-1 entries and hands each to parseStat, which pulls out its
 * name (field 1) and value (field 2). Reader is the bounded cursor both use. Any malformed byte
 * makes the whole reply nullopt, and only the uplink and downlink names under the pattern are
 * kept.
 */
#include "stats_reader.h"

#include <QString>

namespace
{

const QByteArray kPattern = QByteArrayLiteral("outbound>>>proxy>>>");

// Protobuf varint: seven bits per byte, low bits first, high bit set while more bytes follow; 19
// becomes 0x13, 300 becomes 0xAC 0x02. The do-while still writes one 0x00 byte for zero.
void appendVarint(QByteArray &out, quint64 value)
{
    do {
        quint8 byte = value & 0x7f;
        value >>= 7;
        if (value)
            byte |= 0x80;
        out.append(char(byte));
    } while (value);
}

// A cursor over protobuf bytes; every read reports failure instead of running past the end.
struct Reader {
    const QByteArray &data;
    qsizetype pos;
    qsizetype end;

    bool atEnd() const { return pos >= end; }
    bool varint(quint64 *value)
    {
        *value = 0;
        // Shifts 0 to 63 allow at most ten bytes; if the continuation bit is still set after
        // those, the read fails.
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos >= end)
                return false;
            const quint8 byte = quint8(data.at(pos++));
            *value |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return true;
        }
        return false;
    }
    bool length(qsizetype *size)
    {
        quint64 n = 0;
        // A length longer than what remains before end fails, so a later pos += size stays inside
        // the range.
        if (!varint(&n) || n > quint64(end - pos))
            return false;
        *size = qsizetype(n);
        return true;
    }
    // Wire types are 0 varint, 1 fixed 64-bit, 2 length-delimited and 5 fixed 32-bit; groups (3,
    // 4) and unknown types fail.
    bool skip(quint64 wireType)
    {
        quint64 ignored = 0;
        qsizetype size = 0;
        switch (wireType) {
        case 0:
            return varint(&ignored);
        case 1:
            pos += 8;
            return pos <= end;
        case 2:
            if (!length(&size))
                return false;
            pos += size;
            return true;
        case 5:
            pos += 4;
            return pos <= end;
        }
        return false;
    }
};

bool parseStat(const QByteArray &data, qsizetype from, qsizetype to, QByteArray *name,
               qint64 *value)
{
    Reader r{data, from, to};
    while (!r.atEnd()) {
        quint64 key = 0;
        if (!r.varint(&key))
            return false;
        // 0x0a is field 1, length-delimited (the name); 0x10 is field 2, varint (the value). A
        // repeated field overwrites the earlier one.
        if (key == 0x0a) {
            qsizetype size = 0;
            if (!r.length(&size))
                return false;
            *name = data.mid(r.pos, size);
            r.pos += size;
        } else if (key == 0x10) {
            quint64 v = 0;
            if (!r.varint(&v))
                return false;
            *value = qint64(v);
        } else if (!r.skip(key & 7)) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace StatsReader
{

QByteArray queryRequest()
{
    QByteArray message;
    // Field 2 (reset) is left out, which protobuf reads as false.
    message.append(char(0x0a));
    appendVarint(message, quint64(kPattern.size()));
    message.append(kPattern);
    // Byte 0 is the compression flag (0, uncompressed) and bytes 1 to 4 the length, big-endian.
    // The 19-byte pattern gives 0x0a 0x13 plus 19 bytes, 21 in all, so the header is 00 00 00 00
    // 15.
    QByteArray framed(5, '\0');
    const quint32 size = quint32(message.size());
    framed[1] = char(size >> 24);
    framed[2] = char(size >> 16);
    framed[3] = char(size >> 8);
    framed[4] = char(size);
    return framed + message;
}

std::optional<TrafficTotals> parseReply(const QByteArray &body)
{
    // Only the first frame is read; bytes past 5 + size are ignored.
    if (body.size() < 5 || body.at(0) != 0)
        return std::nullopt;
    const quint32 size = (quint32(quint8(body.at(1))) << 24) | (quint32(quint8(body.at(2))) << 16) |
                         (quint32(quint8(body.at(3))) << 8) | quint32(quint8(body.at(4)));
    if (qsizetype(size) > body.size() - 5)
        return std::nullopt;
    TrafficTotals totals;
    Reader r{body, 5, 5 + qsizetype(size)};
    while (!r.atEnd()) {
        quint64 key = 0;
        if (!r.varint(&key))
            return std::nullopt;
        if (key != 0x0a) {
            if (!r.skip(key & 7))
                return std::nullopt;
            continue;
        }
        qsizetype length = 0;
        if (!r.length(&length))
            return std::nullopt;
        QByteArray name;
        qint64 value = 0;
        // parseStat is bounded to this Stat's bytes, so it cannot read into the next entry.
        if (!parseStat(body, r.pos, r.pos + length, &name, &value))
            return std::nullopt;
        r.pos += length;
        // A counter absent from the reply stays 0, and fromServer stays -1.
        if (name == kPattern + "traffic>>>uplink")
            totals.up = value;
        else if (name == kPattern + "traffic>>>downlink")
            totals.down = value;
    }
    return totals;
}

} // namespace StatsReader
