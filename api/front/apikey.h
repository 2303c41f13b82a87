#pragma once

#include "apisettings.h"

#include <QByteArray>
#include <QString>

// The key of the API front: given, read from a file only its owner may read (as ssh insists), or
// the one kept in the state directory, made once from 32 random bytes of the system's CSPRNG and
// written there readable by the owner alone.
struct TApiKey {
    // 32 bytes; empty with an error, or for a plaintext front.
    QByteArray psk;
    // Base64, as the user pastes it into Home Assistant.
    QString text;
    // Where it came from, for the log: "the configuration", "/var/lib/quaylink/api-key".
    QString source;
    bool generated = false;
    QString error;
};

TApiKey ResolveApiKey(const TApiSettings &settings);
// The directory a generated key goes to: settings.stateDir, else $STATE_DIRECTORY (the
// packaged service), else $XDG_STATE_HOME/quaylink, else ~/.local/state/quaylink.
QString ApiStateDirectory(const TApiSettings &settings);
