/*
 * Runs one UDP SIP stack on a loopback port and exposes what it sends. The constructor binds port
 * 0, asks the stack which port it got, and points the shared SipWire recorder at it; the
 * destructor stops watching before it frees the stack. The log and error objects hold no link to
 * their stack and go straight to that recorder.
 */
#include "sip_test_stack.hpp"

#include "sip_wire.hpp"

namespace zt::test {

SipTestStack::SipTestStack(const char *software, sip_exit_h *exith, void *arg)
{
	err_ = sip_alloc(&sip_, nullptr, 32, 32, 32, software, exith, arg);
	if (err_)
		return;

	struct sa any;
	sa_set_str(&any, "127.0.0.1", 0);
	err_ = sip_transp_add(sip_, SIP_TRANSP_UDP, &any);
	if (!err_)
		err_ = sip_transp_laddr(sip_, &laddr_, SIP_TRANSP_UDP, &any);

	SipWire::get().clear();
	SipWire::get().watch(sa_port(&laddr_));
}

SipTestStack::~SipTestStack()
{
	SipWire::get().watch(0);
	SipWire::get().clear();
	mem_deref(sip_);
}

uint16_t SipTestStack::port() const
{
	return sa_port(&laddr_);
}

void SipTestStack::SentLog::refresh() const
{
	cache_.clear();
	for (auto &s : SipWire::get().sends())
		cache_.push_back({s.data, s.dst});
}

// Counted without copying the log: tests poll it once per clock step.
size_t SipTestStack::SentLog::size() const
{
	return SipWire::get().count();
}

const SipTestStack::Sent &SipTestStack::SentLog::back() const
{
	// The returned reference points into cache_, which the next back() or operator[] rebuilds, so
	// copy what must outlive that call.
	refresh();
	return cache_.back();
}

const SipTestStack::Sent &SipTestStack::SentLog::operator[](size_t i) const
{
	refresh();
	return cache_.at(i);
}

SipTestStack::SendError &SipTestStack::SendError::operator=(int err)
{
	SipWire::get().fail_sends(err);
	return *this;
}

} // namespace zt::test
