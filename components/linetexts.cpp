/*
 * Turns each line setting into the words used for it and back again. Each setting has one small
 * table, and both directions walk that same table, so a word and its value cannot drift apart.
 * Parsing wants the exact word, so case and spaces matter. Naming a value missing from a table
 * falls back to its number. Summary builds its one phrase from those names.
 */
#include "linetexts.h"

#include <array>
#include <utility>

namespace linetexts {

namespace {
// Each entry pairs a word with its enum value; the table's order is the order the names are listed
// in.
template <class T, std::size_t N> using Table = std::array<std::pair<const char16_t *, T>, N>;

constexpr Table<QSerialPort::DataBits, 4> DataBitsTable = {{{u"5", QSerialPort::Data5},
                                                            {u"6", QSerialPort::Data6},
                                                            {u"7", QSerialPort::Data7},
                                                            {u"8", QSerialPort::Data8}}};
constexpr Table<QSerialPort::Parity, 5> ParityTable = {{{u"none", QSerialPort::NoParity},
                                                        {u"even", QSerialPort::EvenParity},
                                                        {u"odd", QSerialPort::OddParity},
                                                        {u"mark", QSerialPort::MarkParity},
                                                        {u"space", QSerialPort::SpaceParity}}};
constexpr Table<QSerialPort::StopBits, 3> StopBitsTable = {{{u"1", QSerialPort::OneStop},
                                                            {u"1.5", QSerialPort::OneAndHalfStop},
                                                            {u"2", QSerialPort::TwoStop}}};
constexpr Table<QSerialPort::FlowControl, 3> FlowTable = {
    {{u"none", QSerialPort::NoFlowControl},
     {u"rtscts", QSerialPort::HardwareControl},
     {u"xonxoff", QSerialPort::SoftwareControl}}};

// Keeps the table's order, so "none", "even", "odd", "mark", "space" come out as written above.
template <class T, std::size_t N> QStringList Names(const Table<T, N> &table) {
    QStringList names;
    for (const auto &[name, value] : table)
        names.append(QString::fromUtf16(name));
    return names;
}

// The first exact match wins; "Even", "8 " or "" give nothing rather than a guess.
template <class T, std::size_t N>
std::optional<T> Parse(const Table<T, N> &table, const QString &text) {
    for (const auto &[name, value] : table)
        if (text == QStringView(name))
            return value;
    return std::nullopt;
}

// A value absent from the table comes back as its number.
template <class T, std::size_t N> QString Name(const Table<T, N> &table, T value) {
    for (const auto &[name, entry] : table)
        if (entry == value)
            return QString::fromUtf16(name);
    return QString::number(int(value));
}
} // namespace

QStringList DataBitsNames() { return Names(DataBitsTable); }
QStringList ParityNames() { return Names(ParityTable); }
QStringList StopBitsNames() { return Names(StopBitsTable); }
QStringList FlowNames() { return Names(FlowTable); }
QStringList OnOffNames() { return {QStringLiteral("on"), QStringLiteral("off")}; }

// Text that is not an integer, or lies outside MinBaudRate to MaxBaudRate, gives nothing: "49" and
// "4000001" are refused, while "50" and "4000000" are taken.
std::optional<qint32> ParseBaudRate(const QString &text) {
    bool ok = false;
    const qint32 rate = text.toInt(&ok);
    if (!ok || rate < MinBaudRate || rate > MaxBaudRate)
        return std::nullopt;
    return rate;
}

std::optional<QSerialPort::DataBits> ParseDataBits(const QString &text) {
    return Parse(DataBitsTable, text);
}
std::optional<QSerialPort::Parity> ParseParity(const QString &text) {
    return Parse(ParityTable, text);
}
std::optional<QSerialPort::StopBits> ParseStopBits(const QString &text) {
    return Parse(StopBitsTable, text);
}
std::optional<QSerialPort::FlowControl> ParseFlow(const QString &text) {
    return Parse(FlowTable, text);
}

// Only the two lower-case words count; "ON" or "1" give nothing.
std::optional<bool> ParseOnOff(const QString &text) {
    if (text == u"on")
        return true;
    if (text == u"off")
        return false;
    return std::nullopt;
}

QString DataBitsName(QSerialPort::DataBits bits) { return Name(DataBitsTable, bits); }
QString ParityName(QSerialPort::Parity parity) { return Name(ParityTable, parity); }
QString StopBitsName(QSerialPort::StopBits bits) { return Name(StopBitsTable, bits); }
QString FlowName(QSerialPort::FlowControl flow) { return Name(FlowTable, flow); }

// Parity shrinks to its first letter upper-cased, so Data8, EvenParity and OneStop read "8E1";
// with keepNul true the phrase ends "NUL kept".
QString Summary(const TLineSettings &line, bool keepNul) {
    const auto onOff = [](bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); };
    return QStringLiteral("%1 baud %2%3%4, flow %5, DTR %6, RTS %7, NUL %8")
        .arg(line.baudRate)
        .arg(DataBitsName(line.dataBits), ParityName(line.parity).left(1).toUpper(),
             StopBitsName(line.stopBits), FlowName(line.flow), onOff(line.dtr), onOff(line.rts),
             keepNul ? QStringLiteral("kept") : QStringLiteral("dropped"));
}

} // namespace linetexts
