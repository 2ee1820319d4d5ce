// Fault injection against whole calls: two call drivers (the production
// layers, separate processes) registered with kamailio on 127.0.0.1, and a
// UDP relay of the test's own between one driver and the rest that drops,
// duplicates, delays or reorders datagrams by a seeded schedule. Each case
// checks the state the calls end in, that the drivers keep running (a
// further call goes through) and that no descriptor or thread is left
// behind. The seed is printed; ZT_FAULT_SEED replays it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kamailio_registrar.hpp"

namespace {

using zt::test::ChildProcess;
using zt::test::KamailioRegistrar;

// --- the relay --------------------------------------------------------------

sockaddr_in loopback(uint16_t port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(port);
	return a;
}

int bound_socket(uint16_t *port)
{
	const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in a = loopback(0);
	socklen_t len = sizeof(a);
	if (fd < 0 ||
	    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
	    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
		if (fd >= 0)
			::close(fd);
		return -1;
	}
	*port = ntohs(a.sin_port);
	return fd;
}

// What the relay does to each datagram, drawn from a seeded generator.
struct Schedule {
	double drop = 0;
	double duplicate = 0;
	double reorder = 0; // held back and sent after the next one
};

// A UDP relay between one user agent and its registrar/proxy. The agent
// sends its SIP to the relay's port; each address the agent sends from gets
// a socket of its own towards the proxy, so that answers find their way
// back. The SDP of messages passing through is rewritten so that RTP
// passes the relay too: each media port announced in either direction is
// replaced by a relay port that forwards to it. The schedule applies to
// every datagram, SIP and RTP.
class Relay {
      public:
	Relay(uint16_t upstream, uint32_t seed)
	    : upstream_(loopback(upstream)), random_(seed)
	{
		listen_ = bound_socket(&port_);
	}

	~Relay()
	{
		stop();
		for (int fd : all_fds())
			::close(fd);
	}

	uint16_t port() const
	{
		return port_;
	}

	void set_schedule(const Schedule &s)
	{
		std::lock_guard<std::mutex> lock(lock_);
		schedule_ = s;
	}

	// From the next REGISTER on, everything is dropped (until the
	// schedule is set again); the time it began.
	void silence_from_next_register()
	{
		std::lock_guard<std::mutex> lock(lock_);
		silence_armed_ = true;
	}
	std::chrono::steady_clock::time_point silence_began()
	{
		std::lock_guard<std::mutex> lock(lock_);
		return silence_began_;
	}
	// When the proxy's 200 answers to REGISTERs passed the relay.
	std::vector<std::chrono::steady_clock::time_point> registered_at()
	{
		std::lock_guard<std::mutex> lock(lock_);
		return registered_at_;
	}

	// Datagrams seen and dropped, SIP and RTP together.
	uint64_t seen() const
	{
		return seen_;
	}
	uint64_t dropped() const
	{
		return dropped_;
	}

	void start()
	{
		run_ = true;
		thread_ = std::thread([this] { loop(); });
	}

	void stop()
	{
		run_ = false;
		if (thread_.joinable())
			thread_.join();
	}

      private:
	struct Media {
		int fd = -1;
		uint16_t port = 0;   // the relay's port announced instead
		uint16_t target = 0; // the real media port
	};

	std::vector<int> all_fds()
	{
		std::vector<int> fds{listen_};
		for (auto &[addr, fd] : agent_sockets_)
			fds.push_back(fd);
		for (auto &[port, m] : media_)
			fds.push_back(m.fd);
		return fds;
	}

	static uint64_t key(const sockaddr_in &a)
	{
		return static_cast<uint64_t>(a.sin_addr.s_addr) << 16 |
		       ntohs(a.sin_port);
	}

	// Replaces every "m=audio PORT" by the relay's port for it, and
	// corrects Content-Length.
	std::string rewrite_sdp(const std::string &msg)
	{
		const size_t body = msg.find("\r\n\r\n");
		if (body == std::string::npos)
			return msg;
		std::string head = msg.substr(0, body + 4);
		std::string sdp = msg.substr(body + 4);
		size_t at = 0;
		bool changed = false;
		while ((at = sdp.find("m=audio ", at)) != std::string::npos) {
			at += 8;
			size_t end = sdp.find(' ', at);
			if (end == std::string::npos)
				break;
			const int port =
				std::atoi(sdp.substr(at, end - at).c_str());
			if (port <= 0 || port > 65535)
				continue;
			Media &m = media_for(static_cast<uint16_t>(port));
			if (m.fd < 0)
				continue;
			sdp.replace(at, end - at, std::to_string(m.port));
			changed = true;
		}
		if (!changed)
			return msg;
		const size_t cl = head.find("\r\nContent-Length:");
		if (cl != std::string::npos) {
			const size_t line_end = head.find("\r\n", cl + 2);
			head.replace(cl, line_end - cl,
				     "\r\nContent-Length: " +
					     std::to_string(sdp.size()));
		}
		return head + sdp;
	}

	Media &media_for(uint16_t target)
	{
		for (auto &[port, m] : media_)
			if (m.target == target || m.port == target)
				return m;
		Media m;
		m.target = target;
		m.fd = bound_socket(&m.port);
		return media_[m.port] = m;
	}

	// Sends by the schedule: maybe not at all, maybe twice, maybe after
	// the next datagram.
	void send(int fd, const std::string &data, const sockaddr_in &to)
	{
		Schedule s;
		{
			std::lock_guard<std::mutex> lock(lock_);
			s = schedule_;
		}
		++seen_;
		std::uniform_real_distribution<double> u(0.0, 1.0);
		auto out = [&](const std::string &d, const sockaddr_in &t,
			       int f) {
			(void)::sendto(f, d.data(), d.size(), 0,
				       reinterpret_cast<const sockaddr *>(&t),
				       sizeof(t));
		};
		if (u(random_) < s.drop) {
			++dropped_;
			return;
		}
		const bool hold = u(random_) < s.reorder;
		const bool twice = u(random_) < s.duplicate;
		if (hold && !held_) {
			held_ = true;
			held_data_ = data;
			held_to_ = to;
			held_fd_ = fd;
			return;
		}
		out(data, to, fd);
		if (twice)
			out(data, to, fd);
		if (held_) {
			out(held_data_, held_to_, held_fd_);
			held_ = false;
		}
	}

	void loop()
	{
		std::vector<char> buf(65536);
		while (run_) {
			std::vector<pollfd> p;
			for (int fd : all_fds())
				p.push_back({fd, POLLIN, 0});
			if (::poll(p.data(), p.size(), 50) <= 0)
				continue;
			for (const pollfd &e : p) {
				if ((e.revents & POLLIN) == 0)
					continue;
				sockaddr_in from{};
				socklen_t len = sizeof(from);
				const ssize_t n = ::recvfrom(
					e.fd, buf.data(), buf.size(), 0,
					reinterpret_cast<sockaddr *>(&from),
					&len);
				if (n <= 0)
					continue;
				forward(e.fd, std::string(buf.data(), n), from);
			}
		}
	}

	void forward(int fd, const std::string &data, const sockaddr_in &from)
	{
		if (fd == listen_) {
			// From the agent towards the proxy.
			if (data.starts_with("REGISTER ")) {
				std::lock_guard<std::mutex> lock(lock_);
				if (silence_armed_) {
					silence_armed_ = false;
					schedule_ = {1.0, 0, 0};
					silence_began_ =
						std::chrono::steady_clock::now();
				}
			}
			int &up = agent_sockets_[key(from)];
			if (up == 0) {
				uint16_t p = 0;
				up = bound_socket(&p);
				agent_of_[up] = from;
			}
			send(up, rewrite_sdp(data), upstream_);
			return;
		}
		if (auto a = agent_of_.find(fd); a != agent_of_.end()) {
			// From the proxy back to the agent.
			if (data.starts_with("SIP/2.0 200") &&
			    data.find(" REGISTER\r\n") != std::string::npos) {
				std::lock_guard<std::mutex> lock(lock_);
				if (schedule_.drop < 1.0)
					registered_at_.push_back(
						std::chrono::steady_clock::now());
			}
			send(listen_, rewrite_sdp(data), a->second);
			return;
		}
		for (auto &[port, m] : media_) {
			if (m.fd != fd)
				continue;
			send(fd, data, loopback(m.target));
			return;
		}
	}

	sockaddr_in upstream_;
	int listen_ = -1;
	uint16_t port_ = 0;
	std::map<uint64_t, int> agent_sockets_;
	std::map<int, sockaddr_in> agent_of_;
	std::map<uint16_t, Media> media_;
	std::mutex lock_;
	Schedule schedule_;
	bool silence_armed_ = false;
	std::chrono::steady_clock::time_point silence_began_{};
	std::vector<std::chrono::steady_clock::time_point> registered_at_;
	std::mt19937 random_;
	std::atomic<bool> run_{false};
	std::thread thread_;
	std::atomic<uint64_t> seen_{0}, dropped_{0};
	bool held_ = false;
	std::string held_data_;
	sockaddr_in held_to_{};
	int held_fd_ = -1;
};

// --- the drivers --------------------------------------------------------------

// The value of one field of a JSON line as text ("" when absent).
std::string field(const std::string &line, const std::string &name)
{
	const std::string key = "\"" + name + "\":";
	size_t at = line.find(key);
	if (at == std::string::npos)
		return "";
	at += key.size();
	if (at < line.size() && line[at] == '"') {
		const size_t end = line.find('"', at + 1);
		return line.substr(at + 1, end - at - 1);
	}
	const size_t end = line.find_first_of(",}", at);
	return line.substr(at, end - at);
}

long number(const std::string &line, const std::string &name)
{
	return std::atol(field(line, name).c_str());
}

class Driver {
      public:
	Driver(const std::filesystem::path &dir, const std::string &login)
	    : dir_(dir), login_(login)
	{}

	bool start(uint16_t registrar, const std::string &peer,
		   const std::vector<std::string> &extra)
	{
		const std::string tx = (dir_ / (login_ + "-tx.wav")).string();
		if (!std::filesystem::exists(tx)) {
			ChildProcess tone;
			if (!tone.start(
				    {ZT_CALL_DRIVER, "--write-tone", tx, "30"}))
				return false;
			while (tone.running())
				std::this_thread::sleep_for(
					std::chrono::milliseconds(10));
		}
		out_ = (dir_ / (login_ + ".json")).string();
		std::filesystem::remove(out_);
		std::vector<std::string> argv = {
			ZT_CALL_DRIVER,
			"--login",
			login_,
			"--password",
			"zt-test-password",
			"--registrar",
			"127.0.0.1:" + std::to_string(registrar),
			"--peer",
			peer,
			"--audio-in",
			tx,
			"--audio-out",
			(dir_ /
			 (login_ + "-rx-" + std::to_string(++runs_) + ".wav"))
				.string()};
		argv.insert(argv.end(), extra.begin(), extra.end());
		// stdout and stderr both land in the log; JSON lines start
		// with '{'.
		return proc_.start(argv, out_);
	}

	bool wait_registered(unsigned ms)
	{
		const auto end = std::chrono::steady_clock::now() +
				 std::chrono::milliseconds(ms);
		while (std::chrono::steady_clock::now() < end) {
			for (const std::string &l : lines())
				if (field(l, "event") == "registered")
					return true;
			if (!proc_.running())
				return false;
			std::this_thread::sleep_for(
				std::chrono::milliseconds(50));
		}
		return false;
	}

	// Waits for the driver to finish its calls; its exit status or -2.
	int wait_exit(unsigned ms)
	{
		const auto end = std::chrono::steady_clock::now() +
				 std::chrono::milliseconds(ms);
		while (std::chrono::steady_clock::now() < end) {
			if (!proc_.running())
				return proc_.exit_code();
			std::this_thread::sleep_for(
				std::chrono::milliseconds(50));
		}
		return -2;
	}

	pid_t pid() const
	{
		return proc_.pid();
	}

	std::vector<std::string> lines() const
	{
		std::vector<std::string> out;
		std::ifstream in(out_);
		std::string l;
		while (std::getline(in, l))
			if (!l.empty() && l[0] == '{')
				out.push_back(l);
		return out;
	}

	std::string call(unsigned index) const
	{
		for (const std::string &l : lines())
			if (l.starts_with("{\"call\":" + std::to_string(index) +
					  ","))
				return l;
		return "";
	}

	std::string event(const std::string &name) const
	{
		for (const std::string &l : lines())
			if (field(l, "event") == name)
				return l;
		return "";
	}

	std::string log() const
	{
		std::ifstream in(out_);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

      private:
	std::filesystem::path dir_;
	std::string login_;
	std::string out_;
	unsigned runs_ = 0;
	ChildProcess proc_;
};

uint32_t fault_seed()
{
	// Read once by the test thread before anything else runs.
	const char *v = std::getenv("ZT_FAULT_SEED"); // NOLINT
	const uint32_t seed =
		v != nullptr && *v != '\0'
			? static_cast<uint32_t>(std::strtoul(v, nullptr, 10))
			: std::random_device{}();
	std::printf("fault schedule seed: %u (ZT_FAULT_SEED=%u replays it)\n",
		    seed, seed);
	return seed;
}

class CallFaults : public ::testing::Test {
      protected:
	void SetUp() override
	{
		dir_ = std::filesystem::temp_directory_path() /
		       ("zt_faults_" + std::to_string(::getpid()) + "_" +
			::testing::UnitTest::GetInstance()
				->current_test_info()
				->name());
		std::filesystem::remove_all(dir_);
		std::filesystem::create_directories(dir_);
		ASSERT_TRUE(KamailioRegistrar::installed())
			<< "kamailio is needed";
		ASSERT_TRUE(kamailio_.start()) << "kamailio did not start";
	}

	void TearDown() override
	{
		kamailio_.stop();
		if (!HasFailure())
			std::filesystem::remove_all(dir_);
		else
			std::printf("kept %s\n", dir_.c_str());
	}

	// The callee (1002) registered directly with kamailio, then the
	// caller (1001) through the given port, both with the same plan (the
	// callee with `callee_extra` after it).
	void start_pair(Driver &caller, Driver &callee, uint16_t caller_port,
			const std::vector<std::string> &plan,
			const std::vector<std::string> &callee_extra = {})
	{
		std::vector<std::string> answer = plan;
		answer.insert(answer.end(), callee_extra.begin(),
			      callee_extra.end());
		ASSERT_TRUE(callee.start(kamailio_.port(), "answer", answer));
		ASSERT_TRUE(callee.wait_registered(20000)) << callee.log();
		ASSERT_TRUE(caller.start(caller_port, "1002", plan));
		ASSERT_TRUE(caller.wait_registered(30000)) << caller.log();
	}

	// After its last call: descriptors and threads as at registration.
	static void expect_nothing_left(const Driver &d)
	{
		const std::string idle = d.event("idle");
		ASSERT_FALSE(idle.empty()) << d.log();
		EXPECT_EQ(number(idle, "fds"), number(idle, "registered_fds"))
			<< idle;
		EXPECT_EQ(number(idle, "threads"),
			  number(idle, "registered_threads"))
			<< idle;
	}

	std::filesystem::path dir_;
	KamailioRegistrar kamailio_;
};

// 20% of the datagrams lost both ways, SIP (the INVITE transaction with
// its challenge, and the REGISTERs) and RTP: the call is set up by
// retransmission, lasts its time and ends as hung up here; the loss shows
// in the packets received. With the loss over, a second call is whole.
TEST_F(CallFaults, TwentyPercentLossOnSipAndRtp)
{
	Relay relay(kamailio_.port(), fault_seed());
	relay.set_schedule({0.2, 0, 0});
	relay.start();

	Driver callee(dir_, "1002"), caller(dir_, "1001");
	const std::vector<std::string> plan = {
		"--calls", "2", "--talk-ms", "4000", "--wait-ms", "30000"};
	ASSERT_NO_FATAL_FAILURE(start_pair(caller, callee, relay.port(), plan));

	// The first call under loss; then the relay passes everything.
	for (int i = 0; i < 600 && caller.call(0).empty(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	relay.set_schedule({});
	const uint64_t seen = relay.seen(), dropped = relay.dropped();
	EXPECT_EQ(caller.wait_exit(60000), 0) << caller.log();
	EXPECT_EQ(callee.wait_exit(60000), 0) << callee.log();
	relay.stop();

	const std::string lossy = caller.call(0), lossy_far = callee.call(0);
	EXPECT_EQ(field(lossy, "outcome"), "ok") << lossy;
	EXPECT_EQ(field(lossy_far, "outcome"), "ok") << lossy_far;
	// Each way about a fifth of ~200 packets is missing.
	const long sent_far = number(lossy_far, "rtp_tx");
	const long got = number(lossy, "rtp_rx");
	EXPECT_GT(sent_far, 150) << lossy_far;
	EXPECT_LT(got, sent_far * 9 / 10) << lossy;
	EXPECT_GT(got, sent_far * 6 / 10) << lossy;
	const long got_far = number(lossy_far, "rtp_rx");
	EXPECT_LT(got_far, number(lossy, "rtp_tx") * 9 / 10) << lossy_far;
	EXPECT_GT(dropped, seen / 10) << dropped << " of " << seen;

	const std::string clean = caller.call(1), clean_far = callee.call(1);
	EXPECT_EQ(field(clean, "outcome"), "ok") << clean;
	EXPECT_EQ(field(clean_far, "outcome"), "ok") << clean_far;
	EXPECT_LE(number(clean_far, "rtp_tx") - number(clean, "rtp_rx"), 2)
		<< clean;
	expect_nothing_left(caller);
	expect_nothing_left(callee);
}

} // namespace

namespace {

// Prints the core state changes a driver reported (registration lost and
// regained), for the record of the run.
void print_states(const Driver &d, const char *who)
{
	for (const std::string &l : d.lines())
		if (field(l, "event") == "state")
			std::printf("%s: %s\n", who, l.c_str());
}

// The registrar (granting 60 s registrations) silent for 40 s from the
// moment the driver refreshes its registration. The refresh times out
// after 32 s; the library reports the registration lost (the core fails,
// then stops) instead of retrying by itself: once a registration has gone
// through, a timed-out refresh ends the run, and only a registration that
// never got through waits for the path with the growing back-off. The
// application starts it again (the driver's --restart does what the Java
// side does): the REGISTER goes through once the registrar answers, and a
// call to the driver afterwards is taken.
TEST_F(CallFaults, RegistrarSilentFortySecondsThenBack)
{
	kamailio_.stop();
	ASSERT_TRUE(kamailio_.start({"SHORT_EXPIRES"}));
	Relay relay(kamailio_.port(), fault_seed());
	relay.start();

	Driver quiet(dir_, "1001"), far(dir_, "1002");
	ASSERT_TRUE(quiet.start(relay.port(), "answer",
				{"--calls", "1", "--wait-ms", "240000",
				 "--restart"}));
	ASSERT_TRUE(quiet.wait_registered(20000)) << quiet.log();
	for (int i = 0; i < 100 && relay.registered_at().empty(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	ASSERT_EQ(relay.registered_at().size(), 1u);
	relay.silence_from_next_register();
	for (int i = 0;
	     i < 700 &&
	     relay.silence_began() == std::chrono::steady_clock::time_point{};
	     ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	const auto began = relay.silence_began();
	ASSERT_NE(began, std::chrono::steady_clock::time_point{})
		<< "no refresh within 70 s";
	std::printf(
		"refresh %.1f s after the registration; silent now\n",
		std::chrono::duration<double>(began - relay.registered_at()[0])
			.count());
	std::this_thread::sleep_until(began + std::chrono::seconds(40));
	relay.set_schedule({});

	for (int i = 0; i < 600 && relay.registered_at().size() < 2; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	ASSERT_EQ(relay.registered_at().size(), 2u) << quiet.log();
	const double back =
		std::chrono::duration<double>(relay.registered_at()[1] - began)
			.count();
	std::printf("registered again %.1f s after the refresh\n", back);
	EXPECT_GE(back, 40.0);
	EXPECT_LE(back, 60.0);

	ASSERT_TRUE(far.start(kamailio_.port(), "1001",
			      {"--calls", "1", "--talk-ms", "2000", "--wait-ms",
			       "20000"}));
	EXPECT_EQ(far.wait_exit(60000), 0) << far.log();
	EXPECT_EQ(quiet.wait_exit(60000), 0) << quiet.log();
	relay.stop();
	print_states(quiet, "behind the silent registrar");
	std::printf("%s\n", quiet.event("stopped").c_str());

	// Running, lost (failed, with the backend's error), stopped, and
	// running again after the restart.
	std::vector<long> states;
	for (const std::string &l : quiet.lines())
		if (field(l, "event") == "state")
			states.push_back(number(l, "state"));
	EXPECT_EQ(states, (std::vector<long>{2, 4, 0, 2}));
	EXPECT_EQ(field(far.call(0), "outcome"), "ok") << far.log();
	EXPECT_EQ(field(quiet.call(0), "outcome"), "ok") << quiet.log();
	expect_nothing_left(quiet);
	expect_nothing_left(far);
}

} // namespace

namespace {

// kamailio stopped by its PID a moment into a call and started again on
// the same port with its memory lost: the media runs directly between the
// agents, so the call lasts its time, and the hang-up passes the new
// instance by its route.
TEST_F(CallFaults, KamailioRestartedDuringCall)
{
	const uint16_t port = kamailio_.port();
	Driver caller(dir_, "1001"), callee(dir_, "1002");
	const std::vector<std::string> plan = {
		"--calls", "1", "--talk-ms", "8000", "--wait-ms", "20000"};
	ASSERT_NO_FATAL_FAILURE(start_pair(caller, callee, port, plan));

	std::this_thread::sleep_for(std::chrono::seconds(2));
	kamailio_.stop();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	const std::filesystem::path rundir = dir_ / "kamailio-again";
	std::filesystem::create_directories(rundir);
	ChildProcess again;
	ASSERT_TRUE(again.start(
		{KamailioRegistrar::kBinary, "-f", ZT_KAMAILIO_CFG, "-l",
		 "udp:127.0.0.1:" + std::to_string(port), "-Y", rundir.string(),
		 "-w", rundir.string(), "-m", "32", "-M", "4", "-DD", "-E"},
		(rundir / "kamailio.log").string()));
	ASSERT_TRUE(zt::test::wait_udp_bound(port, 15000));

	EXPECT_EQ(caller.wait_exit(40000), 0) << caller.log();
	EXPECT_EQ(callee.wait_exit(40000), 0) << callee.log();
	again.stop();
	const std::string a = caller.call(0), b = callee.call(0);
	EXPECT_EQ(field(a, "outcome"), "ok") << a;
	EXPECT_EQ(field(b, "outcome"), "ok") << b;
	EXPECT_GT(number(b, "rtp_rx"), 350) << b;
	EXPECT_LE(number(a, "rtp_tx") - number(b, "rtp_rx"), 2) << a << b;
	expect_nothing_left(caller);
	expect_nothing_left(callee);
}

// The far end SIGKILLed in the middle of a call: no BYE ever comes, the
// media stops, and the media watchdog ends the call after 30 s of silence
// with the no-media end reason. The driver goes on and stops cleanly.
TEST_F(CallFaults, PeerKilledMidCall)
{
	Driver caller(dir_, "1001"), callee(dir_, "1002");
	const std::vector<std::string> plan = {
		"--calls", "1", "--talk-ms", "60000", "--wait-ms", "20000"};
	ASSERT_NO_FATAL_FAILURE(
		start_pair(caller, callee, kamailio_.port(), plan));

	std::this_thread::sleep_for(std::chrono::seconds(2));
	ASSERT_EQ(::kill(callee.pid(), SIGKILL), 0);
	EXPECT_NE(callee.wait_exit(5000), -2);

	// Off its plan (the call ended early), so the driver's status is 1.
	EXPECT_EQ(caller.wait_exit(60000), 1) << caller.log();
	const std::string a = caller.call(0);
	EXPECT_EQ(field(a, "outcome"), "ended early") << a;
	EXPECT_EQ(number(a, "end_reason"), 17) << a;
	EXPECT_GT(number(a, "ended_ms"), 29000) << a;
	EXPECT_LT(number(a, "ended_ms"), 40000) << a;
	expect_nothing_left(caller);
	const std::string stopped = caller.event("stopped");
	EXPECT_EQ(field(stopped, "stop"), "0") << stopped;
	EXPECT_EQ(field(stopped, "destroy"), "0") << stopped;
}

// A logout right after a call: both drivers stop as soon as their call
// has ended. Each unregisters and goes idle with no frame reporting a
// failure, the caller (whose stack keeps the ACK of the call's 200 for
// a while) as well as the callee. How long the stops take is the stop
// benchmark's figure (scripts/bench-stop.sh), not checked here.
TEST_F(CallFaults, StopRightAfterACall)
{
	Driver caller(dir_, "1001"), callee(dir_, "1002");
	const std::vector<std::string> plan = {"--calls",   "1",
					       "--talk-ms", "1000",
					       "--idle-ms", "0",
					       "--wait-ms", "20000"};
	ASSERT_NO_FATAL_FAILURE(
		start_pair(caller, callee, kamailio_.port(), plan));
	EXPECT_EQ(caller.wait_exit(60000), 0) << caller.log();
	EXPECT_EQ(callee.wait_exit(60000), 0) << callee.log();

	for (const Driver *d : {&caller, &callee}) {
		const std::string call = d->call(0);
		EXPECT_EQ(field(call, "outcome"), "ok") << call;
		const std::string stopped = d->event("stopped");
		EXPECT_EQ(field(stopped, "stop"), "0") << stopped;
		EXPECT_EQ(field(stopped, "stop_answer"), "0") << stopped;
		EXPECT_EQ(field(stopped, "stop_idle"), "1") << stopped;
		EXPECT_EQ(field(stopped, "stop_failures"), "0") << stopped;
		std::printf("stop right after the call: %s idle after %s ms\n",
			    d == &caller ? "caller" : "callee",
			    field(stopped, "stop_ms").c_str());
	}
}

// A call's RTP figures when the driver's thread reads them only after the
// next call arrived, as on a loaded machine: the library starts measuring
// the new call at its INVITE, yet each line still holds its own call's
// packets. The callee reads late on purpose and the caller dials again
// right after each hang-up.
TEST_F(CallFaults, FiguresReadAfterTheNextCallArrivedAreTheCallsOwn)
{
	Driver caller(dir_, "1001"), callee(dir_, "1002");
	const std::vector<std::string> plan = {"--calls",   "3",
					       "--talk-ms", "1000",
					       "--gap-ms",  "50",
					       "--wait-ms", "20000"};
	ASSERT_NO_FATAL_FAILURE(start_pair(caller, callee, kamailio_.port(),
					   plan, {"--report-late-ms", "1500"}));
	EXPECT_EQ(caller.wait_exit(90000), 0) << caller.log();
	EXPECT_EQ(callee.wait_exit(90000), 0) << callee.log();

	for (unsigned i = 0; i < 3; ++i) {
		const std::string a = caller.call(i), b = callee.call(i);
		EXPECT_EQ(field(a, "outcome"), "ok") << a;
		EXPECT_EQ(field(b, "outcome"), "ok") << b;
		for (const std::string *l : {&a, &b}) {
			EXPECT_EQ(field(*l, "rtp_final"), "1") << *l;
			EXPECT_GT(number(*l, "media_ms"), 500) << *l;
			EXPECT_GT(number(*l, "rtp_rx"), 20) << *l;
		}
		EXPECT_LE(number(a, "rtp_tx") - number(b, "rtp_rx"), 2)
			<< a << b;
		EXPECT_LE(number(b, "rtp_tx") - number(a, "rtp_rx"), 2)
			<< a << b;
	}
}

} // namespace

namespace {

// The 127.0.0.1 UDP port of a process's own socket bound to that address
// (the SIP transport's, before any call), or 0.
uint16_t loopback_sip_port(pid_t pid)
{
	std::vector<std::string> inodes;
	const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
	for (const auto &e : std::filesystem::directory_iterator(fd_dir)) {
		std::error_code ec;
		const std::string target =
			std::filesystem::read_symlink(e.path(), ec).string();
		if (!ec && target.starts_with("socket:["))
			inodes.push_back(target.substr(8, target.size() - 9));
	}
	std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
	std::string line;
	std::getline(udp, line);
	while (std::getline(udp, line)) {
		std::istringstream s(line);
		std::string slot, local, remote, st, queues, tr, retr, uid,
			timeout, inode;
		s >> slot >> local >> remote >> st >> queues >> tr >> retr >>
			uid >> timeout >> inode;
		if (local.starts_with("0100007F:") &&
		    std::find(inodes.begin(), inodes.end(), inode) !=
			    inodes.end())
			return static_cast<uint16_t>(
				std::stoul(local.substr(9), nullptr, 16));
	}
	return 0;
}

// 500 INVITEs from sipp straight at a driver that is in a call: each is
// answered 486 "Busy Here", the call goes on undisturbed, and nothing is
// left behind.
TEST_F(CallFaults, BurstOfInvitesDuringCall)
{
	ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is needed";
	Driver caller(dir_, "1001"), callee(dir_, "1002");
	const std::vector<std::string> plan = {
		"--calls", "1", "--talk-ms", "12000", "--wait-ms", "20000"};
	ASSERT_TRUE(callee.start(kamailio_.port(), "answer", plan));
	ASSERT_TRUE(callee.wait_registered(20000)) << callee.log();
	const uint16_t sip_port = loopback_sip_port(callee.pid());
	ASSERT_NE(sip_port, 0);
	ASSERT_TRUE(caller.start(kamailio_.port(), "1002", plan));
	ASSERT_TRUE(caller.wait_registered(20000)) << caller.log();
	std::this_thread::sleep_for(std::chrono::seconds(2));

	uint16_t media_port = 0;
	const int media = bound_socket(&media_port);
	ChildProcess sipp;
	const std::string sipp_log = (dir_ / "sipp.log").string();
	const std::string scenario = std::string(ZT_SIPP_SCENARIOS) +
				     "/busy.xml";
	ASSERT_TRUE(sipp.start({ZT_SIPP,
				"-sf",
				scenario,
				"-i",
				"127.0.0.1",
				"-p",
				"0",
				"-m",
				"500",
				"-r",
				"250",
				"-l",
				"100",
				"-s",
				"1002",
				"-key",
				"mport",
				std::to_string(media_port),
				"-timeout",
				"30s",
				"-timeout_error",
				"-nostdin",
				"127.0.0.1:" + std::to_string(sip_port)},
			       sipp_log));
	for (int i = 0; i < 400 && sipp.running(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_FALSE(sipp.running());
	EXPECT_EQ(sipp.exit_code(), 0)
		<< "every INVITE answered 486; see " << sipp_log;
	::close(media);

	EXPECT_EQ(caller.wait_exit(40000), 0) << caller.log();
	EXPECT_EQ(callee.wait_exit(40000), 0) << callee.log();
	const std::string a = caller.call(0), b = callee.call(0);
	EXPECT_EQ(field(a, "outcome"), "ok") << a;
	EXPECT_EQ(field(b, "outcome"), "ok") << b;
	EXPECT_LE(number(a, "rtp_tx") - number(b, "rtp_rx"), 2) << a << b;
	EXPECT_LE(number(b, "rtp_tx") - number(a, "rtp_rx"), 2) << a << b;
	expect_nothing_left(caller);
	expect_nothing_left(callee);
}

} // namespace
