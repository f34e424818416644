// Fuzz target: any bytes as what a client sends the web server, through
// libmicrohttpd's own request parser to the server's answers. Every input
// must end in an answer or a close, never a crash, a hang or an answer
// that carries a channel's password or user name.
#include "core/event_log.h"
#include "core/receiver.h"
#include "monitor/web_server.h"
#include "monitor/web_spectrum.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const secret_password = "fuzz-password-81c3";
const char* const secret_user = "fuzz-user-5d2e";

MHD_Daemon* make_server()
{
    if (!device_table_allocate(1))
        std::abort();
    device_count = 1;
    tuner_device* device = &device_table[0];
    device->center_freq = 120000000;
    device->channel_count = 2;
    device->bins[0] = 78;
    device->bins[1] = -1;
    for (int c = 0; c < 2; c++) {
        voice_channel* channel = &device->channels[c];
        channel_reset(channel);
        std::strcpy(channel->hostname, "127.0.0.1");
        std::strcpy(channel->username, secret_user);
        std::strcpy(channel->password, secret_password);
        std::strcpy(channel->mountpoint, c ? "two</script>" : "one");
        channel->frequency = 120100000 + 200000 * c;
    }
    if (!web_spectrum_make())
        std::abort();
    event_log_keep_recent();
    event_line("stream /one on 127.0.0.1:8000 down: connection refused");
    // One message per event stream, so that an input asking for one ends.
    MHD_Daemon* daemon = web_daemon_start(-1, 1);
    if (!daemon)
        std::abort();
    return daemon;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MHD_Daemon* daemon = make_server();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    sockaddr_in client = {};
    client.sin_family = AF_INET;
    client.sin_port = htons(40000);
    inet_pton(AF_INET, "127.0.0.1", &client.sin_addr);
    if (MHD_add_connection(daemon, pair[0], reinterpret_cast<sockaddr*>(&client), sizeof client) !=
        MHD_YES)
        std::abort();
    // The request, then the end of it: the server answers and closes.
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = write(pair[1], data + sent, size - sent);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    std::string answer;
    for (;;) {
        pollfd p = {pair[1], POLLIN, 0};
        // Far above any answer's time; a server that never closes hangs here.
        if (poll(&p, 1, 30000) != 1)
            std::abort();
        char buffer[65536];
        ssize_t n = read(pair[1], buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(pair[1]);
    if (answer.find(secret_password) != std::string::npos ||
        answer.find(secret_user) != std::string::npos)
        std::abort();
    // A mount's text never ends the page's script element (the JSON
    // documents may carry it as it is).
    for (size_t at = answer.find("two</script>"); at != std::string::npos;
         at = answer.find("two</script>", at + 1)) {
        size_t type = answer.rfind("Content-Type: ", at);
        if (type != std::string::npos && answer.compare(type + 14, 9, "text/html") == 0)
            std::abort();
    }
    if (!answer.empty() && answer.compare(0, 7, "HTTP/1.") != 0)
        std::abort();
    return 0;
}
