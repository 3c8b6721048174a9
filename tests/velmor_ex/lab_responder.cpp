// A raw-frame peer for lab tests, run on the devices side of a lab.
//
//   brenlow_lab_responder echo IFNAME
//     Answers every frame of ethertype 0x8333 arriving on IFNAME: first a
//     decoy frame of ethertype 0x88b5 to the sender (a capture filtered on
//     0x8333 must never see it), then the reply: ethertype 0x8333, to the
//     frame's source, from IFNAME's MAC, payload "ECHO" and the frame's
//     payload.
//   brenlow_lab_responder flood IFNAME
//     Broadcasts 0x8333 frames (payload "FLOOD" and a counter) without end.
//   brenlow_lab_responder device IFNAME
//     Plays one current-protocol and one legacy device: a search probe gets
//     a search reply with one entry (name "lab-current", MAC
//     02:83:00:00:00:01, 10.83.0.7) to the prober; a 66-byte legacy probe
//     gets a 280-byte legacy reply (macText "0a:5c:e1:00:00:07",
//     10.83.0.9). Every probe is also sent back unchanged, source included,
//     as a capture that sees the PC's own frames would deliver it.
//
// Prints "ready <mac>" once the socket is bound; ends when stdin closes.
#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kDiscoveryType = 0x8333;
constexpr uint16_t kDecoyType = 0x88b5;

std::vector<uint8_t> Frame(const uint8_t* destination, const uint8_t* source, uint16_t type,
                           const std::string& prefix, const uint8_t* payload, size_t length) {
  // Sized once (padded to the 60-byte minimum) and filled by copies: no
  // growth of a vector whose size the optimiser cannot bound.
  std::vector<uint8_t> frame(std::max<size_t>(14 + prefix.size() + length, 60), 0);
  std::memcpy(frame.data(), destination, 6);
  std::memcpy(frame.data() + 6, source, 6);
  frame[12] = static_cast<uint8_t>(type >> 8);
  frame[13] = static_cast<uint8_t>(type & 0xff);
  std::memcpy(frame.data() + 14, prefix.data(), prefix.size());
  if (length > 0) std::memcpy(frame.data() + 14 + prefix.size(), payload, length);
  return frame;
}

bool StdinClosed(int timeoutMs) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, timeoutMs) <= 0) return false;
  char byte;
  return read(STDIN_FILENO, &byte, 1) <= 0;
}

void PutText(std::vector<uint8_t>& frame, size_t offset, const char* text) {
  std::memcpy(frame.data() + offset, text, std::strlen(text));
}

void Put32(std::vector<uint8_t>& frame, size_t offset, uint32_t value) {
  std::memcpy(frame.data() + offset, &value, 4);
}

std::vector<uint8_t> Header(const uint8_t* destination, const uint8_t* source, size_t length) {
  std::vector<uint8_t> frame(length, 0);
  std::memcpy(frame.data(), destination, 6);
  std::memcpy(frame.data() + 6, source, 6);
  frame[12] = 0x83;
  frame[13] = 0x33;
  return frame;
}

// Calls `answer` with every frame arriving on `fd` from the wire, until stdin
// closes; returns 0 then.
template <typename Answer>
int ServeFrames(int fd, Answer answer) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0 && StdinClosed(0)) return 0;
    if ((fds[0].revents & POLLIN) == 0) continue;
    uint8_t buffer[2048];
    sockaddr_ll from{};
    socklen_t fromLength = sizeof from;
    ssize_t got =
        recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
    answer(buffer, static_cast<size_t>(got));
  }
}

int RunDevice(int fd, const uint8_t* mac) {
  return ServeFrames(fd, [fd, mac](const uint8_t* buffer, size_t got) {
    const uint8_t* prober = buffer + 6;
    size_t payload = got - 14;
    // The veth pads nothing, but a real segment pads short frames to 60
    // bytes, so the legacy probe is recognised by "at most 66 bytes".
    bool searchProbe =
        payload >= 148 && std::memcmp(buffer + 14, "VELMOR", 6) == 0 && buffer[26] == 0;
    bool legacyProbe = payload >= 46 && payload <= 66;
    if (!searchProbe && !legacyProbe) return;
    send(fd, buffer, got, 0);  // the probe, reflected unchanged
    if (searchProbe) {
      std::vector<uint8_t> reply = Header(prober, mac, 34 + 476);
      PutText(reply, 14, "VELMOR");
      reply[20] = 1;
      Put32(reply, 22, 476);
      Put32(reply, 26, 1);
      PutText(reply, 34, "lab-current");
      const uint8_t deviceMac[6] = {0x02, 0x83, 0, 0, 0, 0x01};
      std::memcpy(reply.data() + 34 + 128, deviceMac, 6);
      PutText(reply, 34 + 138, "10.83.0.7");
      PutText(reply, 34 + 170, "255.255.0.0");
      PutText(reply, 34 + 266, "10.83.0.254");
      Put32(reply, 34 + 304, 61000);
      PutText(reply, 34 + 316, "V1.0-lab");
      send(fd, reply.data(), reply.size(), 0);
    } else {
      const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      std::vector<uint8_t> reply = Header(broadcast, mac, 280);
      PutText(reply, 28, "V0.9-legacy");
      PutText(reply, 28 + 80, "0a:5c:e1:00:00:07");
      PutText(reply, 28 + 112, "10.83.0.9");
      PutText(reply, 28 + 144, "255.255.0.0");
      Put32(reply, 28 + 176, 41000);
      send(fd, reply.data(), reply.size(), 0);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s echo|flood|device IFNAME\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int fd = socket(AF_PACKET, SOCK_RAW, htons(kDiscoveryType));
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, argv[2], IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
    std::perror("SIOCGIFHWADDR");
    return 1;
  }
  uint8_t mac[6];
  std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(kDiscoveryType);
  link.sll_ifindex = static_cast<int>(if_nametoindex(argv[2]));
  if (link.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("ready %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4],
              mac[5]);
  std::fflush(stdout);

  if (mode == "flood") {
    const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (uint32_t counter = 0;; ++counter) {
      if (counter % 64 == 0 && StdinClosed(0)) return 0;
      uint8_t number[4];
      std::memcpy(number, &counter, 4);
      std::vector<uint8_t> frame = Frame(broadcast, mac, kDiscoveryType, "FLOOD", number, 4);
      if (send(fd, frame.data(), frame.size(), 0) < 0) usleep(1000);
      usleep(50);
    }
  }
  if (mode == "device") return RunDevice(fd, mac);
  if (mode != "echo") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return ServeFrames(fd, [fd, &mac](const uint8_t* buffer, size_t got) {
    const uint8_t* source = buffer + 6;
    std::vector<uint8_t> decoy = Frame(source, mac, kDecoyType, "DECOY", nullptr, 0);
    std::vector<uint8_t> reply = Frame(source, mac, kDiscoveryType, "ECHO", buffer + 14, got - 14);
    send(fd, decoy.data(), decoy.size(), 0);
    send(fd, reply.data(), reply.size(), 0);
  });
}
