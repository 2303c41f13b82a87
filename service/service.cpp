/*
 * Runs every bridge of a configuration file in one process: each file section becomes a
 * TServedBridge, which pairs a TBridge with a plain form view whose lines go to standard output
 * prefixed with the section's name. One 1-second timer drives every bridge's ticks and counts down
 * the retries of bridges that could not start, and it stops whenever no bridge needs it. A reload
 * compares the new sections with the running ones, keeps running bridges whose section is
 * unchanged, and rebuilds the rest only after the old ones have freed their ports and devices. The
 * API front is built after the bridges and handed the ones that offer proxies, and the one-line
 * summary reaches the service manager through a zero-delay timer that collapses bursts of changes
 * into one update.
 */
#include "service.h"

#include "bridge.h"
#include "controlserver.h"
#include "signalwatch.h"
#include "statuspage.h"
#include "plainformview.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

namespace {
void PrintLine(FILE *stream, const QString &line) {
    // Flushed at once so each line shows up in order even when standard output is a pipe or the
    // journal rather than a terminal.
    std::fputs(qPrintable(line + u'\n'), stream);
    std::fflush(stream);
}

// The device, line and listener of a bridge that does not run, from its settings.
void AskedFor(TBridgeStatus &status, const TBridgeSettings &settings) {
    // The device fields are worked out again only when the named device differs from what the
    // status already holds, so a status that already names this device keeps them.
    if (status.deviceNamed != settings.serial) {
        status.deviceNamed = settings.serial;
        status.devicePresent = false;
        status.deviceLink.clear();
        status.devicePath.clear();
        // The loop device has no file, so its name stands as its path with no file system lookup.
        if (settings.serial == TComPort::LoopName) {
            status.devicePath = settings.serial;
        } else {
            // A symbolic link keeps the path as named in deviceLink while devicePath gets its
            // resolved target; a device that does not exist leaves devicePath empty.
            const QFileInfo device(TComPort::DevicePath(settings.serial));
            if (device.isSymLink())
                status.deviceLink = device.filePath();
            if (device.exists())
                status.devicePath = device.canonicalFilePath();
        }
    }
    status.line = settings.line;
    status.keepNul = settings.keepNul;
    status.listenAddress = settings.bindAddress.toString();
    // A dial-out bridge has no listening port, shown as 0.
    status.listenPort = settings.dialOut.On() ? 0 : settings.tcpPort;
    status.rfc2217 = settings.rfc2217;
}
} // namespace

// One bridge of the file with its plain window, whose lines are printed after the bridge's name.
// Its own timer is stopped: the service's tick drives it, while it needs one.
struct TServedBridge {
    // The bridge is built on the view, which is declared before it and so exists first; the view
    // is filled and the settings applied before any start.
    explicit TServedBridge(const TBridgeConfig &bridgeConfig) : config(bridgeConfig), bridge(view) {
        const QString prefix = u'[' + config.name + QStringLiteral("] ");
        // Captures this, so the sink must not outlive the served bridge; a prefix reads e.g.
        // "[plc] ".
        view.lineSink = [this, prefix](const QString &line) {
            if (starting)
                startLines.append(line);
            PrintLine(stdout, prefix + line);
        };
        view.Fill(config.settings);
        bridge.Apply(config.settings);
        bridge.Announcer().SetBridgeName(config.name);
        bridge.SetTickMode(TBridge::TickMode::Shared);
    }
    ~TServedBridge() {
        // Stops a bridge that still runs so it lets go of its port and device as it is destroyed.
        if (bridge.Running())
            bridge.StartStop();
    }

    // A bridge that could not start (its TCP port taken, a setting refused) tries again on its
    // own: after 5 s, then twice as long each time up to a minute.
    void StartOrSchedule() {
        // The flag makes the sink collect every line the start attempt prints, so the last one can
        // give the reason when the start fails.
        starting = true;
        startLines.clear();
        bridge.StartAwaitingDevice();
        starting = false;
        if (bridge.Running()) {
            // A success resets the backoff, so a later failure waits 5 s again.
            retryPause = FirstRetrySeconds;
            return;
        }
        // The last line of the attempt is taken as the reason, or "unknown" when the attempt
        // printed nothing.
        cannotStart = startLines.isEmpty() ? QStringLiteral("unknown") : startLines.constLast();
        // The listener's own error is added only when the listener is not active and the reason
        // does not already quote it, so it appears once.
        if (const QString why = bridge.ServerSocket1.ErrorString();
            !bridge.ServerSocket1.Active() && !why.isEmpty() && !cannotStart.contains(why)) {
            cannotStart += QStringLiteral(" (%1)").arg(why);
            // The activity line keeps its historical words; the reason follows, as headless.
            view.lineSink(QStringLiteral("Cannot listen on %1 (%2)")
                              .arg(TargetText(config.settings.bindAddress.toString(),
                                              quint16(config.settings.tcpPort)),
                                   why));
        }
        // The backoff runs 5, 10, 20, 40, then 60 s: after the 40 s wait, 2 × 40 = 80 is capped to
        // 60, and every further failure waits 60 s.
        retryIn = retryPause;
        view.lineSink(QStringLiteral("Next try in %1 s").arg(retryPause));
        retryPause = std::min(2 * retryPause, LastRetrySeconds);
    }
    void Tick() {
        if (!bridge.Running()) {
            // Each tick is one second, so retryIn counts down seconds; reaching zero or below
            // tries the start again.
            if (--retryIn <= 0)
                StartOrSchedule();
        } else if (bridge.TickArmed()) {
            // A running bridge is ticked only while it has asked for ticks.
            bridge.Tick();
        }
    }
    // A bridge waiting for its next try counts the ticks.
    bool NeedsTick() const { return !bridge.Running() || bridge.TickArmed(); }

    // Both in seconds, since the shared tick runs once a second.
    static constexpr int FirstRetrySeconds = 5, LastRetrySeconds = 60;
    TBridgeConfig config;
    TPlainFormView view;
    TBridge bridge;
    // The wait to use after the next failure; retryIn is what remains of the current one.
    int retryPause = FirstRetrySeconds;
    int retryIn = 0;
    // The lines of the latest start; the last of a failed one says why.
    bool starting = false;
    QStringList startLines;
    QString cannotStart;

    TBridgeStatus Status(bool withHistory) const {
        // The bridge's own figures, with the section's name and, for a bridge that is not running,
        // what its section asks for.
        TBridgeStatus status = BridgeStatus(bridge, withHistory);
        status.name = config.name;
        if (!bridge.Running()) {
            // A start refused before the device or the listener were set leaves them at their
            // defaults: the row shows what the section asks for.
            AskedFor(status, config.settings);
            status.state = TBridgeStatus::State::CannotStart;
            status.cannotStartReason = cannotStart;
            // Clamped because retryIn can drop below zero between a tick and the retry it
            // triggers.
            status.nextTrySeconds = std::max(retryIn, 0);
        }
        return status;
    }
};

TService::TService(QString configFile, QObject *parent)
    : QObject(parent), configFile_(std::move(configFile)) {
    // One second, which is the unit of the retry waits.
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &TService::Tick);
    summaryUpdate_.setSingleShot(true);
    // Zero delay: a restart while it is pending does not queue a second update, so many state
    // changes within one event send one summary.
    summaryUpdate_.setInterval(0);
    connect(&summaryUpdate_, &QTimer::timeout, this, [this] { notifier_.Status(Summary()); });
}

TService::~TService() = default;

bool TService::Start() {
    // Warnings are printed and tolerated; any error stops the start before a bridge is built.
    const TConfigFile config = ReadConfigFile(configFile_);
    for (const QString &warning : config.warnings)
        PrintLine(stderr, QStringLiteral("quaylink: ") + warning);
    if (!config.errors.isEmpty()) {
        for (const QString &error : config.errors)
            PrintLine(stderr, error);
        PrintLine(stderr,
                  QStringLiteral("quaylink: %1 has errors: no bridge started").arg(configFile_));
        return false;
    }
    Apply(config.bridges);
    // Bridges started before the API failed are torn down again, so a failed start leaves nothing
    // running.
    if (!ApplyApi(config.api)) {
        Stop();
        return false;
    }
    // The summary is sent directly, before Ready, rather than through the deferred timer.
    notifier_.Status(Summary());
    notifier_.Ready();
    return true;
}

TReloadOutcome TService::Reload() {
    // Reloading and Ready bracket the reload even when the file is refused, so the manager sees it
    // end.
    notifier_.Reloading();
    const TReloadOutcome outcome = ReadAndApply();
    notifier_.Ready();
    return outcome;
}

TReloadOutcome TService::ReadAndApply() {
    const TConfigFile config = ReadConfigFile(configFile_);
    for (const QString &warning : config.warnings)
        PrintLine(stderr, QStringLiteral("quaylink: ") + warning);
    if (!config.errors.isEmpty()) {
        for (const QString &error : config.errors)
            PrintLine(stderr, error);
        PrintLine(stdout, QStringLiteral("Reload refused: %1 has errors; every bridge runs on "
                                         "as before")
                              .arg(configFile_));
        // Only the errors are filled in, and no bridge has been touched.
        return {config.errors, {}, {}, {}, {}};
    }
    const TReloadOutcome outcome = Apply(config.bridges);
    // Its result is not passed on: a failed API start is printed, while the bridges' outcome still
    // stands.
    ApplyApi(config.api);
    return outcome;
}

QList<TBridgeStatus> TService::Status(bool withHistory) const {
    QList<TBridgeStatus> status;
    // Follows bridges_, which Apply builds in the order of the file's sections.
    status.reserve(qsizetype(bridges_.size()));
    for (const std::unique_ptr<TServedBridge> &served : bridges_)
        status.append(served->Status(withHistory));
    return status;
}

TBridge *TService::Bridge(const QString &name) const {
    // The first bridge with that name wins; a linear search over the bridges.
    for (const std::unique_ptr<TServedBridge> &served : bridges_)
        if (served->config.name == name)
            return &served->bridge;
    return nullptr;
}

void TService::Stop() {
    // The API front goes first so its clients leave their bridges before the bridges are
    // destroyed; the timers stop last, since bridges may arm the tick while they stop.
    notifier_.Stopping();
    api_.reset();
    bridges_.clear();
    summaryUpdate_.stop();
    tick_.stop();
}

TReloadOutcome TService::Apply(const QList<TBridgeConfig> &configs) {
    // Whatever goes or changes is stopped first, so that its TCP port and device are free for
    // the bridges that start next.
    TReloadOutcome outcome;
    std::vector<std::unique_ptr<TServedBridge>> kept;
    // Bridges that could not start and whose sections did not change: tried again at once, and
    // reported as unchanged, since nothing of theirs did.
    QStringList retried;
    // Each old bridge is sorted: kept when its section is identical and it runs, retried when
    // identical but not running, restarted when its name remains with a changed section, and
    // stopped when its name is gone.
    for (std::unique_ptr<TServedBridge> &served : bridges_) {
        const bool named = std::any_of(configs.begin(), configs.end(), [&](const auto &config) {
            return config.name == served->config.name;
        });
        if (configs.contains(served->config) && served->bridge.Running())
            kept.push_back(std::move(served));
        else if (configs.contains(served->config))
            retried.append(served->config.name);
        else
            (named ? outcome.restarted : outcome.stopped).append(served->config.name);
    }
    // Destroys every bridge not moved into kept, which stops them, before any new bridge tries to
    // take their ports and devices.
    bridges_.clear();

    // E.g. old a, b, c and new a, b changed, d, with a running: a is kept as unchanged, b
    // restarted, c stopped and d started, printed as 1 added, 1 changed, 1 removed, 1 unchanged.
    for (const TBridgeConfig &config : configs) {
        const auto found = std::find_if(
            kept.begin(), kept.end(), [&](const auto &served) { return served->config == config; });
        if (found != kept.end()) {
            // A kept bridge is reused as is, with its connections and clients, and erased so it
            // cannot match a second identical section.
            bridges_.push_back(std::move(*found));
            kept.erase(found);
            outcome.unchanged.append(config.name);
            continue;
        }
        if (retried.contains(config.name))
            outcome.unchanged.append(config.name);
        else if (!outcome.restarted.contains(config.name))
            outcome.started.append(config.name);
        bridges_.push_back(std::make_unique<TServedBridge>(config));
        // Each new bridge is wired to the shared tick, the shared fair share and the summary
        // before its first start, so the start's own requests are not lost.
        connect(&bridges_.back()->bridge, &TBridge::TickWanted, this, &TService::ArmTick);
        bridges_.back()->bridge.SetFairShare(&share_);
        connect(&bridges_.back()->bridge, &TBridge::StateChanged, this,
                &TService::SummaryChanged);
        bridges_.back()->StartOrSchedule();
    }
    SummaryChanged();
    const qsizetype added = outcome.started.size(), changed = outcome.restarted.size(),
                    removed = outcome.stopped.size(), unchanged = outcome.unchanged.size();

    if (bridges_.empty()) {
        // With no bridges nothing needs the tick; the service stays up idle until a reload.
        tick_.stop();
        PrintLine(stdout, QStringLiteral("No bridge in %1: running idle until a reload (SIGHUP) "
                                         "finds one")
                              .arg(configFile_));
        return outcome;
    }
    // A bridge that failed to start needs the tick to count down its retry, so one failure is
    // enough to arm it.
    if (std::any_of(bridges_.begin(), bridges_.end(),
                    [](const auto &served) { return served->NeedsTick(); }))
        ArmTick();
    PrintLine(stdout, QStringLiteral("%1: %2 (%3 added, %4 changed, %5 removed, %6 "
                                     "unchanged)")
                          .arg(configFile_)
                          .arg(bridges_.size() == 1
                                   ? QStringLiteral("1 bridge")
                                   : QStringLiteral("%1 bridges").arg(bridges_.size()))
                          .arg(added)
                          .arg(changed)
                          .arg(removed)
                          .arg(unchanged));
    return outcome;
}

QString TService::Summary() const {
    // Picks the singular or plural word by the count: 1 client, 2 clients.
    const auto counted = [](qsizetype count, const char *one, const char *many) {
        return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
    };
    if (bridges_.empty())
        return QStringLiteral("No bridge: idle until a reload finds one");
    int clients = 0, absent = 0, down = 0;
    for (const std::unique_ptr<TServedBridge> &served : bridges_) {
        const TBridge &bridge = served->bridge;
        // A bridge that is not running counts only as down, not toward clients or absent devices.
        if (!bridge.Running()) {
            ++down;
            continue;
        }
        clients += bridge.ClientConnected();
        absent += !bridge.ComPort.Connected();
    }
    QStringList parts{counted(clients, "client", "clients")};
    if (absent > 0)
        parts.append(counted(absent, "device absent", "devices absent"));
    // Not made plural: the line reads e.g. "3 bridges: 1 client, 1 device absent, 1 cannot start".
    if (down > 0)
        parts.append(QStringLiteral("%1 cannot start").arg(down));
    return counted(qsizetype(bridges_.size()), "bridge", "bridges") + QStringLiteral(": ") +
           parts.join(QStringLiteral(", "));
}

void TService::Tick() {
    bool needed = false;
    for (const std::unique_ptr<TServedBridge> &served : bridges_) {
        served->Tick();
        // Checked after the bridge's tick, since a tick can start a bridge or end its need.
        needed = needed || served->NeedsTick();
    }
    // Nothing waits on time: the service sleeps until an event arms the tick again.
    if (!needed)
        tick_.stop();
}

bool TService::ApplyApi(const TApiSettings &settings) {
    if (!settings.enabled) {
        // "API stopped" is printed only when a server existed; the settings are kept and the key
        // dropped.
        if (std::exchange(api_, nullptr))
            PrintLine(stdout, QStringLiteral("API stopped"));
        apiSettings_ = settings;
        apiKey_ = {};
        return true;
    }
    // The server is rebuilt only when there is none or its settings changed; otherwise only its
    // proxy list is refreshed below.
    if (!api_ || settings != apiSettings_) {
        const TApiKey key = ResolveApiKey(settings);
        // On a key error any old server is left as it was.
        if (!key.error.isEmpty()) {
            PrintLine(stderr, QStringLiteral("quaylink: API key: %1%2")
                                  .arg(key.error, api_ ? QStringLiteral("; the API runs on as before")
                                                       : QString()));
            return false;
        }
        // The old one goes first: the new one may want its port.
        api_.reset();
        auto api = std::make_unique<TApiServer>(
            settings, key.psk, [](const QString &line) { PrintLine(stdout, line); });
        if (key.generated)
            PrintLine(stdout, QStringLiteral("API: a new key was made and kept in %1; quaylink "
                                             "status shows it")
                                  .arg(key.source));
        // Kept before Listen, so a failed listen leaves the settings recorded with api_ null, and
        // the next call with the same settings tries again because no server exists.
        apiSettings_ = settings;
        apiKey_ = key;
        if (!api->Listen()) {
            PrintLine(stderr, QStringLiteral("quaylink: cannot listen for the API on port %1 (%2)")
                                  .arg(settings.port)
                                  .arg(api->ErrorString()));
            return false;
        }
        api_ = std::move(api);
    }
    // Refreshed on every call because Apply may have rebuilt bridges, and each proxy refers to a
    // bridge object that bridges_ owns.
    QList<TApiProxy> proxies;
    for (const std::unique_ptr<TServedBridge> &served : bridges_)
        if (served->config.settings.apiProxy != TApiProxyKind::None)
            proxies.append({served->config.name, served->config.settings.apiProxy, &served->bridge});
    api_->SetProxies(proxies);
    return true;
}

void TService::ArmTick() {
    // A running timer is left alone, because starting it again would push its next timeout back a
    // full second.
    if (!tick_.isActive())
        tick_.start();
}

int RunService(const TServiceSettings &settings) {
    // Both live on this stack frame for the whole event loop.
    TService service(settings.configFile);
    TControlServer control(service);
    if (!WatchSignals(
            &service,
            [&] {
                service.Stop();
                QCoreApplication::quit();
            },
            [&] { service.Reload(); }))
        return 1;
    // Exit status 1 means the signals could not be watched, and 2 means the file had errors or the
    // API could not start.
    if (!service.Start())
        return 2;
    // Without its control socket the service still serves its bridges; only operators lose.
    const QString controlPath =
        settings.controlPath.isEmpty() ? DefaultControlPath() : settings.controlPath;
    // A failed control socket is reported and tolerated; the bridges run anyway.
    if (!control.Listen(controlPath))
        PrintLine(stderr, QStringLiteral("quaylink: no control socket at %1 (%2); quaylink status "
                                         "and its kin will not reach this service")
                              .arg(controlPath, control.ErrorString()));
    // Made only when asked for: an HTTP server sets up TLS on construction, which maps OpenSSL
    // (about 4 MiB) into a service that serves no page.
    std::unique_ptr<TStatusPage> page;
    // A negative port means no status page.
    if (settings.httpPort >= 0) {
        page = std::make_unique<TStatusPage>(service);
        const QString where = settings.httpAddress.protocol() == QAbstractSocket::IPv6Protocol
                                  ? u'[' + settings.httpAddress.toString() + u']'
                                  : settings.httpAddress.toString();
        if (page->Listen(settings.httpAddress, quint16(settings.httpPort), settings.httpAllow))
            PrintLine(stdout, QStringLiteral("Status page at http://%1:%2/").arg(where).arg(page->Port()));
        else
            PrintLine(stderr, QStringLiteral("quaylink: no status page at %1:%2 (%3)")
                                  .arg(where)
                                  .arg(settings.httpPort)
                                  .arg(page->ErrorString()));
    }
    return QCoreApplication::exec();
}
