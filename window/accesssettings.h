#pragma once

#include "accesspolicy.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;

// The settings of who may connect as a panel of fields: it shows a TAccessSettings and gives one
// back, and knows nothing of the dialog or window that holds it.
class TAccessSettingsPanel : public QWidget {
    Q_OBJECT
public:
    explicit TAccessSettingsPanel(QWidget *parent = nullptr);

    void SetSettings(const TAccessSettings &settings);
    // The settings in the fields, or nothing while the allow-list is malformed; the panel then
    // says which entry is wrong.
    std::optional<TAccessSettings> Settings() const;

    // The address to listen on (--bind), shown empty for every IPv4 address.
    void SetBindAddress(const QHostAddress &address);
    // The address in the field, or nothing while it is malformed; the panel then says so.
    std::optional<QHostAddress> BindAddress() const;

private:
    QLineEdit *FileField(const char *name, const QString &title);

    QLineEdit *bind_;
    QLineEdit *allow_;
    QComboBox *whenBusy_;
    QLineEdit *tlsCert_;
    QLineEdit *tlsKey_;
    QLineEdit *tlsClientCa_;
    QLabel *problem_;
};
