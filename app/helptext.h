#pragma once

#include <QString>

// The options of both tables (ProgramOptions() and BridgeOptions()), by group, in three forms: so
// that the help, the manual page and the guide never say different things.

// What --help prints.
QString HelpText();
// The manual page's OPTIONS section, in roff.
QString ManOptionsText();
// The guide's page of every option, in Markdown.
QString MarkdownOptionsText();
