// DNS-SD through the Avahi daemon, reached over the system bus by Avahi's client library on the
// Qt event loop.
#include "dnssd.h"

#include "avahipoll.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <vector>

namespace platform {

namespace {
// The program's one connection to the daemon, shared by every group: made when the first group
// publishes, kept for the life of the program. With no daemon it waits for one; when the daemon
// goes, or the bus cannot be reached, it connects anew.
class TAvahiConnection : public QObject {
public:
    static TAvahiConnection &Instance() {
        if (!instance_)
            instance_ = new TAvahiConnection(QCoreApplication::instance());
        return *instance_;
    }
    // The connection, unless none was made or it went with the application.
    static TAvahiConnection *Existing() { return instance_; }

    AvahiClient *RunningClient() const {
        return client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING ? client_
                                                                                   : nullptr;
    }
    // Why the daemon is not reached now, or empty while it is.
    QString Absence() const { return absence_; }

    void Join(TDnsSdGroup::TImpl *group) { groups_.push_back(group); }
    void Leave(TDnsSdGroup::TImpl *group) { std::erase(groups_, group); }

    ~TAvahiConnection() override {
        if (client_)
            avahi_client_free(client_);
    }

private:
    explicit TAvahiConnection(QObject *parent) : QObject(parent) {
        retry_.setSingleShot(true);
        retry_.setInterval(RetryMs);
        connect(&retry_, &QTimer::timeout, this, &TAvahiConnection::Connect);
        Connect();
    }

    static constexpr int RetryMs = 5000;

    void Connect() {
        if (client_) {
            avahi_client_free(client_);
            client_ = nullptr;
        }
        int error = 0;
        client_ = avahi_client_new(QtAvahiPoll(), AVAHI_CLIENT_NO_FAIL, &TAvahiConnection::Changed,
                                   this, &error);
        if (!client_) {
            // Not even the bus: tried again later, as a daemon that appears would be.
            absence_ = QStringLiteral("no system bus: ") + QString::fromUtf8(avahi_strerror(error));
            Notify();
            retry_.start();
        }
    }

    static void Changed(AvahiClient *client, AvahiClientState state, void *userdata) {
        auto *self = static_cast<TAvahiConnection *>(userdata);
        // Called first from within avahi_client_new, before client_ is set.
        self->client_ = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->absence_.clear();
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->absence_ = QStringLiteral("Avahi is not on the system bus");
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon renames its host; the groups wait for it to run again.
            self->absence_.clear();
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon went away (or the bus did): a new client waits for the next one. Its
            // groups die with the old client.
            self->absence_ = QString::fromUtf8(avahi_strerror(avahi_client_errno(client)));
            self->DropGroups();
            QTimer::singleShot(0, self, &TAvahiConnection::Connect);
            break;
        }
        self->Notify();
    }

    void DropGroups();
    void Notify();

    static inline QPointer<TAvahiConnection> instance_;
    AvahiClient *client_ = nullptr;
    QString absence_;
    QTimer retry_;
    std::vector<TDnsSdGroup::TImpl *> groups_;
};
} // namespace

bool DnsSdAvailable() { return true; }

// One entry group of the daemon, made while the daemon runs and something is to be published.
struct TDnsSdGroup::TImpl {
    explicit TImpl(TDnsSdGroup &owner) : owner(owner) {}
    ~TImpl() {
        if (TAvahiConnection *connection = TAvahiConnection::Existing()) {
            Free();
            connection->Leave(this);
        }
    }

    void Free() {
        if (group)
            avahi_entry_group_free(group);
        group = nullptr;
    }

    // Puts the wanted records to the daemon, or waits for it.
    void Register() {
        if (!joined) {
            TAvahiConnection::Instance().Join(this);
            joined = true;
        }
        if (!wanted)
            return;
        AvahiClient *client = TAvahiConnection::Instance().RunningClient();
        if (!client) {
            Free();
            const QString absence = TAvahiConnection::Instance().Absence();
            if (absence.isEmpty())
                owner.SetState(State::Registering);
            else
                owner.SetState(State::NoDaemon, absence);
            return;
        }
        if (!group)
            group = avahi_entry_group_new(client, &TImpl::Changed, this);
        if (!group) {
            owner.SetState(State::Failed, Reason(client));
            return;
        }
        avahi_entry_group_reset(group);
        const QByteArray name = owner.name_.toUtf8();
        for (const TDnsSdService &service : owner.services_) {
            AvahiStringList *txt = nullptr;
            for (const QString &item : service.txt)
                txt = avahi_string_list_add(txt, item.toUtf8().constData());
            // The library adds items in front: the list is turned to keep the caller's order.
            txt = avahi_string_list_reverse(txt);
            const AvahiIfIndex where =
                service.interfaceIndex < 0 ? AVAHI_IF_UNSPEC : AvahiIfIndex(service.interfaceIndex);
            const AvahiProtocol family = service.family == 4   ? AVAHI_PROTO_INET
                                         : service.family == 6 ? AVAHI_PROTO_INET6
                                                               : AVAHI_PROTO_UNSPEC;
            const int result = avahi_entry_group_add_service_strlst(
                group, where, family, AvahiPublishFlags(0), name.constData(),
                service.type.toUtf8().constData(), nullptr, nullptr, service.port, txt);
            avahi_string_list_free(txt);
            if (result == AVAHI_ERR_COLLISION) {
                Rename();
                return;
            }
            if (result < 0) {
                owner.SetState(State::Failed, QString::fromUtf8(avahi_strerror(result)));
                return;
            }
        }
        if (const int result = avahi_entry_group_commit(group); result < 0) {
            owner.SetState(State::Failed, QString::fromUtf8(avahi_strerror(result)));
            return;
        }
        owner.SetState(State::Registering);
    }

    // The name is taken on the network: the next alternative, as DNS-SD does it ("NAME #2").
    void Rename() {
        const QString taken = owner.name_;
        char *next = avahi_alternative_service_name(taken.toUtf8().constData());
        owner.name_ = QString::fromUtf8(next);
        avahi_free(next);
        emit owner.Renamed(taken, owner.name_);
        QTimer::singleShot(0, &owner, [this] { Register(); });
    }

    static QString Reason(AvahiClient *client) {
        return QString::fromUtf8(avahi_strerror(avahi_client_errno(client)));
    }

    static void Changed(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) {
        auto *self = static_cast<TImpl *>(userdata);
        self->group = group;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->owner.SetState(State::Published);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->Rename();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->owner.SetState(
                State::Failed, Reason(avahi_entry_group_get_client(group)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    TDnsSdGroup &owner;
    AvahiEntryGroup *group = nullptr;
    bool wanted = false;
    bool joined = false;
};

void TAvahiConnection::DropGroups() {
    // The client frees its groups itself.
    for (TDnsSdGroup::TImpl *group : groups_)
        group->group = nullptr;
}

void TAvahiConnection::Notify() {
    const std::vector<TDnsSdGroup::TImpl *> groups = groups_;
    for (TDnsSdGroup::TImpl *group : groups)
        if (std::find(groups_.begin(), groups_.end(), group) != groups_.end())
            group->Register();
}

TDnsSdGroup::TDnsSdGroup(QObject *parent)
    : QObject(parent), impl_(std::make_unique<TImpl>(*this)) {}

TDnsSdGroup::~TDnsSdGroup() = default;

void TDnsSdGroup::Publish(const QString &name, const QList<TDnsSdService> &services) {
    if (impl_->wanted && name == requested_ && services == services_ &&
        state_ != State::Failed)
        return;
    requested_ = name_ = name;
    services_ = services;
    impl_->wanted = true;
    impl_->Register();
}

void TDnsSdGroup::Withdraw() {
    impl_->wanted = false;
    impl_->Free();
    SetState(State::Withdrawn);
}

} // namespace platform
