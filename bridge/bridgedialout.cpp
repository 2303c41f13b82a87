// A bridge that calls home: its connection comes from TDialOut instead of the listener, and is
// admitted as a client would be.
#include "bridge.h"

#include "texts.h"

void TBridge::SetDialOut(const TDialOutSettings &settings) {
    if (!settings.On()) {
        dialOut_.reset();
        return;
    }
    if (!dialOut_) {
        dialOut_ = std::make_unique<TDialOut>(
            ServerSocket1, [this](const QString &line) { AddDisplayLine(line); },
            [this] { return lineToClient_.DroppedNoClient(); });
        // What the line held for the attempt goes to the connection, or where bytes go without one.
        connect(dialOut_.get(), &TDialOut::AttemptEnded, this, [this] {
            if (ComPort.BytesAvailable() > 0)
                LineReady(ComPort.BytesAvailable());
        });
    }
    dialOut_->SetSettings(settings, Access().tlsCert, Access().tlsKey);
}

bool TBridge::StartDialOut() {
    if (const QString error = dialOut_->Start(); !error.isEmpty()) {
        AddDisplayLine(QStringLiteral("TLS: ") + error);
        return false;
    }
    const QString caption = dialOut_->Caption(view_.UARTportText());
    const QString &tlsSummary = dialOut_->TlsSummary();
    view_.SetWindowCaption(caption + (tlsSummary.isEmpty() ? QString() : QStringLiteral(" [TLS]")));
    AddDisplayLine(caption + QStringLiteral(" .. started ") + texts::TimeStamp());
    if (!tlsSummary.isEmpty())
        AddDisplayLine(tlsSummary);
    return true;
}

bool TBridge::DialOutTakesLine() {
    if (!dialOut_ || !dialOut_->Running())
        return false;
    if (admitted_)
        return true;
    dialOut_->LineSpoke();
    // While an attempt is under way the line's bytes wait in the port for its connection.
    return !dialOut_->Dialing();
}
