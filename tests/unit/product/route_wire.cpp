#include "route_fixture.hpp"

#include <sanitizer/lsan_interface.h>

#include <cstring>

#include "sip_core_baresip_trace.h"

extern "C" {
void __real_z003_trace_packet(bool outgoing, const uint8_t *packet,
			      size_t size);

// Every datagram the library's socket interposers saw leave in full, in
// order, before it reaches the wire trace.
void __wrap_z003_trace_packet(bool outgoing, const uint8_t *packet, size_t size)
{
	if (outgoing && packet != nullptr)
		zt::test::route_wire_sent().emplace_back(
			reinterpret_cast<const char *>(packet), size);
	__real_z003_trace_packet(outgoing, packet, size);
}

void __real_product_register_datagram(bool outgoing, const uint8_t *packet,
				      size_t size);

// Every datagram the wire observer hands to the registration features.
void __wrap_product_register_datagram(bool outgoing, const uint8_t *packet,
				      size_t size)
{
	if (packet != nullptr)
		zt::test::route_register_fed().emplace_back(
			reinterpret_cast<const char *>(packet), size);
	__real_product_register_datagram(outgoing, packet, size);
}
}

namespace zt::test {

namespace {

constexpr uint64_t kClockStart = 1000000;

RouteFixture *current = nullptr;

void backend_event(void *, uint32_t event, struct ua *)
{
	if (current != nullptr)
		current->backend.push_back(event);
}

void backend_raw(void *, uint32_t, struct bevent *)
{}

void note(const char *line, void *)
{
	if (current != nullptr)
		current->notes.emplace_back(line);
}

const char *kConfig = "module g711.so\nnet_af ipv4\nsip_listen 127.0.0.1\n"
		      "sip_transports udp\ncall_accept yes\n"
		      "audio_source z006sine,1000\n"
		      "audio_player z006null,discard\n";

} // namespace

std::vector<std::string> &route_wire_sent()
{
	static std::vector<std::string> sent;
	return sent;
}

std::vector<std::string> &route_register_fed()
{
	static std::vector<std::string> fed;
	return fed;
}

void RouteFixture::SetUp()
{
	ASSERT_TRUE(loop.ok());
	current = this;
	open_fds = open_descriptors();
	tmr_test_clock_enable(kClockStart);
	route_wire_sent().clear();
	route_register_fed().clear();
	sip_core_baresip_registration_failure_handler(note, this);
	sip_core_baresip_registration_result_clear();
	registration_diag_reset();
	{
		std::lock_guard<std::mutex> lock(internal_settings_lock);
		internal_settings = internal_settings_t{};
		for (auto &a : internal_extra)
			a = internal_account_settings_t{};
	}
	internal_route_reset();
	real_context.product_probe_retry_index = 0;
}

void RouteFixture::TearDown()
{
	if (agents) {
		real_api.ua_stop_all(ctx(), 1);
		loop.run_for(20);
		for (auto &e : product_accounts)
			if (e.id != 0)
				real_accounts_api.ua_bind(ctx(), e.ua, 0, 0);
		real_api.bevent_unregister(ctx());
		real_api.ua_close(ctx());
	}
	real_api.conf_close(ctx());
	if (library)
		real_api.baresip_close(ctx());
	real_call_api.busy_timer_cancel(ctx());
	real_api.stop_timer_cancel(ctx());
	sip_core_baresip_registration_failure_handler(nullptr, this);
	internal_route_reset();
	tmr_test_clock_disable();
	current = nullptr;
	EXPECT_EQ(open_descriptors(), open_fds);
#if defined(__SANITIZE_ADDRESS__)
	__lsan_do_recoverable_leak_check();
#endif
}

void RouteFixture::start(const std::string &user)
{
	start_at("<sip:" + user + "@127.0.0.1:" +
			 std::to_string(registrar.port()) + ">;regint=600",
		 nullptr);
}

void RouteFixture::start_at(const std::string &aor, const char *password)
{
	const std::string cfg = kConfig;
	ASSERT_EQ(real_api.conf_configure_buf(
			  ctx(), reinterpret_cast<const uint8_t *>(cfg.data()),
			  cfg.size()),
		  0);
	library = true;
	ASSERT_EQ(real_api.baresip_init(ctx(), real_api.conf_config(ctx())), 0);
	ASSERT_EQ(real_api.ua_init(ctx(), "zt-route", 1, 0, 0), 0);
	agents = true;
	ASSERT_EQ(real_api.bevent_register(ctx(), backend_event, backend_raw,
					   nullptr),
		  0);
	ASSERT_EQ(real_api.ua_alloc(ctx(), &ua, aor.c_str()), 0);
	struct account *acc = real_api.ua_account(ctx(), ua);
	ASSERT_NE(acc, nullptr);
	if (password != nullptr)
		ASSERT_EQ(real_api.account_set_auth_pass(ctx(), acc, password),
			  0);
	ASSERT_EQ(real_api.account_set_video_codecs(ctx(), acc, ""), 0);
	ASSERT_EQ(real_api.ua_update_account(ctx(), ua), 0);
	real_accounts_api.ua_bind(ctx(), ua, 1, 1);
}

struct ua *RouteFixture::add_agent(uint32_t slot, const std::string &user,
				   UdpPeer &at)
{
	struct ua *extra = nullptr;
	const std::string aor = "<sip:" + user +
				"@127.0.0.1:" + std::to_string(at.port()) +
				">;regint=600";
	EXPECT_EQ(real_api.ua_alloc(ctx(), &extra, aor.c_str()), 0);
	if (extra == nullptr)
		return nullptr;
	(void)real_api.account_set_video_codecs(
		ctx(), real_api.ua_account(ctx(), extra), "");
	EXPECT_EQ(real_api.ua_update_account(ctx(), extra), 0);
	real_accounts_api.ua_bind(ctx(), extra, slot, 1);
	return extra;
}

bool RouteFixture::next_request(UdpPeer &at, const std::string &method,
				std::string *text, unsigned ms)
{
	return recv_request(loop, at, method, text, ms);
}

std::string RouteFixture::header(const std::string &msg,
				 const std::string &name)
{
	return sip_header(msg, name);
}

void RouteFixture::answer(UdpPeer &from, const std::string &request,
			  unsigned code, const std::string &reason,
			  const std::string &via_params,
			  const std::string &extra)
{
	const std::string via = header(request, "Via");
	std::string t = "SIP/2.0 " + std::to_string(code) + " " + reason +
			"\r\n";
	t += "Via: " + via + via_params + "\r\n";
	t += "From: " + header(request, "From") + "\r\n";
	t += "To: " + header(request, "To") + ";tag=reg1\r\n";
	t += "Call-ID: " + header(request, "Call-ID") + "\r\n";
	t += "CSeq: " + header(request, "CSeq") + "\r\n";
	if (code >= 200 && code < 300 && request.rfind("REGISTER ", 0) == 0)
		t += "Contact: " + header(request, "Contact") +
		     ";expires=600\r\n";
	t += extra;
	t += "Content-Length: 0\r\n\r\n";
	uint16_t port = 0;
	const size_t at = via.find("127.0.0.1:");
	if (at != std::string::npos)
		port = static_cast<uint16_t>(std::stoi(via.substr(at + 10)));
	EXPECT_TRUE(from.send_to(port, t));
}

void RouteFixture::register_ok(const std::string &via_params,
			       const std::string &extra)
{
	const size_t before = backend.size();
	ASSERT_EQ(real_api.ua_register(ctx(), ua), 0);
	std::string req;
	ASSERT_TRUE(next_request(registrar, "REGISTER", &req));
	answer(registrar, req, 200, "OK", via_params, extra);
	ASSERT_TRUE(loop.run_until([&] {
		for (size_t i = before; i < backend.size(); ++i)
			if (backend[i] == 2)
				return true;
		return false;
	}));
}

void RouteFixture::advance(uint64_t ms)
{
	constexpr uint64_t kStep = 100;
	for (uint64_t done = 0; done < ms;) {
		const uint64_t step = std::min(kStep, ms - done);
		tmr_test_clock_advance(step);
		done += step;
	}
	loop.run_for(5);
}

bool RouteFixture::wait_backend(uint32_t event, unsigned ms)
{
	const size_t before = backend.size();
	return loop.run_until(
		[&] {
			for (size_t i = before; i < backend.size(); ++i)
				if (backend[i] == event)
					return true;
			return false;
		},
		ms);
}

} // namespace zt::test
