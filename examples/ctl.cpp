// corvel-ctl: sends one command to a running corvel-recorder or
// corvel-camera over its control socket and prints the reply.
//
//   corvel-ctl [--socket PATH | --recorder | --camera] COMMAND [ARG...]
//
// passphrase-file=- reads the passphrase from standard input and sends it
// over the socket, so that it never stands on a command line.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/control_protocol.h"
#include "common/control_server.h"
#include "common/file_util.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: corvel-ctl [--socket PATH | --recorder | --camera] COMMAND [ARG...]\n"
            "       corvel-ctl help    lists the node's commands\n");
    return 2;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socket;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--socket" && i + 1 < argc) socket = argv[++i];
        else if (a.rfind("--socket=", 0) == 0) socket = a.substr(9);
        else if (a == "--recorder") socket = "/run/corvel-recorder.ctl";
        else if (a == "--camera") socket = "/run/corvel-camera.ctl";
        else if (a == "-h" || a == "--help") return usage();
        else break;
    }
    if (i >= argc) return usage();
    if (socket.empty()) {
        const bool recorder = exists("/run/corvel-recorder.ctl");
        const bool camera = exists("/run/corvel-camera.ctl");
        if (recorder == camera) {
            fprintf(stderr, "corvel-ctl: %s; name one with --recorder, --camera or --socket\n",
                    recorder ? "both a recorder and a camera run here" : "no node socket found");
            return 2;
        }
        socket = recorder ? "/run/corvel-recorder.ctl" : "/run/corvel-camera.ctl";
    }

    std::vector<std::string> words(argv + i, argv + argc);
    for (auto& w : words) {
        if (w != "passphrase-file=-") continue;
        std::string passphrase;
        if (!std::getline(std::cin, passphrase)) {
            fprintf(stderr, "corvel-ctl: no passphrase on standard input\n");
            return 2;
        }
        if (!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
        w = "passphrase=" + passphrase;
        corvel_app::wipe(passphrase);
    }
    std::string line = corvel_app::joinRequest(words);
    for (auto& w : words) corvel_app::wipe(w);
    std::string error;
    const std::string reply = corvel_app::controlRequest(socket, line, error);
    corvel_app::wipe(line);
    if (!error.empty()) {
        fprintf(stderr, "corvel-ctl: %s\n", error.c_str());
        return 2;
    }
    fputs(reply.c_str(), stdout);
    // The last line tells the outcome.
    std::string last = reply;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    const auto nl = last.rfind('\n');
    if (nl != std::string::npos) last.erase(0, nl + 1);
    return last.rfind("OK", 0) == 0 ? 0 : 1;
}
