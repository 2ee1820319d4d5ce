/*
 * Provides the C functions behind both operation tables; each casts its context pointer back to a
 * FakeBackend, so that object must be the context handed to the core. Apart from destroy, which
 * only counts, an operation first appends to the log, then runs its hook if it has one, and last
 * takes its result from its script. A hook therefore re-enters the core while the operation is
 * still unfinished. Tests read the log back through count and last.
 */
#include "fake_backend.hpp"

#include <stdexcept>

namespace zt::test {
namespace {

FakeBackend *self(void *context)
{
	return static_cast<FakeBackend *>(context);
}

sip_core_result_t start(void *context, sip_core_t *core, uint64_t generation,
			const sip_core_backend_account_view_v1_t *view)
{
	FakeBackend *b = self(context);
	BackendCall call{"start", generation, 0, {}, 0};
	// The view's fields are copied by explicit length, so the strings stay readable after the view
	// is gone. A null view is still logged, with empty data.
	if (view != nullptr) {
		call.data.assign(reinterpret_cast<const char *>(view->login),
				 view->login_size);
		b->seen_password.assign(
			reinterpret_cast<const char *>(view->password),
			view->password_size);
		b->seen_server.assign(
			reinterpret_cast<const char *>(view->server),
			view->server_size);
		b->seen_port = view->port;
	}
	b->log.push_back(call);
	if (b->on_start)
		b->on_start(core, generation, 0);
	return FakeBackend::next(b->start_results);
}

sip_core_result_t request_stop(void *context, uint64_t generation)
{
	FakeBackend *b = self(context);
	b->log.push_back({"request_stop", generation, 0, {}, 0});
	// This operation gets no core argument, so the hook receives the stored pointer, which has to
	// be set beforehand.
	if (b->on_request_stop)
		b->on_request_stop(b->core, generation, 0);
	return FakeBackend::next(b->stop_results);
}

void destroy(void *context)
{
	self(context)->destroyed++;
}

sip_core_result_t dial(void *context, sip_core_t *core, uint64_t generation,
		       uint64_t call_id, const uint8_t *target, uint32_t size)
{
	FakeBackend *b = self(context);
	b->log.push_back(
		{"dial", generation, call_id,
		 std::string(reinterpret_cast<const char *>(target), size), 0});
	if (b->on_dial)
		b->on_dial(core, generation, call_id);
	return FakeBackend::next(b->dial_results);
}

// Common path of the operations that carry no data. The script is passed by reference because next
// removes the entry it returns; a nullptr hook becomes an empty function and is skipped.
sip_core_result_t simple(FakeBackend *b, const char *op, sip_core_t *core,
			 uint64_t generation, uint64_t call_id, uint32_t value,
			 std::deque<sip_core_result_t> &script,
			 const FakeBackend::Hook &hook)
{
	b->log.push_back({op, generation, call_id, {}, value});
	if (hook)
		hook(core, generation, call_id);
	return FakeBackend::next(script);
}

sip_core_result_t accept(void *c, sip_core_t *core, uint64_t g, uint64_t id)
{
	return simple(self(c), "accept", core, g, id, 0,
		      self(c)->accept_results, self(c)->on_accept);
}
sip_core_result_t reject(void *c, sip_core_t *core, uint64_t g, uint64_t id)
{
	return simple(self(c), "reject", core, g, id, 0,
		      self(c)->reject_results, self(c)->on_reject);
}
sip_core_result_t hangup(void *c, sip_core_t *core, uint64_t g, uint64_t id)
{
	return simple(self(c), "hangup", core, g, id, 0,
		      self(c)->hangup_results, self(c)->on_hangup);
}
sip_core_result_t mute(void *c, sip_core_t *core, uint64_t g, uint64_t id,
		       uint32_t muted)
{
	return simple(self(c), "mute", core, g, id, muted,
		      self(c)->mute_results, nullptr);
}
sip_core_result_t dtmf(void *c, sip_core_t *core, uint64_t g, uint64_t id,
		       uint32_t symbol)
{
	return simple(self(c), "dtmf", core, g, id, symbol,
		      self(c)->dtmf_results, nullptr);
}

} // namespace

// A script holding only 7 yields 7 on the first call and 0 on each later one.
sip_core_result_t FakeBackend::next(std::deque<sip_core_result_t> &script)
{
	if (script.empty())
		return 0;
	const sip_core_result_t r = script.front();
	script.pop_front();
	return r;
}

sip_core_backend_ops_v1_t FakeBackend::ops()
{
	return sip_core_backend_ops_v1_t{sizeof(sip_core_backend_ops_v1_t),
					 1,
					 start,
					 request_stop,
					 destroy,
					 {0, 0}};
}

sip_core_backend_call_ops_v1_t FakeBackend::call_ops()
{
	// The entries are positional. Since accept, reject and hangup share one signature, as do mute
	// and dtmf, swapping two of them would still compile.
	return sip_core_backend_call_ops_v1_t{
		sizeof(sip_core_backend_call_ops_v1_t),
		1,
		dial,
		accept,
		reject,
		hangup,
		mute,
		dtmf,
		{0, 0}};
}

size_t FakeBackend::count(const std::string &op) const
{
	size_t n = 0;
	for (const auto &c : log)
		n += c.op == op;
	return n;
}

// The reference points into the log vector, so a later operation that appends can invalidate it. A
// missing operation throws, which ends the test instead of giving it an empty record.
const BackendCall &FakeBackend::last(const std::string &op) const
{
	for (auto it = log.rbegin(); it != log.rend(); ++it)
		if (it->op == op)
			return *it;
	throw std::runtime_error("no backend call " + op);
}

} // namespace zt::test
