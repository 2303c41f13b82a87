// Starting the bridges under test for a set of lines: Quaylink's service with one section per
// line, one socat per line, one ser2net for every line (its defaults, or tuned for latency), and
// one direct relay per line. Each start waits until the bridges can be reached or says why not.
#pragma once

#include "benchkit.h"

#include <memory>

namespace bench {

// One line to bridge: the pseudo-terminal's slave the bridge opens, the TCP port it listens on.
struct BridgedLine {
    std::string serial;
    int port = 0;
};

using Processes = std::vector<std::unique_ptr<Child>>;

inline Child &NewProcess(Processes &processes) {
    return *processes.emplace_back(std::make_unique<Child>());
}

// The last words of a process that did not start, for the failure's text.
inline std::string WhyNotStarted(Processes &processes, const fs::path &errPath) {
    if (processes.empty())
        return "cannot start";
    Child &last = *processes.back();
    std::string why = last.Alive() ? "cannot start (still running)" : "cannot start (exited)";
    std::string said = last.Output() + ReadText(errPath);
    if (!said.empty())
        why += "; it said: " + Tail(said, 3);
    return why;
}

// Quaylink's service, one process with a configuration section per line; ready once every bridge
// has said it started.
// extraKeys: further lines for every section, such as "coalesce = 0\n".
inline bool StartQuaylinkService(const fs::path &exe, const std::vector<BridgedLine> &lines,
                                 int baud, const fs::path &dir, Processes &processes,
                                 const std::string &extraKeys = {}) {
    const fs::path config = dir / "quaylink.conf";
    std::ofstream file(config);
    for (size_t i = 0; i < lines.size(); ++i)
        file << "[bridge" << i << "]\nserial = " << lines[i].serial
             << "\ntcp-port = " << lines[i].port << "\nbind = 127.0.0.1\nbaud = " << baud << "\n"
             << extraKeys;
    file.close();
    Child &child = NewProcess(processes);
    if (!child.Spawn({exe.string(), "--config", config.string()}, dir / "quaylink.stderr"))
        return false;
    const std::string started = " .. started ";
    const auto start = Clock::now();
    while (SecondsSince(start) < 20 && child.Alive()) {
        const std::string &out = child.Output();
        size_t count = 0;
        for (size_t at = out.find(started); at != std::string::npos; at = out.find(started, at + 1))
            ++count;
        if (count == lines.size())
            return true;
        Pause(20);
    }
    return false;
}

// One socat per line; each serves one client. Without Nagle's algorithm when asked: an answer
// that comes off the line in two pieces otherwise waits for the client's delayed acknowledgement.
inline bool StartSocats(const std::vector<BridgedLine> &lines, int baud, const fs::path &dir,
                        Processes &processes, bool noDelay = false) {
    for (const BridgedLine &line : lines)
        if (!NewProcess(processes).Spawn(
                {"socat",
                 "TCP-LISTEN:" + std::to_string(line.port) + ",reuseaddr,bind=127.0.0.1" +
                     (noDelay ? ",nodelay" : ""),
                 "FILE:" + line.serial + ",rawer,echo=0,b" + std::to_string(baud)},
                dir / "socat.stderr"))
            return false;
    return true;
}

// One ser2net for every line. Its defaults wait about two characters' time (at least 1 ms) after
// the line goes quiet before sending to the network; tuned, it sends what it read at once, without
// Nagle's algorithm.
inline bool StartSer2net(const std::vector<BridgedLine> &lines, int baud, bool tuned,
                         const fs::path &dir, Processes &processes) {
    const fs::path config = dir / (tuned ? "ser2net-tuned.yaml" : "ser2net.yaml");
    std::ofstream yaml(config);
    for (size_t i = 0; i < lines.size(); ++i) {
        yaml << "connection: &bridge" << i << "\n"
             << "  accepter: tcp" << (tuned ? "(nodelay)" : "") << ",127.0.0.1," << lines[i].port
             << "\n"
             << "  connector: serialdev," << lines[i].serial << "," << baud << "n81,local\n"
             << "  options:\n    kickolduser: false\n    max-connections: 1\n";
        if (tuned)
            yaml << "    chardelay: false\n";
    }
    yaml.close();
    return NewProcess(processes).Spawn({"ser2net", "-n", "-u", "-c", config.string()},
                                       dir / (tuned ? "ser2net-tuned.stderr" : "ser2net.stderr"));
}

// The least a relay can do, one process per line: the floor of the machine.
inline bool StartDirectRelays(const fs::path &exe, const std::vector<BridgedLine> &lines,
                              const fs::path &dir, Processes &processes) {
    for (const BridgedLine &line : lines)
        if (!NewProcess(processes).Spawn({exe.string(), line.serial, std::to_string(line.port)},
                                         dir / "direct.stderr"))
            return false;
    return true;
}

} // namespace bench
