/*
 * Gives every client link the platform's host name by default.
 */
#include "clientlink.h"

#include <QHostInfo>

QString TClientLink::LocalHostName() const { return QHostInfo::localHostName(); }
