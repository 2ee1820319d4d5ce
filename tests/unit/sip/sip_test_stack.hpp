// The SIP stack as the message-layer tests use it: sip_alloc with one UDP
// transport on 127.0.0.1, and a record of every datagram that leaves its
// socket (taken at sendto, through the binary's socket interposer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <re.h>

namespace zt::test {

class SipTestStack {
      public:
	// The exit handler is the stack's own: called when a graceful close
	// (sip_close without force) completes.
	explicit SipTestStack(const char *software = nullptr,
			      sip_exit_h *exith = nullptr, void *arg = nullptr);
	~SipTestStack();
	SipTestStack(const SipTestStack &) = delete;
	SipTestStack &operator=(const SipTestStack &) = delete;

	struct sip *sip() const
	{
		return sip_;
	}
	uint16_t port() const;
	bool ok() const
	{
		return err_ == 0;
	}

	struct Sent {
		std::string data;
		struct sa dst;
	};

	// Every datagram the stack's socket handed to sendto, in order.
	class SentLog {
	      public:
		size_t size() const;
		const Sent &back() const;
		const Sent &operator[](size_t i) const;

	      private:
		void refresh() const;
		mutable std::vector<Sent> cache_;
	};
	SentLog sent;

	// Assigning a non-zero value makes every sendto of the stack fail with
	// it until 0 is assigned.
	class SendError {
	      public:
		SendError &operator=(int err);
	};
	SendError send_error;

      private:
	struct sip *sip_ = nullptr;
	struct sa laddr_ {};
	int err_ = 0;
};

} // namespace zt::test
