// test's UDP listener: a loopback datagram socket of the test's own, for the
// receiver's raw audio.
#pragma once

#include <string>
#include <vector>

// A socket bound to 127.0.0.1 on a port the system picks (4 MB of receive
// buffer, so that nothing sent is lost while the test is busy); closed with
// the record.
struct udp_listener {
    int fd = -1;
    int port = 0;
    ~udp_listener();
};

bool udp_listen(udp_listener* l);

// Every datagram that comes within ms, each as it came.
std::vector<std::string> udp_receive(const udp_listener* l, int ms);
