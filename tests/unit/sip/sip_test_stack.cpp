#include "sip_test_stack.hpp"

#include <cstring>

extern "C" {
#include "sip/sip.h"
}

namespace zt::test {
namespace {

SipTestStack* g_stack = nullptr;

void lsnr_destructor(void* arg) {
  auto* lsnr = static_cast<struct sip_lsnr*>(arg);
  list_unlink(&lsnr->le);
  if (lsnr->lsnrp) *lsnr->lsnrp = nullptr;
}

}  // namespace

SipTestStack::SipTestStack(const char* software) {
  sip_ = static_cast<struct sip*>(mem_zalloc(sizeof(struct sip), nullptr));
  if (!sip_) {
    err_ = ENOMEM;
    return;
  }
  sip_->tp_def = SIP_TRANSP_NONE;
  if (software) err_ = str_dup(&sip_->software, software);
  if (!err_) err_ = sip_strans_init(sip_, 32);

  sa_set_str(&laddr_, "127.0.0.1", 0);
  if (!err_) err_ = udp_listen(&us_, &laddr_, recv_handler, this);
  if (!err_) err_ = udp_local_get(us_, &laddr_);
  g_stack = this;
}

SipTestStack::~SipTestStack() {
  if (g_stack == this) g_stack = nullptr;
  if (sip_) {
    hash_flush(sip_->ht_strans);
    mem_deref(sip_->ht_strans);
    mem_deref(sip_->ht_strans_mrg);
    list_flush(&sip_->lsnrl);
    mem_deref(sip_->software);
    mem_deref(sip_);
  }
  mem_deref(us_);
}

uint16_t SipTestStack::port() const { return sa_port(&laddr_); }

int SipTestStack::send(void* sock, enum sip_transp tp, const struct sa* dst,
                       struct mbuf* mb) {
  if (tp != SIP_TRANSP_UDP || !dst || !mb) return EACCES;
  sent.push_back({std::string(reinterpret_cast<const char*>(mbuf_buf(mb)),
                              mbuf_get_left(mb)),
                  *dst});
  if (send_error) return send_error;
  (void)sock;
  return udp_send(us_, dst, mb);
}

void SipTestStack::recv_handler(const struct sa* src, struct mbuf* mb,
                                void* arg) {
  auto* self = static_cast<SipTestStack*>(arg);
  struct sip_msg* msg = nullptr;

  int err = sip_msg_decode(&msg, mb);
  if (err) {
    self->decode_errors.push_back(err);
    return;
  }

  msg->sock = mem_ref(self->us_);
  msg->src = *src;
  msg->dst = self->laddr_;
  msg->tp = SIP_TRANSP_UDP;

  for (struct le* le = list_head(&self->sip_->lsnrl); le;) {
    auto* lsnr = static_cast<struct sip_lsnr*>(le->data);
    le = le->next;
    if (lsnr->req != msg->req) continue;
    if (lsnr->msgh(msg, lsnr->arg)) break;
  }

  mem_deref(msg);
}

}  // namespace zt::test

// The stack's own listener registration and send path are not part of
// the message layer; these stand in for them in this test binary.  They
// are weak so that the real ones win once the stack links in.
extern "C" __attribute__((weak)) int sip_listen(struct sip_lsnr** lsnrp,
                                                struct sip* sip, bool req,
                                                sip_msg_h* msgh, void* arg) {
  if (!sip || !msgh) return EINVAL;
  auto* lsnr = static_cast<struct sip_lsnr*>(
      mem_zalloc(sizeof(struct sip_lsnr), zt::test::lsnr_destructor));
  if (!lsnr) return ENOMEM;
  list_append(&sip->lsnrl, &lsnr->le, lsnr);
  lsnr->msgh = msgh;
  lsnr->arg = arg;
  lsnr->req = req;
  if (lsnrp) {
    lsnr->lsnrp = lsnrp;
    *lsnrp = lsnr;
  }
  return 0;
}

extern "C" __attribute__((weak)) int sip_send(struct sip* sip, void* sock,
                                              enum sip_transp tp,
                                              const struct sa* dst,
                                              struct mbuf* mb) {
  if (!sip || !zt::test::g_stack) return EACCES;
  return zt::test::g_stack->send(sock, tp, dst, mb);
}
