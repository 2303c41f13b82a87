#pragma once

#include "apikey.h"
#include "apiserver.h"
#include "bridgestatus.h"
#include "configfile.h"

#include <QHostAddress>
#include "fairshare.h"
#include "servicenotifier.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

struct TServedBridge;
class TBridge;

// What a reload did: the file's errors (then nothing changed), or the bridges by what became of
// them, by name.
struct TReloadOutcome {
    QStringList errors;
    QStringList started, restarted, stopped, unchanged;
};

// Where the service listens besides its bridges.
struct TServiceSettings {
    QString configFile;
    // The control socket; empty for the default place.
    QString controlPath;
    // The status page and metrics; port -1 for none.
    QHostAddress httpAddress;
    int httpPort = -1;
    QList<TNetwork> httpAllow;
};

// Runs every bridge of a configuration file in this process, on one event loop and one tick:
// each bridge's lines go to standard output after its name, a bridge whose device is away
// listens anyway and opens it when it comes, and a reload applies only what changed.
class TService : public QObject {
    Q_OBJECT
public:
    explicit TService(QString configFile, QObject *parent = nullptr);
    ~TService() override;

    // Reads the file and starts its bridges. False when the file has errors: they are printed
    // on standard error and nothing starts.
    bool Start();
    // Reads the file again: bridges added start, removed ones stop, changed ones restart, and
    // unchanged ones run on untouched. A file with errors changes nothing.
    TReloadOutcome Reload();
    // Stops every bridge.
    void Stop();
    // One line for the service manager: "3 bridges: 2 clients, 1 device absent".
    QString Summary() const;

    QString ConfigFile() const { return configFile_; }
    // Every bridge's status, in the order of the file's sections.
    QList<TBridgeStatus> Status(bool withHistory) const;
    // The bridge of that name, or nullptr.
    TBridge *Bridge(const QString &name) const;
    // The ESPHome native API front, or nullptr when the file asks for none.
    const TApiServer *Api() const { return api_.get(); }
    // Its key, as quaylink status shows it for pasting into Home Assistant.
    const TApiKey &ApiKey() const { return apiKey_; }

private:
    // Reload's work, between its notifications.
    TReloadOutcome ReadAndApply();
    TReloadOutcome Apply(const QList<TBridgeConfig> &configs);
    // Starts, restarts or stops the API front as the file's global keys say, and gives it the
    // bridges that offer proxies. False, after saying why, when it cannot run.
    bool ApplyApi(const TApiSettings &settings);
    void Tick();
    // Starts the shared tick unless it runs: a bridge needs it.
    void ArmTick();
    // The summary is sent once the event in hand is done, however many bridges changed in it.
    void SummaryChanged() { summaryUpdate_.start(); }

    QString configFile_;
    // The bridges take turns with their floods; it outlives them.
    TFairShare share_;
    // Declared before the bridges, which report their stop to them as they go.
    TServiceNotifier notifier_;
    QTimer summaryUpdate_;
    // The one tick of every bridge, in place of a timer each; it runs only while a bridge needs it.
    // Declared before the bridges, which may ask for it while they stop.
    QTimer tick_;
    // In the order of the file's sections.
    std::vector<std::unique_ptr<TServedBridge>> bridges_;
    // After the bridges: it goes first, and its clients leave their bridges as it goes.
    TApiSettings apiSettings_;
    TApiKey apiKey_;
    std::unique_ptr<TApiServer> api_;
};

// Runs the bridges of the configuration file until SIGINT or SIGTERM (exit status 0); SIGHUP
// reloads the file; operators reach it on its control socket. Exit status 2 when the file has
// errors at start.
int RunService(const TServiceSettings &settings);
