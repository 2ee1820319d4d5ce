// A minimal SIP stack for the message-layer tests: one UDP socket on
// 127.0.0.1, the server-transaction layer, listeners in registration
// order, and a record of every datagram the stack sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <re.h>

namespace zt::test {

class SipTestStack {
 public:
  explicit SipTestStack(const char* software = nullptr);
  ~SipTestStack();
  SipTestStack(const SipTestStack&) = delete;
  SipTestStack& operator=(const SipTestStack&) = delete;

  struct sip* sip() const { return sip_; }
  uint16_t port() const;
  bool ok() const { return err_ == 0; }

  struct Sent {
    std::string data;
    struct sa dst;
  };
  std::vector<Sent> sent;          // every datagram handed to sip_send
  std::vector<int> decode_errors;  // datagrams that did not decode
  int send_error = 0;              // when set, sip_send fails with it

  // Called by the sip_send of this test binary.
  int send(void* sock, enum sip_transp tp, const struct sa* dst,
           struct mbuf* mb);

 private:
  static void recv_handler(const struct sa* src, struct mbuf* mb, void* arg);

  struct sip* sip_ = nullptr;
  struct udp_sock* us_ = nullptr;
  struct sa laddr_{};
  int err_ = 0;
};

}  // namespace zt::test
