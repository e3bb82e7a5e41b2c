// The stand-in server as a program, for end-to-end tests and benchmarks: prints its port on a
// line of its own, then serves until SIGTERM (or SIGINT) or the end of its standard input.
//   jtsd_stub --root DIR [--login open|password|challenge] [--user NAME:PASSWORD]...
//             [--proto N] [--ver V] [--plat P] [--key-word W] [--probe-unsupported]
//             [--no-request-log] [--ignore-stdin]
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "support/jtsd_srv/jtsd_srv.h"

namespace {

int usage(const char *why) {
    fprintf(stderr, "jtsd_stub: %s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    jt_test::JtsdSettings s;
    bool watch_stdin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&]() -> const char * {
            ++i;
            return v;
        };
        if (a == "--probe-unsupported") {
            s.probe_unsupported = true;
        } else if (a == "--no-request-log") {
            s.log_requests = false;
        } else if (a == "--ignore-stdin") {
            watch_stdin = false;
        } else if (v == nullptr) {
            return usage(("missing value or unknown option " + a).c_str());
        } else if (a == "--root") {
            s.root = take();
        } else if (a == "--login") {
            const std::string m = take();
            if (m == "open") {
                s.login = jt_test::JtsdSettings::Login::open;
            } else if (m == "password") {
                s.login = jt_test::JtsdSettings::Login::password;
            } else if (m == "challenge") {
                s.login = jt_test::JtsdSettings::Login::challenge;
            } else {
                return usage("--login takes open, password or challenge");
            }
        } else if (a == "--user") {
            const std::string u = take();
            const size_t colon = u.find(':');
            if (colon == std::string::npos) return usage("--user takes NAME:PASSWORD");
            s.users[u.substr(0, colon)] = u.substr(colon + 1);
        } else if (a == "--proto") {
            s.proto = static_cast<uint8_t>(atoi(take()));
        } else if (a == "--ver") {
            s.ver = take();
        } else if (a == "--plat") {
            s.plat = take();
        } else if (a == "--key-word") {
            s.key_word = take();
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (s.root.empty()) return usage("--root is required");

    // The signals are read from a descriptor, so that no handler runs inside the server.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
    try {
        jt_test::JtsdServer server(s);
        printf("%u\n", static_cast<unsigned>(server.port()));
        fflush(stdout);
        pollfd p[2] = {{sfd, POLLIN, 0}, {watch_stdin ? 0 : -1, POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, -1) < 0) continue;
            if (p[0].revents != 0) break;
            if (p[1].revents != 0) {
                char buf[256];
                if (read(0, buf, sizeof(buf)) <= 0) break;
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "jtsd_stub: %s\n", e.what());
        return 1;
    }
    return 0;
}
