// The API's wire units through their small interfaces: frames cut anywhere, the Noise handshake
// between our two sides, the channel's refusals, and the session's answers with a device side
// that records what reached it.
#include "apichannel.h"
#include "apiframes.h"
#include "apimessages.pb.h"
#include "apisession.h"
#include "messagetypes.h"

#include <QTest>

using apiframe::TFrameReader;
using apiframe::TMessage;

namespace {
// Pre-shared key given to both handshake sides in most tests; the mismatch test gives the
// initiator a different 32-byte key instead.
const QByteArray Psk = QByteArray(32, '\x5a');
// Both handshake sides hash the same prologue, the channel's own constant, so a passing handshake
// here also agrees with what TApiChannel uses.
const QByteArrayView Prologue(TApiChannel::Prologue, TApiChannel::PrologueBytes);

// Pulls frames until Next stops returning Frame; `last` keeps the status that ended the loop,
// which callers check to tell NeedMore from Error.
QList<TMessage> ReadAll(TFrameReader &reader, TFrameReader::Status &last) {
    QList<TMessage> frames;
    TMessage frame;
    while ((last = reader.Next(frame)) == TFrameReader::Status::Frame)
        frames.append(frame);
    return frames;
}

// Serializes a protobuf message into the QByteArray payload a TMessage carries.
template <typename T>
QByteArray Bytes(const T &message) {
    const std::string bytes = message.SerializeAsString();
    // The size is passed explicitly so zero bytes inside the serialized form are kept rather than
    // ending the copy.
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// Records what the session hands to the device side, as text.
class TRecordingDevice : public TApiDevice {
public:
    // One line per call, in call order, so tests can compare both what reached the device and in
    // what sequence.
    QStringList calls;
    void ConfigureSerial(quint32 instance, const TSerialLine &line) override {
        calls << QStringLiteral("configure %1 %2").arg(instance).arg(line.baudRate);
    }
    void WriteSerial(quint32 instance, QByteArrayView data) override {
        // Serial data is recorded as Latin-1 text, so the test strings read back unchanged.
        calls << QStringLiteral("write %1 %2").arg(instance).arg(QString::fromLatin1(data.toByteArray()));
    }
    void SetModemPins(quint32 instance, quint32 lines) override {
        calls << QStringLiteral("pins %1 %2").arg(instance).arg(lines);
    }
    void GetModemPins(quint32 instance) override { calls << QStringLiteral("get pins %1").arg(instance); }
    void SerialRequest(quint32 instance, TSerialRequest request) override {
        calls << QStringLiteral("request %1 %2").arg(instance).arg(int(request));
    }
    void WriteZWave(QByteArrayView frame) override {
        // Z-Wave frames are binary, so they are recorded as hex; the frame 01 03 00 02 fe shows up
        // as "01030002fe".
        calls << QStringLiteral("zwave %1").arg(QString::fromLatin1(frame.toByteArray().toHex()));
    }
    void ZWaveSubscription(bool subscribed) override {
        calls << QStringLiteral("zwave subscribed %1").arg(subscribed);
    }
};

// Members are built in declaration order, so `device` and `sent` exist before `session` is given a
// reference to one and a lambda appending to the other.
struct TSessionRig {
    TRecordingDevice device;
    QList<TMessage> sent;
    TApiSession session;
    explicit TSessionRig(TApiDeviceInfo info)
        : session(std::move(info), device, [this](const TMessage &m) { sent.append(m); }) {}
    // Sends the opening HelloRequest and then clears `sent`, so later checks see only the replies
    // to what the test itself sends.
    void Hello() {
        quaylink::api::HelloRequest hello;
        hello.set_client_info("test");
        session.Receive({apitype::HelloRequest, Bytes(hello)});
        sent.clear();
    }
};

// One serial proxy makes instance 0 the only valid one, which is why instance 3 is refused later;
// the home ID is read back from the DeviceInfoResponse.
TApiDeviceInfo DeviceWithProxies() {
    TApiDeviceInfo info;
    info.name = QStringLiteral("dev");
    info.serialProxies = {{QStringLiteral("uart"), TSerialPortType::Rs485}};
    info.zwaveProxyFeatureFlags = 1;
    info.zwaveHomeId = 0xC0FFEE01;
    return info;
}
} // namespace

class TApiWireTest : public QObject {
    Q_OBJECT

private slots:
    void framesParseTheSameCutAnywhere();
    void badFramesEndTheReader_data();
    void badFramesEndTheReader();
    void handshakeGivesMatchingTransports();
    void handshakeUnderAnotherKeyGivesNoTransport();
    void channelRefusesWhatItCannotTake_data();
    void channelRefusesWhatItCannotTake();
    void sessionAnswersTheConnection();
    void sessionWantsTheHelloFirst();
    void serialDataFlowsOnlyAfterSubscribing();
    void serialRequestsForUnknownProxiesFail();
    void zwaveFramesAndHomeId();
};

void TApiWireTest::framesParseTheSameCutAnywhere() {
    // The 300-byte payload needs more than one varint byte for its plaintext length, and the empty
    // payload checks that a zero-length frame still comes out.
    const QList<TMessage> messages{{1, "abc"}, {0x4242, QByteArray(300, 'x')}, {7, {}}};
    QByteArray plainStream;
    QByteArray noiseStream;
    for (const TMessage &message : messages) {
        // Noise frames carry only the payload, so the type is compared only for the plaintext
        // stream.
        plainStream += apiframe::Plaintext(message);
        noiseStream += apiframe::Noise(message.payload);
    }
    for (const auto &[kind, stream] : {std::pair{TFrameReader::Kind::Plaintext, plainStream},
                                       std::pair{TFrameReader::Kind::Noise, noiseStream}}) {
        // Every split point from 0 through the full length is tried, including cuts inside an
        // indicator, a length field or a payload; a fresh reader is built for each cut.
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            TFrameReader reader(kind, 1024);
            TFrameReader::Status status;
            // The first part is fed and drained before the rest arrives, so any frame cut across
            // the two feeds must be held and finished by the second.
            reader.Feed(QByteArrayView(stream).first(cut));
            QList<TMessage> frames = ReadAll(reader, status);
            reader.Feed(QByteArrayView(stream).sliced(cut));
            frames += ReadAll(reader, status);
            // After the whole stream the reader must be waiting for more bytes, not reporting an
            // error.
            QCOMPARE(status, TFrameReader::Status::NeedMore);
            QCOMPARE(frames.size(), messages.size());
            for (qsizetype i = 0; i < frames.size(); ++i) {
                QCOMPARE(frames[i].payload, messages[i].payload);
                if (kind == TFrameReader::Kind::Plaintext)
                    QCOMPARE(frames[i].type, messages[i].type);
            }
            // No bytes may be left buffered once every frame has been taken.
            QCOMPARE(reader.Pending(), 0);
        }
    }
}

void TApiWireTest::badFramesEndTheReader_data() {
    QTest::addColumn<bool>("noise");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    using E = TFrameReader::Error;
    // Plaintext frames must start with 0x00; a leading 0x01 is the encrypted indicator and is
    // refused right away.
    QTest::newRow("plaintext: noise indicator") << false << QByteArray("\x01\x00\x00", 3)
                                                << int(E::WrongIndicator)
                                                << "frame begins with 0x01, not 0x00 as plaintext frames do";
    // The varint 0x81 0x08 is 1 + (8 << 7) = 1025, one byte over the 1024 limit given to the
    // reader.
    QTest::newRow("plaintext: too large") << false << QByteArray("\x00\x81\x08", 3) << int(E::TooLarge)
                                          << "frame of 1025 bytes, more than 1024";
    // Five bytes with the continuation bit set already pass 32 bits, so the length is refused
    // before the final 0x01 is read.
    QTest::newRow("plaintext: endless varint") << false << QByteArray("\x00\xff\xff\xff\xff\xff\x01", 7)
                                               << int(E::BadVarint) << "frame length is not a 32-bit varint";
    QTest::newRow("noise: plaintext indicator") << true << QByteArray("\x00\x00\x01", 3)
                                                << int(E::WrongIndicator)
                                                << "frame begins with 0x00, not 0x01 as encrypted frames do";
    // The encrypted length is the two bytes 0x04 0x01, read as 0x0401 = 1025, again one byte over
    // the limit.
    QTest::newRow("noise: too large") << true << QByteArray("\x01\x04\x01", 3) << int(E::TooLarge)
                                      << "frame of 1025 bytes, more than 1024";
}

void TApiWireTest::badFramesEndTheReader() {
    QFETCH(bool, noise);
    QFETCH(QByteArray, bytes);
    QFETCH(int, error);
    QFETCH(QString, text);
    TFrameReader reader(noise ? TFrameReader::Kind::Noise : TFrameReader::Kind::Plaintext, 1024);
    reader.Feed(bytes);
    TMessage frame;
    // Only the header bytes are fed, so the error comes from the indicator or length alone,
    // without a payload.
    QCOMPARE(reader.Next(frame), TFrameReader::Status::Error);
    QCOMPARE(int(reader.LastError()), error);
    QCOMPARE(reader.ErrorText(), text);
    // A good frame after it changes nothing: the stream is lost.
    reader.Feed(noise ? apiframe::Noise("x") : apiframe::Plaintext({1, "x"}));
    // Once in error the reader stays there, so a well-formed frame fed afterwards is never
    // returned.
    QCOMPARE(reader.Next(frame), TFrameReader::Status::Error);
}

void TApiWireTest::handshakeGivesMatchingTransports() {
    TNoiseHandshake initiator(TNoiseHandshake::Role::Initiator, Psk, Prologue);
    TNoiseHandshake responder(TNoiseHandshake::Role::Responder, Psk, Prologue);
    const auto first = initiator.WriteMessage("");
    QVERIFY(first);
    // With an empty payload the first message is 48 bytes, the 32-byte public key plus a 16-byte
    // tag.
    QCOMPARE(first->size(), 32 + 16);
    QVERIFY(responder.ReadMessage(*first));
    const auto second = responder.WriteMessage("");
    QVERIFY(second);
    QVERIFY(initiator.ReadMessage(*second));
    QVERIFY(initiator.Complete() && responder.Complete());
    // Equal handshake hashes show both sides processed the same transcript, prologue included.
    QCOMPARE(initiator.HandshakeHash(), responder.HandshakeHash());
    auto client = initiator.Split();
    auto device = responder.Split();
    QVERIFY(client && device);
    // Each direction is checked with a short, an empty and a 1000-byte text, all under empty
    // associated data.
    for (const QByteArray &text : {QByteArray("one"), QByteArray(), QByteArray(1000, 'z')}) {
        QCOMPARE(device->receive.DecryptWithAd({}, *client->send.EncryptWithAd({}, text)), text);
        QCOMPARE(client->receive.DecryptWithAd({}, *device->send.EncryptWithAd({}, text)), text);
    }
    // A frame replayed decrypts under the wrong nonce.
    const QByteArray sealed = *client->send.EncryptWithAd({}, "again");
    // The first decryption succeeds and moves the receive nonce on, so the same ciphertext fails
    // the second time.
    QVERIFY(device->receive.DecryptWithAd({}, sealed));
    QVERIFY(!device->receive.DecryptWithAd({}, sealed));
}

void TApiWireTest::handshakeUnderAnotherKeyGivesNoTransport() {
    TNoiseHandshake initiator(TNoiseHandshake::Role::Initiator, QByteArray(32, '\x01'), Prologue);
    TNoiseHandshake responder(TNoiseHandshake::Role::Responder, Psk, Prologue);
    // The responder cannot authenticate a message built under another key, so ReadMessage fails at
    // once.
    QVERIFY(!responder.ReadMessage(*initiator.WriteMessage("")));
    QVERIFY(responder.Failed() && !responder.Split());
    // A failed handshake stays failed: it neither splits nor writes a reply.
    QVERIFY(!responder.WriteMessage(""));
    // A public key of small order gives an all-zero secret: refused.
    TNoiseHandshake initiator2(TNoiseHandshake::Role::Initiator, Psk, Prologue);
    TNoiseHandshake responder2(TNoiseHandshake::Role::Responder, Psk, Prologue);
    QVERIFY(responder2.ReadMessage(*initiator2.WriteMessage("")));
    QByteArray reply = *responder2.WriteMessage("");
    // The first 32 bytes of the reply are its public key; replacing them with zeros must make the
    // initiator refuse the message.
    reply.replace(0, 32, QByteArray(32, '\0'));
    QVERIFY(!initiator2.ReadMessage(reply));
    QVERIFY(!initiator2.Split());
}

void TApiWireTest::channelRefusesWhatItCannotTake_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("error");
    // An empty encrypted frame is the client's opening frame; the device answers it with the
    // 9-byte frame built below from the same "dev" and "mac" the channel is configured with.
    const QByteArray hello = apiframe::Noise("");
    const QByteArray deviceHello = apiframe::Noise(QByteArray("\x01" "dev\0" "mac\0", 9));
    QTest::newRow("plaintext client") << apiframe::Plaintext({1, {}})
                                      << apiframe::Noise("\x01" "Bad indicator byte")
                                      << "frame begins with 0x00, not 0x01 as encrypted frames do";
    // 49 bytes is a type byte plus a 48-byte message, so only the leading 0x02, an unknown
    // handshake type, is wrong.
    QTest::newRow("unknown handshake type") << hello + apiframe::Noise(QByteArray(49, '\x02'))
                                            << deviceHello + apiframe::Noise("\x01" "Unknown handshake type")
                                            << "handshake frame asks for no protocol this device speaks";
    // The first byte is taken as the handshake type, leaving 39 bytes, fewer than the 48 a first
    // message needs.
    QTest::newRow("short handshake") << hello + apiframe::Noise(QByteArray(40, '\0'))
                                     << deviceHello + apiframe::Noise("\x01" "Handshake message too short")
                                     << "handshake message of 39 bytes, too short";
    // The oversize frame comes before any opening frame, so the device sends nothing at all, not
    // even its hello.
    QTest::newRow("oversize frame") << QByteArray("\x01\x04\x01", 3) << QByteArray()
                                    << "frame of 1025 bytes, more than 1024";
}

void TApiWireTest::channelRefusesWhatItCannotTake() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    TApiChannel channel({Psk, "dev", "mac", 1024});
    // No message comes out of a refused stream; any reply frames wait in TakeOutput instead.
    QVERIFY(channel.Receive(bytes).isEmpty());
    QCOMPARE(channel.CurrentState(), TApiChannel::State::Failed);
    QCOMPARE(channel.TakeOutput(), reply);
    QCOMPARE(channel.Error(), error);
    // A failed channel also produces nothing when asked to send.
    QVERIFY(channel.Send({2, {}}).isEmpty());
}

void TApiWireTest::sessionAnswersTheConnection() {
    TSessionRig rig(DeviceWithProxies());
    rig.Hello();
    QCOMPARE(rig.session.ClientInfo(), "test");
    rig.session.Receive({apitype::ConnectRequest, {}});
    rig.session.Receive({apitype::DeviceInfoRequest, {}});
    rig.session.Receive({apitype::ListEntitiesRequest, {}});
    rig.session.Receive({apitype::SubscribeStatesRequest, {}});
    rig.session.Receive({apitype::DeviceCapabilitiesRequest, {}});
    // An unknown type gets no reply and no close, only a note, checked below.
    rig.session.Receive({4242, "junk"});
    rig.session.Receive({apitype::PingRequest, {}});
    QList<quint32> types;
    for (const TMessage &m : rig.sent)
        types << m.type;
    // SubscribeStatesRequest is absent because it gets no reply, and ListEntitiesRequest is
    // answered only with the done message.
    QCOMPARE(types, (QList<quint32>{apitype::ConnectResponse, apitype::DeviceInfoResponse,
                                    apitype::ListEntitiesDoneResponse,
                                    apitype::DeviceCapabilitiesResponse, apitype::PingResponse}));
    quaylink::api::DeviceInfoResponse info;
    // Index 1 is the DeviceInfoResponse, since the ConnectResponse comes first.
    QVERIFY(info.ParseFromString(rig.sent[1].payload.toStdString()));
    QCOMPARE(info.name(), "dev");
    QCOMPARE(info.serial_proxies_size(), 1);
    QCOMPARE(info.serial_proxies(0).port_type(), quaylink::api::SERIAL_PROXY_PORT_TYPE_RS485);
    QCOMPARE(info.zwave_home_id(), 0xC0FFEE01u);
    QCOMPARE(rig.session.TakeNotes(), QStringList{"message type 4242 unknown, ignored"});

    // The device asks the client to go and closes on its answer.
    rig.sent.clear();
    rig.session.Ping();
    // The PingResponse answers the device's own Ping and is counted as a pong rather than noted as
    // unknown.
    rig.session.Receive({apitype::PingResponse, {}});
    QCOMPARE(rig.session.Pongs(), 1);
    rig.session.Disconnect();
    // Disconnect sends a DisconnectRequest but leaves the session open until the client's
    // DisconnectResponse comes back.
    QCOMPARE(rig.sent.last().type, quint32(apitype::DisconnectRequest));
    rig.session.Receive({apitype::DisconnectResponse, {}});
    QCOMPARE(rig.session.CurrentState(), TApiSession::State::Closed);
}

void TApiWireTest::sessionWantsTheHelloFirst() {
    TSessionRig rig(DeviceWithProxies());
    // A DeviceInfoRequest before any hello closes the session without any reply; the reason names
    // its type, 9.
    rig.session.Receive({apitype::DeviceInfoRequest, {}});
    QCOMPARE(rig.session.CurrentState(), TApiSession::State::Closed);
    QCOMPARE(rig.session.CloseReason(), "message type 9 before the hello");
    QVERIFY(rig.sent.isEmpty());
}

void TApiWireTest::serialDataFlowsOnlyAfterSubscribing() {
    TSessionRig rig(DeviceWithProxies());
    rig.Hello();
    // Serial data to a client that has not subscribed is refused and nothing is sent.
    QVERIFY(!rig.session.SendSerialData(0, "early"));
    quaylink::api::SerialProxyRequest subscribe;
    subscribe.set_instance(0);
    subscribe.set_type(quaylink::api::SERIAL_PROXY_REQUEST_TYPE_SUBSCRIBE);
    rig.session.Receive({apitype::SerialProxyRequest, Bytes(subscribe)});
    // Once instance 0 is subscribed, the data goes out as a SerialProxyDataReceived carrying the
    // instance.
    QVERIFY(rig.session.SendSerialData(0, "data"));
    quaylink::api::SerialProxyDataReceived data;
    QVERIFY(data.ParseFromString(rig.sent.last().payload.toStdString()));
    QVERIFY(data.has_instance());
    QCOMPARE(data.data(), "data");
    // Ending the session ends the subscription on the device side too.
    rig.session.End(QStringLiteral("gone"));
    // The first entry is the subscribe forwarded to the device side, the second comes from End.
    QCOMPARE(rig.device.calls, (QStringList{"request 0 0", "request 0 1"}));
    QVERIFY(!rig.session.SendSerialData(0, "late"));
}

void TApiWireTest::serialRequestsForUnknownProxiesFail() {
    TSessionRig rig(DeviceWithProxies());
    rig.Hello();
    quaylink::api::SerialProxyRequest flush;
    // Instance 3 does not exist: the session answers with an error response and adds a note, and
    // nothing reaches the device side.
    flush.set_instance(3);
    flush.set_type(quaylink::api::SERIAL_PROXY_REQUEST_TYPE_FLUSH);
    rig.session.Receive({apitype::SerialProxyRequest, Bytes(flush)});
    quaylink::api::SerialProxyRequestResponse response;
    QVERIFY(response.ParseFromString(rig.sent.last().payload.toStdString()));
    QCOMPARE(response.status(), quaylink::api::SERIAL_PROXY_STATUS_ERROR);
    QCOMPARE(response.error_message(), "no serial proxy 3");
    quaylink::api::SerialProxyConfigureRequest configure;
    configure.set_instance(0);
    configure.set_baudrate(9600);
    // Nine data bits are refused for instance 0 even though that proxy exists; the note names the
    // bit count.
    configure.set_data_size(9);
    rig.session.Receive({apitype::SerialProxyConfigureRequest, Bytes(configure)});
    // The two bytes 0xff 0xff do not parse as a write request, so the message is dropped with a
    // note.
    rig.session.Receive({apitype::SerialProxyWriteRequest, "\xff\xff"});
    // None of the three requests reached the device side.
    QVERIFY(rig.device.calls.isEmpty());
    const QStringList notes = rig.session.TakeNotes();
    // One note per refused request, in the order they arrived.
    QCOMPARE(notes.size(), 3);
    QCOMPARE(notes[0], "serial proxy 3: flush failed: no serial proxy 3");
    QVERIFY2(notes[1].contains("9 data bits"), qPrintable(notes[1]));
    QCOMPARE(notes[2], "message type 140 does not decode, ignored");
}

void TApiWireTest::zwaveFramesAndHomeId() {
    TSessionRig rig(DeviceWithProxies());
    rig.Hello();
    // A Z-Wave frame to a client that has not subscribed is refused.
    QVERIFY(!rig.session.SendZWaveFrame("\x06"));
    quaylink::api::ZWaveProxyRequest subscribe;
    subscribe.set_type(quaylink::api::ZWAVE_PROXY_REQUEST_TYPE_SUBSCRIBE);
    rig.session.Receive({apitype::ZWaveProxyRequest, Bytes(subscribe)});
    quaylink::api::ZWaveProxyFrame frame;
    frame.set_data(std::string("\x01\x03\x00\x02\xfe", 5));
    rig.session.Receive({apitype::ZWaveProxyFrame, Bytes(frame)});
    // After the subscription the same frame is accepted for sending.
    QVERIFY(rig.session.SendZWaveFrame("\x06"));
    QVERIFY(rig.session.SendZWaveHomeId(0x01020304));
    quaylink::api::ZWaveProxyRequest change;
    QVERIFY(change.ParseFromString(rig.sent.last().payload.toStdString()));
    QCOMPARE(change.type(), quaylink::api::ZWAVE_PROXY_REQUEST_TYPE_HOME_ID_CHANGE);
    // The home ID goes out as its four bytes, most significant first: 0x01020304 becomes 01 02 03
    // 04.
    QCOMPARE(change.data(), std::string("\x01\x02\x03\x04", 4));
    // The subscription and the incoming frame reach the device side in order; the frames the
    // device sends are not recorded there.
    QCOMPARE(rig.device.calls, (QStringList{"zwave subscribed 1", "zwave 01030002fe"}));
}

QTEST_GUILESS_MAIN(TApiWireTest)
#include "tst_apiwire.moc"
