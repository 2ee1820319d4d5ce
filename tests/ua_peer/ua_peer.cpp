// A second instance of the user-agent modules on 127.0.0.1 for tests:
// one user agent, its own session socket (handed to outgoing calls by the
// session-connect interposer), driven by commands on stdin and printing
// every event on stdout as "EV <name> <text>".
//
//   ua_peer --user NAME --source WAV --player WAV [--admit-all]
//   ua_peer --user NAME --desktop [--admit-all]
//
// With --desktop the instance takes the desktop configuration text and
// its audio routing from the environment (the build that links the
// desktop routing's parser interposer).
//
// Commands: dial URI | answer | hold | resume | modify | dtmf KEY |
// release KEY | hangup | quit.  Prints "READY <port>" once listening.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include <re.h>
#include <baresip.h>

#include "desktop_text.hpp"
#include "sipsess_connect_wrap.hpp"

extern "C" {
#include "core.h"
}

namespace {

struct sipsess_sock *sess_sock;
struct ua *peer_ua;
struct call *cur_call;
bool admit_all;
std::string inbuf;

void out(const std::string &line)
{
	std::fputs((line + "\n").c_str(), stdout);
	std::fflush(stdout);
}

void event_handler(enum bevent_ev ev, struct bevent *event, void *arg)
{
	(void)arg;
	struct call *call = bevent_get_call(event);

	if (ev == BEVENT_CALL_INCOMING || ev == BEVENT_CALL_OUTGOING)
		cur_call = call;
	if (ev == BEVENT_CALL_CLOSED && call == cur_call)
		cur_call = nullptr;

	out(std::string("EV ") + bevent_str(ev) + " " + bevent_get_text(event));
}

void conn_handler(const struct sip_msg *msg, void *arg)
{
	(void)arg;
	sipsess_conn_handler(msg, sess_sock);
}

void command(const std::string &line)
{
	const size_t sp = line.find(' ');
	const std::string cmd = line.substr(0, sp);
	const std::string prm = sp == std::string::npos ? ""
							: line.substr(sp + 1);
	int err = 0;

	if (cmd == "dial") {
		struct call *call = nullptr;
		err = ua_connect(peer_ua, &call, nullptr, prm.c_str(),
				 VIDMODE_OFF);
	}
	else if (cmd == "answer") {
		err = ua_answer(peer_ua, cur_call, VIDMODE_OFF);
	}
	else if (cmd == "hold" || cmd == "resume") {
		err = call_hold(cur_call, cmd == "hold");
	}
	else if (cmd == "modify") {
		err = call_modify(cur_call);
	}
	else if (cmd == "dtmf" && !prm.empty()) {
		err = call_send_digit(cur_call, prm[0]);
	}
	else if (cmd == "release") {
		err = call_send_digit(cur_call, 0x04);
	}
	else if (cmd == "hangup") {
		if (cur_call)
			ua_hangup(peer_ua, cur_call, 0, nullptr);
		cur_call = nullptr;
	}
	else if (cmd == "quit") {
		re_cancel();
		return;
	}
	else {
		err = EINVAL;
	}

	out("OK " + cmd + " " + std::to_string(err));
}

void stdin_handler(int flags, void *arg)
{
	(void)flags;
	(void)arg;
	char buf[512];
	const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));

	if (n <= 0) {
		fd_close(STDIN_FILENO);
		re_cancel();
		return;
	}

	inbuf.append(buf, static_cast<size_t>(n));
	size_t nl;
	while ((nl = inbuf.find('\n')) != std::string::npos) {
		const std::string line = inbuf.substr(0, nl);
		inbuf.erase(0, nl + 1);
		if (!line.empty())
			command(line);
	}
}

void signal_handler(int sig)
{
	(void)sig;
	re_cancel();
}

std::string arg_of(int argc, char **argv, const char *name)
{
	for (int i = 1; i + 1 < argc; i++)
		if (!std::strcmp(argv[i], name))
			return argv[i + 1];
	return "";
}

} // namespace

// Outgoing calls leave on this instance's own session socket.
extern "C" int __wrap_sipsess_connect(ZT_SIPSESS_CONNECT_PARAMS)
{
	(void)sock;
	(void)fmt;
	return ZT_SIPSESS_CONNECT_FORWARD(sess_sock);
}

// With --admit-all the outbound allow-list and the inbound filter admit
// every form (INFO, for example); otherwise the production forms hold.
extern "C" bool sip_product_blind_method_v1(const char *method,
					    int method_length)
{
	(void)method;
	(void)method_length;
	return admit_all;
}

extern "C" bool sip_product_blind_validate_v1(const struct sip_msg *msg)
{
	if (!admit_all || !msg)
		return false;
	if (!msg->req)
		return !msg->mb || mbuf_get_left(msg->mb) == 0;
	for (const char *m : {"INVITE", "ACK", "BYE", "CANCEL"})
		if (!pl_strcmp(&msg->met, m))
			return false;
	return true;
}

extern "C" bool sip_product_blind_receive_v1(const struct sip_msg *msg)
{
	return admit_all && msg != nullptr;
}

int main(int argc, char **argv)
{
	const std::string user = arg_of(argc, argv, "--user");
	const std::string source = arg_of(argc, argv, "--source");
	const std::string player = arg_of(argc, argv, "--player");
	bool desktop = false;
	for (int i = 1; i < argc; i++) {
		if (!std::strcmp(argv[i], "--admit-all"))
			admit_all = true;
		if (!std::strcmp(argv[i], "--desktop"))
			desktop = true;
	}

	if (user.empty() || (!desktop && (source.empty() || player.empty()))) {
		std::fprintf(stderr, "usage: ua_peer --user NAME (--source WAV "
				     "--player WAV | --desktop) "
				     "[--admit-all]\n");
		return 2;
	}

	if (libre_init())
		return 1;

	const std::string conf =
		desktop ? std::string(kDesktopText) + "sip_listen 127.0.0.1\n"
			: "module g711.so\nmodule aufile.so\n"
			  "net_af ipv4\nsip_listen 127.0.0.1\n"
			  "sip_transports udp\ncall_accept yes\n"
			  "audio_source aufile," +
				  source + "\naudio_player aufile," + player +
				  "\n";
	int err = conf_configure_buf(
		reinterpret_cast<const uint8_t *>(conf.data()), conf.size());
	err = err ? err : baresip_init(conf_config());
	err = err ? err : conf_modules();
	err = err ? err : ua_init("zt-peer", true, false, false);
	err = err ? err
		  : sipsess_listen(&sess_sock, uag_sip(), 16, conn_handler,
				   nullptr);
	err = err ? err : bevent_register(event_handler, nullptr);
	const std::string aor = "<sip:" + user + "@127.0.0.1>;regint=0";
	err = err ? err : ua_alloc(&peer_ua, aor.c_str());
	err = err ? err
		  : fd_listen(STDIN_FILENO, FD_READ, stdin_handler, nullptr);
	if (err) {
		std::fprintf(stderr, "ua_peer: start-up failed: %d\n", err);
		return 1;
	}

	struct sa laddr;
	(void)sip_transp_laddr(uag_sip(), &laddr, SIP_TRANSP_UDP, nullptr);
	out("READY " + std::to_string(sa_port(&laddr)));

	(void)re_main(signal_handler);
	fd_close(STDIN_FILENO);

	ua_stop_all(true);
	mem_deref(sess_sock);
	ua_close();
	bevent_unregister(event_handler);
	baresip_close();
	mod_close();
	conf_close();
	libre_close();

	return 0;
}
