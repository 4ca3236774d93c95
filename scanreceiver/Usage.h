// The scan receiver's command line, as --help shows it and bad usage repeats it.
#pragma once

#include <brevock/CommandLine.h>

namespace scanreceiver {

// Three initialisers separated by just two commas: the program name, the synopsis and the longer
// help text. Adjacent string literals join into one, so a comma lost after the "cancel\n" line
// would silently run the synopsis into the help, and a stray one inside a block would shift the
// rest to another member. Each line therefore carries its own \n. The preference domain is spelled
// out here, not taken from kReceiverDomain in Settings.h, so a change to one needs the same change
// in the other.
inline constexpr brevock::Usage kUsage{
    "scanreceiver",
    "usage: scanreceiver [destinations …|cancel]\n"
    "       scanreceiver destinations list\n"
    "       scanreceiver destinations add PATH [--name NAME] [--panel-name OPNAME]\n"
    "       scanreceiver destinations remove INDEX\n"
    "       scanreceiver destinations rename INDEX OPNAME\n"
    "       scanreceiver cancel\n",
    "Without a command it receives scan requests from the device's panel and from the network\n"
    "until SIGTERM or SIGINT: buttonmonitor starts it when a request comes and it is not running.\n"
    "It scans through SANE and delivers the image where the panel chose: a file, the clipboard,\n"
    "or an application of the destination list.\n"
    "\n"
    "Commands:\n"
    "  destinations list      the panel's destinations, by the number the panel shows\n"
    "  destinations add       adds an application (a bundle or an executable) to the list;\n"
    "                         NAME is its name in the list, OPNAME the one the panel shows\n"
    "  destinations remove    removes destination INDEX (0 and 1 are fixed)\n"
    "  destinations rename    gives destination INDEX the panel name OPNAME\n"
    "  cancel                 cancels the running receiver's scan\n"
    "  --help                 print this text and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "Settings are in the preference domain com.brevock.scanreceiver (see its manual page).\n"
    "Exit status: 0 done; 1 failed; 2 bad usage.\n"};

}  // namespace scanreceiver
