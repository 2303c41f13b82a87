// The Telnet codec: byte sequences in, data and events out, whole or cut at every byte; the bytes
// it builds; and the option answers that keep both ends agreed without loops.
#include "telnetcodec.h"

#include <QRandomGenerator>
#include <QTest>

using namespace telnet;

namespace {
// QByteArray::fromHex skips characters that are not hex digits, so spaces can group bytes, as in
// the doubled-IAC row.
QByteArray Hex(const char *hex) { return QByteArray::fromHex(hex); }

// One line per event: "kind code option payload-hex @offset".
QStringList Describe(const std::vector<TTelnetEvent> &events) {
    // The kinds table must follow the order of the event kind values. An empty payload leaves two
    // spaces, as in "cmd 241 0  @0". The offset is the count of data bytes decoded before the
    // event.
    QStringList lines;
    for (const TTelnetEvent &event : events) {
        static const char *const kinds[] = {"cmd", "neg", "sb", "badsb"};
        lines << QStringLiteral("%1 %2 %3 %4 @%5")
                     .arg(kinds[int(event.kind)])
                     .arg(event.code)
                     .arg(event.option)
                     .arg(QString::fromLatin1(event.payload.toHex()))
                     .arg(event.dataOffset);
    }
    return lines;
}

// 300 bytes, more than the 256 a subnegotiation payload keeps in the bounded rows.
const QByteArray LongPayload(300, 'a');

// Stretches of 97 bytes without 0xFF, with one in 16, every fourth and nothing but 0xFF, from a fixed
// seed: runs of the word-wide copy, 0xFF at every place in a word, and pairs cut in two.
QByteArray IacRichStream(qsizetype size, quint32 seed) {
    // A fixed seed gives the same stream on every run, so a failing cut can be reproduced.
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype at = 0; at < size; ++at) {
        const quint32 r = random.generate();
        // Density by 97-byte stretch: bytes 0 to 96 get no IAC, 97 to 193 one in 16, 194 to 290
        // one in 4, and 291 to 387 all IAC, since r % 1 is always 0. The cycle then repeats.
        const quint32 oneIn[] = {0, 16, 4, 1};
        const quint32 density = oneIn[(at / 97) % 4];
        // Bits 8 to 15 of r give the other bytes. A value that would be 0xFF becomes 'x', so IACs
        // come only from the density rule.
        const char other = char(r >> 8) == char(IAC) ? 'x' : char(r >> 8);
        bytes[at] = density != 0 && r % density == 0 ? char(IAC) : other;
    }
    return bytes;
}

// Every 0xFF doubled, one byte at a time: what the encoder's output must equal.
QByteArray Doubled(const QByteArray &data) {
    QByteArray out;
    for (const char byte : data) {
        out += byte;
        if (quint8(byte) == IAC)
            out += byte;
    }
    return out;
}

// The data of a Telnet stream cut once at cut, then in chunks; its events described after it.
QByteArray Decoded(const QByteArray &escaped, qsizetype cut, qsizetype chunk) {
    // The first call gets bytes [0, cut), which is empty when cut is 0; the rest go in chunk-sized
    // calls. Data and the described events are joined into one array, so a single comparison
    // checks both.
    TTelnetDecoder decoder;
    QByteArray data;
    std::vector<TTelnetEvent> events;
    decoder.Decode(QByteArrayView(escaped).first(cut), data, events);
    for (qsizetype at = cut; at < escaped.size(); at += chunk)
        decoder.Decode(QByteArrayView(escaped).sliced(at, qMin(chunk, escaped.size() - at)), data,
                       events);
    return data + Describe(events).join(u',').toLatin1();
}
} // namespace

class TstTelnetCodec : public QObject {
    Q_OBJECT
private slots:
    // Event strings follow Describe: kind, code, option, payload hex, and @ with the count of data
    // bytes decoded before the event.
    void decodeSplitsDataFromEvents_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("plain data") << QByteArray("hello") << QByteArray("hello") << QStringList{};
        QTest::newRow("doubled IAC is one data byte")
            << Hex("41ffff42") << Hex("41ff42") << QStringList{};
        QTest::newRow("all IAC") << Hex("ffffffff") << Hex("ffff") << QStringList{};
        // IAC WILL option 0 after 'A' comes out as one neg event at offset 1, and only "AB" stays
        // as data.
        QTest::newRow("negotiation between data")
            << Hex("41fffb0042") << Hex("4142") << QStringList{"neg 251 0  @1"};
        QTest::newRow("command without argument")
            << Hex("fff141") << Hex("41") << QStringList{"cmd 241 0  @0"};
        // A command byte the codec does not know is still consumed with its IAC and reported as a
        // cmd event.
        QTest::newRow("unknown command byte")
            << Hex("ff0541") << Hex("41") << QStringList{"cmd 5 0  @0"};
        QTest::newRow("SE outside a subnegotiation")
            << Hex("fff0") << QByteArray() << QStringList{"cmd 240 0  @0"};
        // Inside SB option 44, the doubled 0xFF becomes a single 0xFF of payload, giving 01ff00.
        // The event sits at offset 1, after 'A'.
        QTest::newRow("subnegotiation, IAC doubled in it")
            << Hex("41fffa2c01ffff00fff042") << Hex("4142") << QStringList{"sb 250 44 01ff00 @1"};
        QTest::newRow("empty subnegotiation")
            << Hex("fffa2cfff0") << QByteArray() << QStringList{"sb 250 44  @0"};
        // A negotiation arriving before IAC SE ends the subnegotiation as badsb with the bytes
        // gathered so far, then the negotiation is reported on its own.
        QTest::newRow("subnegotiation cut off by a negotiation")
            << Hex("fffa2c0102fffb0341") << Hex("41")
            << QStringList{"badsb 250 44 0102 @0", "neg 251 3  @0"};
        QTest::newRow("subnegotiation cut off by a command")
            << Hex("fffa2c01fff141") << Hex("41")
            << QStringList{"badsb 250 44 01 @0", "cmd 241 0  @0"};
        // The payload is cut to its first 256 bytes, and the whole subnegotiation through IAC SE
        // yields only one badsb event. The 'z' after it is data.
        QTest::newRow("subnegotiation longer than the limit, kept bounded")
            << Hex("fffa2c") + LongPayload + Hex("fff07a") << QByteArray("z")
            << QStringList{"badsb 250 44 " + QString::fromLatin1(LongPayload.first(256).toHex()) +
                           " @0"};
        // After 256 payload bytes, the two doubled IACs are dropped as payload overflow rather
        // than read as commands, and the IAC SE still closes the subnegotiation.
        QTest::newRow("doubled IACs past the limit, kept bounded")
            << Hex("fffa2c") + QByteArray(256, 'a') + Hex("ffffffff fff07a") << QByteArray("z")
            << QStringList{"badsb 250 44 " + QString::fromLatin1(QByteArray(256, 'a').toHex()) +
                           " @0"};
    }
    void decodeSplitsDataFromEvents() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, data);
        QFETCH(QStringList, events);
        // Whole, and cut before every byte: the stream says the same either way.
        for (const qsizetype chunk : {input.size(), qsizetype(1)}) {
            TTelnetDecoder decoder;
            QByteArray decoded;
            std::vector<TTelnetEvent> decodedEvents;
            for (qsizetype at = 0; at < input.size(); at += chunk)
                decoder.Decode(QByteArrayView(input).sliced(at, qMin(chunk, input.size() - at)),
                               decoded, decodedEvents);
            QCOMPARE(decoded.toHex(), data.toHex());
            QCOMPARE(Describe(decodedEvents), events);
        }
    }

    // 'A' was already emitted as data before the SB started. After Reset the half-read SB is gone
    // without an event, so "bc" is plain data.
    void resetForgetsAHalfReadCommand() {
        TTelnetDecoder decoder;
        QByteArray data;
        std::vector<TTelnetEvent> events;
        decoder.Decode(Hex("41fffa2c0102"), data, events);
        decoder.Reset();
        decoder.Decode(QByteArray("bc"), data, events);
        QCOMPARE(data, QByteArray("Abc"));
        QVERIFY(events.empty());
    }

    // 512 bytes, every value twice, so two 0xFF get doubled: 514 encoded bytes. The stream ends in
    // 0xFE 0xFF, so the encoded tail is fe ff ff.
    void encodedDataDecodesToEveryByteValue() {
        QByteArray all;
        for (int value = 0; value < 256; ++value)
            all.append(char(value));
        all += all;
        QByteArray encoded;
        telnetencode::AppendData(all, encoded);
        QCOMPARE(encoded.size(), all.size() + 2);
        QCOMPARE(encoded.right(3).toHex(), Hex("feffff").toHex());

        TTelnetDecoder decoder;
        QByteArray decoded;
        std::vector<TTelnetEvent> events;
        decoder.Decode(encoded, decoded, events);
        QCOMPARE(decoded, all);
        QVERIFY(events.empty());
    }

    void escapedAndPlainStreamsMatchAtEveryChunkBoundary() {
        const QByteArray stream = IacRichStream(1200, 20261213);
        const QByteArray escaped = Doubled(stream);
        // 1200 * 5 / 4 = 1500, so more than 300 bytes must have been doubled. This shows the
        // stream really is IAC-heavy.
        QVERIFY(escaped.size() > stream.size() * 5 / 4);
        // Encoding in two calls split at any point must equal the one-call reference. This holds
        // only if the encoder carries no state from call to call.
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            QByteArray encoded;
            telnetencode::AppendData(QByteArrayView(stream).first(cut), encoded);
            telnetencode::AppendData(QByteArrayView(stream).sliced(cut), encoded);
            QVERIFY2(encoded == escaped, qPrintable(QStringLiteral("encoded, cut at %1").arg(cut)));
        }
        // Decoding is cut at every position, including between the two bytes of a doubled IAC.
        for (qsizetype cut = 0; cut <= escaped.size(); ++cut)
            QVERIFY2(Decoded(escaped, cut, escaped.size()) == stream,
                     qPrintable(QStringLiteral("decoded, cut at %1").arg(cut)));
        // With a command after every 150 data bytes, some right behind doubled IACs.
        QByteArray withCommands;
        QStringList commands;
        // A NOP follows each 150-byte block. Its event offset is the data count so far: 150, 300
        // and on to 1200. qMin keeps the last block and offset right if the size is not a multiple
        // of 150.
        for (qsizetype at = 0; at < stream.size(); at += 150) {
            withCommands += Doubled(stream.sliced(at, qMin<qsizetype>(150, stream.size() - at)));
            withCommands += Hex("fff1");
            commands << QStringLiteral("cmd 241 0  @%1").arg(qMin<qsizetype>(at + 150, stream.size()));
        }
        const QByteArray expected = stream + commands.join(u',').toLatin1();
        for (qsizetype cut = 0; cut <= withCommands.size(); ++cut)
            QVERIFY2(Decoded(withCommands, cut, withCommands.size()) == expected,
                     qPrintable(QStringLiteral("decoded with commands, cut at %1").arg(cut)));
        // Chunks of every size up to past two words, in both directions.
        for (qsizetype chunk = 1; chunk <= 20; ++chunk) {
            QByteArray encoded;
            for (qsizetype at = 0; at < stream.size(); at += chunk)
                telnetencode::AppendData(
                    QByteArrayView(stream).sliced(at, qMin(chunk, stream.size() - at)), encoded);
            QVERIFY2(encoded == escaped, qPrintable(QStringLiteral("encoded by %1").arg(chunk)));
            QVERIFY2(Decoded(escaped, 0, chunk) == stream,
                     qPrintable(QStringLiteral("decoded by %1").arg(chunk)));
        }
    }

    void encodesCommands() {
        // IAC DO 44, IAC NOP, and IAC SB 44 with the payload's 0xFF doubled, closed by IAC SE.
        QCOMPARE(telnetencode::Negotiation(DO, OptionComPort).toHex(), Hex("fffd2c").toHex());
        QCOMPARE(telnetencode::Command(NOP).toHex(), Hex("fff1").toHex());
        QCOMPARE(telnetencode::Subnegotiation(OptionComPort, Hex("6500ff")).toHex(),
                 Hex("fffa2c6500fffffff0").toHex());
    }

    // Each step: "recv VERB OPTION", "local OPTION" or "remote OPTION" (a request), then "->"
    // and the bytes this end sends in answer, as hex.
    void optionsAnswerWithoutLoops_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("enabledAfter");
        // A repeated DO for an option already on gets no answer; answering it again would start a
        // loop with the other end.
        QTest::newRow("DO for an accepted option: WILL once")
            << QStringList{"recv DO 0 -> fffb00", "recv DO 0 ->"} << "local 0";
        QTest::newRow("WILL for an accepted option: DO once")
            << QStringList{"recv WILL 3 -> fffd03", "recv WILL 3 ->"} << "remote 3";
        // Options 1 and 24 are not accepted here, so DO is refused with WONT and WILL with DONT.
        QTest::newRow("other options refused")
            << QStringList{"recv DO 1 -> fffc01", "recv WILL 24 -> fffe18"} << "";
        QTest::newRow("refusal of a disabled option not answered")
            << QStringList{"recv WONT 0 ->", "recv DONT 0 ->"} << "";
        // Our DO 44 is confirmed by their WILL, which needs no answer. A second request sends
        // nothing, since the option is already on.
        QTest::newRow("agreement to our request not answered")
            << QStringList{"remote 44 -> fffd2c", "recv WILL 44 ->", "remote 44 ->"} << "remote 44";
        QTest::newRow("refusal of our request not answered")
            << QStringList{"local 0 -> fffb00", "recv DONT 0 ->", "recv DONT 0 ->"} << "";
        // DONT for an enabled option is answered once with WONT and turns it off. A repeated DONT
        // gets nothing.
        QTest::newRow("enabled then disabled: each answered once")
            << QStringList{"recv DO 3 -> fffb03", "recv DONT 3 -> fffc03", "recv DONT 3 ->"} << "";
    }
    void optionsAnswerWithoutLoops() {
        QFETCH(QStringList, steps);
        QFETCH(QString, enabledAfter);
        TTelnetOptions options;
        // The rows rely on options 0 and 3 being agreed in both directions, and 44 only as the
        // remote option, as the second flag allows.
        options.Accept(OptionBinary, true, true);
        options.Accept(OptionSuppressGoAhead, true, true);
        options.Accept(OptionComPort, false, true);
        const QHash<QString, quint8> verbs = {
            {"WILL", WILL}, {"WONT", WONT}, {"DO", DO}, {"DONT", DONT}};
        for (const QString &step : steps) {
            const QStringList parts = step.split(" -> ");
            const QStringList words = parts[0].split(' ');
            QByteArray answer;
            if (words[0] == "recv")
                answer = options.Receive(verbs[words[1]], quint8(words[2].toInt()));
            else if (words[0] == "local")
                answer = options.RequestLocal(quint8(words[1].toInt()));
            else
                answer = options.RequestRemote(quint8(words[1].toInt()));
            // A step written "... ->" has no " -> " to split on, so value(1) is empty and the step
            // expects no bytes at all.
            QVERIFY2(answer.toHex() == parts.value(1).toLatin1(), qPrintable(step));
        }
        QStringList enabled;
        // Each option is scanned local first, then remote, so the joined list has a fixed order.
        // It is empty when nothing is enabled.
        for (int option = 0; option < 256; ++option) {
            if (options.LocalEnabled(quint8(option)))
                enabled << QStringLiteral("local %1").arg(option);
            if (options.RemoteEnabled(quint8(option)))
                enabled << QStringLiteral("remote %1").arg(option);
        }
        QCOMPARE(enabled.join(','), enabledAfter);
    }
};

QTEST_GUILESS_MAIN(TstTelnetCodec)
#include "tst_telnetcodec.moc"
