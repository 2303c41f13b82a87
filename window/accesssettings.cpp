/*
 * Builds the panel's form of fields and converts both ways between the fields and plain values.
 * SetSettings and SetBindAddress fill the fields; Settings and BindAddress read them back and
 * parse them. Both readers share one red problem label that names the entry they could not read.
 * The bind address travels apart from TAccessSettings, through its own pair of calls. The
 * when-busy combo stores each rule's enum value as item data, so reading and writing go by value
 * rather than by position in the list.
 */
#include "accesssettings.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

TAccessSettingsPanel::TAccessSettingsPanel(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AccessSettings"));
    bind_ = new QLineEdit(this);
    bind_->setObjectName(QStringLiteral("bind"));
    // An empty field means every IPv4 address, and BindAddress reads an empty field back as
    // AnyIPv4.
    bind_->setPlaceholderText(QStringLiteral("every IPv4 address"));
    bind_->setToolTip(QStringLiteral(
        "Listen on this local address only: 127.0.0.1 or ::1 for this computer alone, :: for "
        "every address of both families. Applies from the next Start."));
    bind_->setAccessibleName(QStringLiteral("Listen on"));
    allow_ = new QLineEdit(this);
    allow_->setObjectName(QStringLiteral("allow"));
    allow_->setPlaceholderText(QStringLiteral("everyone"));
    allow_->setToolTip(QStringLiteral(
        "Addresses and networks, comma-separated: 10.0.0.7, 192.168.1.0/24, fd00::/8"));

    whenBusy_ = new QComboBox(this);
    whenBusy_->setObjectName(QStringLiteral("whenBusy"));
    using WhenBusy = TAccessSettings::WhenBusy;
    // Each rule's item holds the enum as an int, with the meaning as its tooltip; the text shown
    // comes from WhenBusyName.
    const std::pair<WhenBusy, const char *> rules[] = {
        {WhenBusy::Refuse, "the newcomer is closed"},
        {WhenBusy::Replace, "the newcomer takes the place"},
        {WhenBusy::Observe, "the newcomer sees what the line sends (up to 8)"},
        {WhenBusy::Share, "the newcomer shares the line: sees it and is heard (up to 8)"}};
    for (const auto &[rule, meaning] : rules) {
        whenBusy_->addItem(WhenBusyName(rule), QVariant::fromValue(int(rule)));
        // count() - 1 is the item just added.
        whenBusy_->setItemData(whenBusy_->count() - 1, QString::fromLatin1(meaning),
                               Qt::ToolTipRole);
    }

    // The accessible name given here also becomes the title of the browse dialog opened for the
    // field.
    tlsCert_ = FileField("tlsCert", QStringLiteral("TLS certificate (PEM)"));
    tlsKey_ = FileField("tlsKey", QStringLiteral("TLS private key (PEM)"));
    tlsClientCa_ =
        FileField("tlsClientCa", QStringLiteral("Authority of client certificates (PEM)"));
    tlsCert_->setPlaceholderText(QStringLiteral("none: plain TCP"));
    tlsClientCa_->setPlaceholderText(QStringLiteral("none: no client certificate asked"));

    problem_ = new QLabel(this);
    problem_->setObjectName(QStringLiteral("problem"));
    problem_->setWordWrap(true);
    problem_->setStyleSheet(QStringLiteral("color: #b00020;"));
    problem_->hide();

    // Wraps a field in a row with a "..." button. The file dialog opens at the field's current
    // text, and a cancelled dialog returns an empty name, which leaves the field as it was.
    const auto withBrowse = [this](QLineEdit *field) {
        auto *row = new QWidget(this);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(field, 1);
        auto *browse = new QToolButton(row);
        browse->setText(QStringLiteral("..."));
        connect(browse, &QToolButton::clicked, this, [this, field] {
            const QString file = QFileDialog::getOpenFileName(
                this, field->accessibleName(), field->text(),
                QStringLiteral("PEM files (*.pem *.crt *.key);;All files (*)"));
            if (!file.isEmpty())
                field->setText(file);
        });
        layout->addWidget(browse);
        return row;
    };
    auto *form = new QFormLayout(this);
    form->addRow(QStringLiteral("Listen on"), bind_);
    form->addRow(QStringLiteral("Allow"), allow_);
    form->addRow(QStringLiteral("When a client is admitted"), whenBusy_);
    form->addRow(QStringLiteral("TLS certificate"), withBrowse(tlsCert_));
    form->addRow(QStringLiteral("TLS key"), withBrowse(tlsKey_));
    form->addRow(QStringLiteral("Client CA"), withBrowse(tlsClientCa_));
    form->addRow(problem_);
}

QLineEdit *TAccessSettingsPanel::FileField(const char *name, const QString &title) {
    auto *field = new QLineEdit(this);
    field->setObjectName(QLatin1String(name));
    field->setAccessibleName(title);
    return field;
}

void TAccessSettingsPanel::SetSettings(const TAccessSettings &settings) {
    allow_->setText(AllowListText(settings.allow));
    // findData looks the rule up by its enum value, matching the int item data set in the
    // constructor.
    whenBusy_->setCurrentIndex(whenBusy_->findData(int(settings.whenBusy)));
    tlsCert_->setText(settings.tlsCert);
    tlsKey_->setText(settings.tlsKey);
    tlsClientCa_->setText(settings.tlsClientCa);
    // Fresh settings clear any message left over from an earlier reading.
    problem_->hide();
}

std::optional<TAccessSettings> TAccessSettingsPanel::Settings() const {
    QString bad;
    const auto allow = ParseAllowList(allow_->text(), &bad);
    // A good allow-list hides the label, including any message BindAddress put there before. A bad
    // one shows the label with the entry that ParseAllowList handed back in bad.
    problem_->setVisible(!allow);
    if (!allow) {
        problem_->setText(QStringLiteral("\"%1\" is no IPv4 or IPv6 address or network").arg(bad));
        return std::nullopt;
    }
    TAccessSettings settings;
    settings.allow = *allow;
    // The item data holds the enum as an int, cast back here.
    settings.whenBusy = TAccessSettings::WhenBusy(whenBusy_->currentData().toInt());
    // File paths are trimmed, so a field holding only spaces gives an empty path.
    settings.tlsCert = tlsCert_->text().trimmed();
    settings.tlsKey = tlsKey_->text().trimmed();
    settings.tlsClientCa = tlsClientCa_->text().trimmed();
    return settings;
}

void TAccessSettingsPanel::SetBindAddress(const QHostAddress &address) {
    bind_->setText(BindAddressText(address));
}

std::optional<QHostAddress> TAccessSettingsPanel::BindAddress() const {
    const QString text = bind_->text().trimmed();
    // An empty or all-space field gives AnyIPv4, as the placeholder says; any other text must
    // parse, and the message quotes it trimmed.
    const auto address =
        text.isEmpty() ? std::optional(QHostAddress(QHostAddress::AnyIPv4)) : ParseBindAddress(text);
    if (!address) {
        problem_->setText(QStringLiteral("\"%1\" is no IPv4 or IPv6 address to listen on").arg(text));
        problem_->show();
    }
    return address;
}
