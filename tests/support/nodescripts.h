#pragma once

#include <QProcessEnvironment>
#include <QString>

// The Node.js side of the tests: the scripts in tests/npm, run with the npm packages that
// scripts/npm-deps.sh installed in the build directory (Z-Wave JS, zigbee-herdsman).
namespace nodescripts {
// The path of tests/npm/NAME.
QString Script(const QString &name);
// This process's environment with NODE_PATH at the installed packages.
QProcessEnvironment Environment();
// Node.js 22 as npm installed it beside the packages (esphome-client needs 22.20 or later).
QString Node22();
// Empty when node and the packages are there; otherwise what is missing and how to get it.
QString Missing();
} // namespace nodescripts
