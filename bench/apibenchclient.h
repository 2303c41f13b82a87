// The clients of the API benchmark, on a non-blocking socket: the bridge's raw TCP port as it
// is, and a minimal client of the ESPHome native API (plaintext or Noise) that says hello,
// subscribes to serial proxy 0 and then only writes and reads the line's bytes. Both queue what
// they send and hand back only the line's bytes they read, so that one loop drives either.
#pragma once

#include "apiframes.h"
#include "apimessages.pb.h"
#include "messagetypes.h"
#include "noisehandshake.h"

#include "benchkit.h"

#include <optional>
#include <string>

namespace apibench {

class TLineClient {
public:
    virtual ~TLineClient() { Close(); }
    int Fd() const { return fd_; }
    // Queues line bytes for the bridge.
    virtual void Queue(const char *data, size_t size) = 0;
    // Appends to `into` the line bytes the socket holds now; false at its end or an error.
    virtual bool Read(std::string &into) = 0;
    // Writes what is queued, as far as the socket takes it; false on an error.
    bool Flush() {
        while (outAt_ < out_.size()) {
            const ssize_t n = ::write(fd_, out_.data() + outAt_, out_.size() - outAt_);
            if (n > 0) {
                outAt_ += size_t(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            return false;
        }
        if (outAt_ == out_.size()) {
            out_.clear();
            outAt_ = 0;
        } else if (outAt_ > (1u << 20)) {
            out_.erase(0, outAt_);
            outAt_ = 0;
        }
        return true;
    }
    size_t Pending() const { return out_.size() - outAt_; }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

protected:
    int fd_ = -1;
    std::string out_;
    size_t outAt_ = 0;
};

class TRawClient : public TLineClient {
public:
    explicit TRawClient(int fd) { fd_ = fd; }
    void Queue(const char *data, size_t size) override { out_.append(data, size); }
    bool Read(std::string &into) override {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                into.append(buffer, size_t(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }
};

class TApiClient : public TLineClient {
public:
    // The most line bytes one write request carries, as the device's data messages do.
    static constexpr size_t WriteBytes = 16 * 1024;

    // psk empty: plaintext.
    TApiClient(int fd, QByteArray psk)
        : psk_(std::move(psk)),
          reader_(psk_.isEmpty() ? apiframe::TFrameReader::Kind::Plaintext
                                 : apiframe::TFrameReader::Kind::Noise,
                  apiframe::MaxNoiseBodyBytes) {
        fd_ = fd;
    }

    // Handshake (with a key), hello, and the subscription to serial proxy 0, answered; the
    // error says what went wrong.
    bool Open(double seconds, std::string &error) {
        const auto start = bench::Clock::now();
        if (!psk_.isEmpty() && !Handshake(start, seconds, error))
            return false;
        quaylink::api::HelloRequest hello;
        hello.set_client_info("quaylink_api_bench");
        hello.set_api_version_major(1);
        hello.set_api_version_minor(14);
        SendMessage(apitype::HelloRequest, hello.SerializeAsString());
        if (!WaitFor(apitype::HelloResponse, start, seconds, error))
            return false;
        quaylink::api::SerialProxyRequest subscribe;
        subscribe.set_instance(0);
        subscribe.set_type(quaylink::api::SERIAL_PROXY_REQUEST_TYPE_SUBSCRIBE);
        SendMessage(apitype::SerialProxyRequest, subscribe.SerializeAsString());
        if (!WaitFor(apitype::SerialProxyRequestResponse, start, seconds, error))
            return false;
        quaylink::api::SerialProxyRequestResponse answer;
        answer.ParseFromString(lastPayload_);
        if (answer.status() != quaylink::api::SERIAL_PROXY_STATUS_OK &&
            answer.status() != quaylink::api::SERIAL_PROXY_STATUS_ASSUMED_SUCCESS) {
            error = "subscription refused: " + answer.error_message();
            return false;
        }
        return true;
    }

    void Queue(const char *data, size_t size) override {
        quaylink::api::SerialProxyWriteRequest request;
        request.set_instance(0);
        for (size_t at = 0; at < size; at += WriteBytes) {
            request.set_data(data + at, std::min(WriteBytes, size - at));
            SendMessage(apitype::SerialProxyWriteRequest, request.SerializeAsString());
        }
    }

    bool Read(std::string &into) override {
        if (!ReadSocket())
            return false;
        apiframe::TMessage message;
        while (NextMessage(message))
            if (message.type == apitype::SerialProxyDataReceived) {
                data_.ParseFromArray(message.payload.constData(), int(message.payload.size()));
                into += data_.data();
            }
        return !failed_;
    }

private:
    void SendMessage(quint32 type, const std::string &payload) {
        const apiframe::TMessage message{type, QByteArray(payload.data(), qsizetype(payload.size()))};
        QByteArray frame;
        if (psk_.isEmpty()) {
            frame = apiframe::Plaintext(message);
        } else {
            const std::optional<QByteArray> plain = apiframe::NoiseMessage(message);
            const std::optional<QByteArray> body =
                plain ? transport_->send.EncryptWithAd({}, *plain) : std::nullopt;
            frame = body ? apiframe::Noise(*body) : QByteArray();
        }
        out_.append(frame.constData(), size_t(frame.size()));
        Flush();
    }

    // Reads what the socket holds into the frame reader; false at its end or an error.
    bool ReadSocket() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                reader_.Feed(QByteArrayView(buffer, n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }

    // The next whole message, decrypted with a key.
    bool NextMessage(apiframe::TMessage &message) {
        apiframe::TMessage frame;
        const auto status = reader_.Next(frame);
        if (status == apiframe::TFrameReader::Status::Error)
            failed_ = true;
        if (status != apiframe::TFrameReader::Status::Frame)
            return false;
        if (psk_.isEmpty() || !transport_) {
            message = std::move(frame);
            return true;
        }
        const std::optional<QByteArray> plain = transport_->receive.DecryptWithAd({}, frame.payload);
        QString error;
        std::optional<apiframe::TMessage> parsed =
            plain ? apiframe::ParseNoiseMessage(*plain, error) : std::nullopt;
        if (!parsed) {
            failed_ = true;
            return false;
        }
        message = std::move(*parsed);
        return true;
    }

    // Waits for one message of `type`, ignoring others; its payload stays in lastPayload_.
    bool WaitFor(quint32 type, bench::Clock::time_point start, double seconds, std::string &error) {
        for (;;) {
            apiframe::TMessage message;
            while (NextMessage(message))
                if (message.type == type) {
                    lastPayload_.assign(message.payload.constData(), size_t(message.payload.size()));
                    return true;
                }
            if (!WaitReadable(start, seconds, error))
                return false;
        }
    }

    bool WaitReadable(bench::Clock::time_point start, double seconds, std::string &error) {
        if (failed_) {
            error = "the device's frames do not read: " + reader_.ErrorText().toStdString();
            return false;
        }
        const double left = seconds - bench::SecondsSince(start);
        if (left <= 0) {
            error = "no answer in time";
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, int(left * 1000) + 1);
        if (!ReadSocket()) {
            error = "the device closed the connection";
            return false;
        }
        return true;
    }

    // The client's hello, the device's hello, "-> psk, e", "<- e, ee".
    bool Handshake(bench::Clock::time_point start, double seconds, std::string &error) {
        TNoiseHandshake handshake(TNoiseHandshake::Role::Initiator, psk_,
                                  QByteArrayView("NoiseAPIInit\0", 14));
        const QByteArray hello = apiframe::Noise({});
        out_.append(hello.constData(), size_t(hello.size()));
        const std::optional<QByteArray> first = handshake.WriteMessage();
        if (!first) {
            error = "no handshake message";
            return false;
        }
        const QByteArray frame = apiframe::Noise(QByteArray(1, '\0') + *first);
        out_.append(frame.constData(), size_t(frame.size()));
        Flush();
        // The device's hello (0x01, name, MAC), then its reply (0x00 and its message).
        for (int frames = 0; frames < 2;) {
            apiframe::TMessage body;
            if (!NextMessage(body)) {
                if (!WaitReadable(start, seconds, error))
                    return false;
                continue;
            }
            ++frames;
            if (frames == 1)
                continue;
            if (body.payload.isEmpty() || body.payload[0] != '\0') {
                error = "handshake refused: " + body.payload.mid(1).toStdString();
                return false;
            }
            if (!handshake.ReadMessage(QByteArrayView(body.payload).sliced(1)) ||
                !handshake.Complete()) {
                error = "the device's handshake reply does not read";
                return false;
            }
        }
        transport_ = handshake.Split();
        return bool(transport_);
    }

    QByteArray psk_;
    apiframe::TFrameReader reader_;
    std::optional<TNoiseHandshake::TTransport> transport_;
    quaylink::api::SerialProxyDataReceived data_;
    std::string lastPayload_;
    bool failed_ = false;
};

} // namespace apibench
