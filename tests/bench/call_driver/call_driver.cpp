// Call driver: one registered account of the production library, driven
// through the runtime's C entry points exactly as the Java bridge drives
// them (create, account, start, dial, accept, reject, hang-up, frames on
// the callback, the RTP statistics), without a JVM, so that the figures
// measured here are the library's own.
//
// Two drivers registered with one registrar call each other. Both run the
// same numbered schedule of calls and so agree, call by call, on who
// dials and what the called side does (answer, refuse with 486, or let the
// caller cancel while it rings). One JSON line is printed on stdout per
// call, with the call's times from this process's monotonic clock, its
// CPU time from getrusage, the process's peak and current memory, its open
// descriptors and threads, and the RTP statistics of the call.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime_bridge.h"
#include "runtime_bridge_features.h"

namespace {

using Clock = std::chrono::steady_clock;

// A build under AddressSanitizer keeps freed memory in quarantine, so its
// RSS says nothing about leaks; the soak reads this to know.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uint32_t kRtpStatsCount = 20;
// The audio buffers' counters, frozen with them: transmit underruns,
// overruns, dropped frames, frames sent; receive underruns, overruns,
// frames dropped to bring the delay down.
constexpr uint32_t kBufferStatsCount = 7;

// --- command line ---------------------------------------------------------

struct Options {
	std::string login;
	std::string password;
	std::string host;
	uint32_t port = 0;
	std::string peer; // empty: this driver only answers
	std::string audio_in;
	std::string audio_out;
	// "aufile": the devices are WAV files; "pulse": PulseAudio's source
	// and sink names.
	std::string audio = "aufile";
	uint32_t calls = 1;
	uint32_t talk_ms = 2000;
	uint32_t gap_ms = 300;
	uint32_t ring_ms = 300;
	uint32_t reject_every = 0;
	uint32_t cancel_every = 0;
	bool alternate = false;
	bool first = true;
	uint32_t wait_ms = 20000;
	// How long the process stays up after its last call, before it stops.
	uint32_t idle_ms = 1000;
	bool restart = false;
	bool verbose = false;
	// Watch the kernel's receive drops at each call's sockets.
	bool socket_drops = false;
	// Read each call's figures this long after it ended, as a driver
	// thread that a loaded machine leaves waiting would.
	uint32_t report_late_ms = 0;
};

[[noreturn]] void usage(const char *why)
{
	std::fprintf(
		stderr,
		"zt_call_driver: %s\n"
		"usage: zt_call_driver --login L --password P --registrar "
		"HOST:PORT\n"
		"  (--peer LOGIN | --peer answer) --audio-in TX.wav "
		"--audio-out RX.wav\n"
		"  [--calls N] [--talk-ms MS] [--gap-ms MS] [--ring-ms MS]\n"
		"  [--reject-every K] [--cancel-every K] [--alternate "
		"first|second]\n"
		"  [--wait-ms MS] [--idle-ms MS] [--restart] [--verbose]\n"
		"  [--socket-drops] [--report-late-ms MS]\n"
		"  [--audio aufile|pulse]\n",
		why);
	std::exit(2);
}

uint32_t parse_u32(const char *text, const char *name)
{
	char *end = nullptr;
	errno = 0;
	const unsigned long v = std::strtoul(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul)
		usage(name);
	return static_cast<uint32_t>(v);
}

Options parse_options(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; ++i) {
		const std::string_view a = argv[i];
		if (a == "--verbose") {
			o.verbose = true;
			continue;
		}
		if (a == "--restart") {
			o.restart = true;
			continue;
		}
		if (a == "--socket-drops") {
			o.socket_drops = true;
			continue;
		}
		if (i + 1 >= argc)
			usage("an option lacks its value");
		const char *v = argv[++i];
		if (a == "--login")
			o.login = v;
		else if (a == "--password")
			o.password = v;
		else if (a == "--registrar") {
			const char *colon = std::strrchr(v, ':');
			if (colon == nullptr || colon == v)
				usage("--registrar is HOST:PORT");
			o.host.assign(v, colon);
			o.port = parse_u32(colon + 1, "--registrar port");
		}
		else if (a == "--peer")
			o.peer = std::string_view(v) == "answer" ? "" : v;
		else if (a == "--audio-in")
			o.audio_in = v;
		else if (a == "--audio-out")
			o.audio_out = v;
		else if (a == "--audio") {
			o.audio = v;
			if (o.audio != "aufile" && o.audio != "pulse")
				usage("--audio is aufile or pulse");
		}
		else if (a == "--calls")
			o.calls = parse_u32(v, "--calls");
		else if (a == "--talk-ms")
			o.talk_ms = parse_u32(v, "--talk-ms");
		else if (a == "--gap-ms")
			o.gap_ms = parse_u32(v, "--gap-ms");
		else if (a == "--ring-ms")
			o.ring_ms = parse_u32(v, "--ring-ms");
		else if (a == "--reject-every")
			o.reject_every = parse_u32(v, "--reject-every");
		else if (a == "--cancel-every")
			o.cancel_every = parse_u32(v, "--cancel-every");
		else if (a == "--wait-ms")
			o.wait_ms = parse_u32(v, "--wait-ms");
		else if (a == "--idle-ms")
			o.idle_ms = parse_u32(v, "--idle-ms");
		else if (a == "--report-late-ms")
			o.report_late_ms = parse_u32(v, "--report-late-ms");
		else if (a == "--alternate") {
			o.alternate = true;
			if (std::string_view(v) == "first")
				o.first = true;
			else if (std::string_view(v) == "second")
				o.first = false;
			else
				usage("--alternate is first or second");
		}
		else
			usage("unknown option");
	}
	if (o.login.empty() || o.password.empty() || o.host.empty() ||
	    o.port == 0 || o.port > 65535)
		usage("--login, --password and --registrar are required");
	if (o.audio_in.empty() || o.audio_out.empty())
		usage("--audio-in and --audio-out are required");
	if (o.alternate && o.peer.empty())
		usage("--alternate needs the peer's login");
	return o;
}

// --- frames from the runtime's callback -------------------------------------

uint32_t get_u32(const std::vector<uint8_t> &f, size_t at)
{
	uint32_t v = 0;
	for (size_t i = 0; i < 4; ++i)
		v |= static_cast<uint32_t>(f[at + i]) << (8 * i);
	return v;
}

uint64_t get_u64(const std::vector<uint8_t> &f, size_t at)
{
	return get_u32(f, at) | static_cast<uint64_t>(get_u32(f, at + 4)) << 32;
}

struct Frame {
	std::vector<uint8_t> bytes;
	Clock::time_point at;

	bool is_runtime() const
	{
		return bytes.size() == ZINTARO_RUNTIME_FRAME_SIZE &&
		       std::memcmp(bytes.data(), "ZNR1", 4) == 0;
	}
	bool is_call() const
	{
		return bytes.size() == ZINTARO_CALL_FRAME_SIZE &&
		       std::memcmp(bytes.data(), "ZNC1", 4) == 0;
	}
	uint32_t kind() const
	{
		return static_cast<uint32_t>(bytes[6] | bytes[7] << 8);
	}
	uint64_t request_id() const
	{
		return get_u64(bytes, 8);
	}
	uint32_t operation() const
	{
		return get_u32(bytes, 16);
	}
	int32_t result() const
	{
		return static_cast<int32_t>(get_u32(bytes, 20));
	}
	// Runtime frames; call frames hold the runtime's generation there
	// too.
	uint64_t generation() const
	{
		return get_u64(bytes, 24);
	}
	uint32_t runtime_state() const
	{
		return get_u32(bytes, 56);
	}
	// Call frames.
	uint64_t call_id() const
	{
		return get_u64(bytes, 32);
	}
	uint32_t call_state() const
	{
		return get_u32(bytes, 64);
	}
	uint32_t direction() const
	{
		return get_u32(bytes, 68);
	}
	uint32_t end_reason() const
	{
		return get_u32(bytes, 80);
	}
	// Events the runtime had to drop before this frame.
	uint64_t dropped_events() const
	{
		return is_call() ? get_u64(bytes, 56) : get_u64(bytes, 48);
	}
};

// The library's RTP statistics of the measured call, frozen when the call
// closes, are restarted as soon as the next call arrives; on a loaded
// machine that INVITE can reach the worker before this driver's own thread
// reads them. So the worker looks at them each time it hands over a frame
// (a call's end frame follows the freezing, in the same turn of the
// worker), and every frozen set it sees is kept, numbered, until the
// driver takes the one of its call.
class FrozenStats {
      public:
	using Values = std::array<uint64_t, kRtpStatsCount + kBufferStatsCount>;

	// Reads the statistics; a frozen set not seen before is kept.
	void look()
	{
		Values v{};
		sip_core_baresip_z006_rtp_stats_v1(v.data());
		sip_core_baresip_audio_tx_stats_v1(v.data() + kRtpStatsCount);
		if (v[0] != 1)
			return;
		std::lock_guard<std::mutex> lock(lock_);
		if (!kept_.empty() && kept_.back().second == v)
			return;
		if (kept_.empty() && v == last_taken_)
			return;
		kept_.emplace_back(++count_, v);
		// A driver that stopped taking them holds only the newest.
		if (kept_.size() > 16)
			kept_.pop_front();
	}

	// How many frozen sets were seen so far: a call's own set is one
	// numbered above the count at its start.
	uint64_t count()
	{
		std::lock_guard<std::mutex> lock(lock_);
		return count_;
	}

	// The first set seen after `after`, forgetting it and older ones.
	std::optional<Values> take(uint64_t after)
	{
		std::lock_guard<std::mutex> lock(lock_);
		while (!kept_.empty() && kept_.front().first <= after)
			kept_.pop_front();
		if (kept_.empty())
			return std::nullopt;
		last_taken_ = kept_.front().second;
		kept_.pop_front();
		return last_taken_;
	}

      private:
	std::mutex lock_;
	std::deque<std::pair<uint64_t, Values>> kept_;
	Values last_taken_{};
	uint64_t count_ = 0;
};

// The callback runs on the runtime's worker: it copies the frame and looks
// at the statistics.
class FrameQueue {
      public:
	static bool callback(const uint8_t *frame, uint32_t size, void *context)
	{
		auto *q = static_cast<FrameQueue *>(context);
		q->stats.look();
		Frame f{std::vector<uint8_t>(frame, frame + size),
			Clock::now()};
		{
			std::lock_guard<std::mutex> lock(q->lock_);
			q->frames_.push_back(std::move(f));
		}
		q->ready_.notify_all();
		return true;
	}

	// The next frame, or none once the deadline passed.
	std::optional<Frame> next(Clock::time_point deadline)
	{
		std::unique_lock<std::mutex> lock(lock_);
		if (!ready_.wait_until(lock, deadline,
				       [this] { return !frames_.empty(); }))
			return std::nullopt;
		Frame f = std::move(frames_.front());
		frames_.pop_front();
		return f;
	}

	FrozenStats stats;

      private:
	std::mutex lock_;
	std::condition_variable ready_;
	std::deque<Frame> frames_;
};

// --- process figures --------------------------------------------------------

struct Usage {
	double user_s = 0;
	double system_s = 0;
	long peak_rss_kb = 0;
};

Usage usage_now()
{
	struct rusage ru {};
	getrusage(RUSAGE_SELF, &ru);
	Usage u;
	u.user_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
	u.system_s = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
	u.peak_rss_kb = ru.ru_maxrss;
	return u;
}

long rss_kb()
{
	long pages = 0, resident = 0;
	FILE *f = std::fopen("/proc/self/statm", "r");
	if (f == nullptr)
		return -1;
	if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
		resident = -1;
	std::fclose(f);
	return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident anonymous memory (heap, stacks), without the mapped libraries.
long rss_anon_kb()
{
	FILE *f = std::fopen("/proc/self/status", "r");
	if (f == nullptr)
		return -1;
	char line[256];
	long n = -1;
	while (std::fgets(line, sizeof(line), f) != nullptr)
		if (std::sscanf(line, "RssAnon: %ld", &n) == 1)
			break;
	std::fclose(f);
	return n;
}

long open_fds()
{
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	long n = 0;
	while (readdir(d) != nullptr)
		++n;
	closedir(d);
	return n - 3; // ".", ".." and the directory's own descriptor
}

// Calls f(descriptor name, link target) for each open descriptor.
template <typename F>
void each_fd_target(F f)
{
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return;
	while (const dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		char target[128] = {};
		const std::string path = std::string("/proc/self/fd/") +
					 e->d_name;
		const ssize_t n =
			readlink(path.c_str(), target, sizeof(target) - 1);
		if (n > 0)
			f(e->d_name, target);
	}
	closedir(d);
}

// What the open descriptors point at, for the record of a run.
std::string fd_targets()
{
	std::string out;
	each_fd_target([&](const char *fd, char *target) {
		for (char *c = target; *c != '\0'; ++c)
			if (*c == '"' || *c == '\\')
				*c = '_';
		out += std::string(out.empty() ? "" : " ") + fd + "=" + target;
	});
	return out;
}

long thread_count()
{
	FILE *f = std::fopen("/proc/self/status", "r");
	if (f == nullptr)
		return -1;
	char line[256];
	long n = -1;
	while (std::fgets(line, sizeof(line), f) != nullptr)
		if (std::sscanf(line, "Threads: %ld", &n) == 1)
			break;
	std::fclose(f);
	return n;
}

double ms_between(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double, std::milli>(b - a).count();
}

long long wall_ms_now()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		       std::chrono::system_clock::now().time_since_epoch())
		.count();
}

// --- the kernel's receive drops at the call's sockets -----------------------

// Datagrams the kernel dropped machine-wide (this network namespace) for a
// full receive buffer: the Udp RcvbufErrors counter of /proc/net/snmp, or
// -1 when it cannot be read.
long long udp_rcvbuf_errors()
{
	FILE *f = std::fopen("/proc/net/snmp", "r");
	if (f == nullptr)
		return -1;
	char names[1024], values[1024];
	long long out = -1;
	// The Udp lines come in pairs: the column names, then the values.
	while (out < 0 && std::fgets(names, sizeof(names), f) != nullptr) {
		if (std::strncmp(names, "Udp: ", 5) != 0 ||
		    std::fgets(values, sizeof(values), f) == nullptr)
			continue;
		char *name_save = nullptr, *value_save = nullptr;
		char *n = strtok_r(names, " \n", &name_save);
		char *v = strtok_r(values, " \n", &value_save);
		while (n != nullptr && v != nullptr) {
			if (std::strcmp(n, "RcvbufErrors") == 0) {
				out = std::atoll(v);
				break;
			}
			n = strtok_r(nullptr, " \n", &name_save);
			v = strtok_r(nullptr, " \n", &value_save);
		}
	}
	std::fclose(f);
	return out;
}

// The inodes of this process's sockets.
std::vector<unsigned long> own_socket_inodes()
{
	std::vector<unsigned long> out;
	each_fd_target([&](const char *, const char *target) {
		unsigned long inode = 0;
		if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
			out.push_back(inode);
	});
	std::sort(out.begin(), out.end());
	return out;
}

// Watches, while a call runs, the UDP sockets this process opened for it
// (the media stream's RTP and RTCP sockets) in /proc/net/udp: how many
// datagrams the kernel dropped at each (its receive buffer full) and the
// most bytes seen queued there. A socket's counters go with it when the
// call closes it, so they are read every few tens of milliseconds until
// then and the last reading stands. Files are open only while a call is
// watched, so the descriptor counts taken between calls stay exact.
class SocketDrops {
      public:
	struct Socket {
		unsigned long inode = 0;
		unsigned port = 0;
		unsigned long long drops = 0;
		unsigned long peak_queued = 0;
	};
	struct Reading {
		std::vector<Socket> sockets;
		long long last_wall_ms = -1;  // the last reading that saw one
		long long rcvbuf_errors = -1; // machine-wide, over the call
	};

	SocketDrops() : thread_([this] { loop(); })
	{}
	~SocketDrops()
	{
		{
			std::lock_guard<std::mutex> lock(lock_);
			quit_ = true;
		}
		wake_.notify_all();
		thread_.join();
	}
	SocketDrops(const SocketDrops &) = delete;
	SocketDrops &operator=(const SocketDrops &) = delete;

	// What is open once registered (the SIP sockets) is no call's.
	void registered()
	{
		std::vector<unsigned long> own = own_socket_inodes();
		std::lock_guard<std::mutex> lock(lock_);
		not_the_calls_ = std::move(own);
	}

	// A call begins; the sockets it opens are watched from now on.
	void begin()
	{
		const long long errors = udp_rcvbuf_errors();
		{
			std::lock_guard<std::mutex> lock(lock_);
			reading_ = Reading{};
			errors_before_ = errors;
			++call_;
			watching_ = true;
		}
		wake_.notify_all();
	}

	// The call is over: a last reading, then its figures.
	Reading end()
	{
		uint64_t call = 0;
		{
			std::lock_guard<std::mutex> lock(lock_);
			if (!watching_)
				return reading_;
			watching_ = false;
			call = call_;
		}
		// After any reading of the watcher's in progress.
		std::lock_guard<std::mutex> one(reading_lock_);
		read_once(call, true);
		const long long errors = udp_rcvbuf_errors();
		std::lock_guard<std::mutex> lock(lock_);
		if (errors >= 0 && errors_before_ >= 0)
			reading_.rcvbuf_errors = errors - errors_before_;
		return reading_;
	}

      private:
	void loop()
	{
		std::unique_lock<std::mutex> lock(lock_);
		while (!quit_) {
			wake_.wait_for(lock, std::chrono::milliseconds(20),
				       [this] { return quit_; });
			if (quit_ || !watching_)
				continue;
			const uint64_t call = call_;
			lock.unlock();
			{
				std::lock_guard<std::mutex> one(reading_lock_);
				read_once(call, false);
			}
			lock.lock();
		}
	}

	// One reading of /proc/net/udp for the sockets of call `call`
	// (the watcher's is dropped once the call's last one was taken).
	void read_once(uint64_t call, bool last)
	{
		FILE *f = std::fopen("/proc/net/udp", "r");
		if (f == nullptr)
			return;
		std::vector<Socket> seen;
		char line[512];
		while (std::fgets(line, sizeof(line), f) != nullptr) {
			Socket s;
			unsigned long queued = 0;
			if (std::sscanf(
				    line,
				    " %*u: %*x:%x %*x:%*x %*x %*x:%lx %*x:%*x "
				    "%*x %*u %*u %lu %*d %*s %llu",
				    &s.port, &queued, &s.inode, &s.drops) != 4)
				continue;
			s.peak_queued = queued;
			seen.push_back(s);
		}
		std::fclose(f);
		const long long now = wall_ms_now();
		std::lock_guard<std::mutex> lock(lock_);
		if (call != call_ || (!last && !watching_))
			return;
		// The descriptors are listed only when a socket turns up
		// that is neither the call's nor known to be another's.
		std::vector<unsigned long> own, still_other;
		bool listed = false;
		for (const Socket &s : seen) {
			auto mine = std::find_if(reading_.sockets.begin(),
						 reading_.sockets.end(),
						 [&](const Socket &x) {
							 return x.inode ==
								s.inode;
						 });
			if (mine == reading_.sockets.end()) {
				if (std::binary_search(not_the_calls_.begin(),
						       not_the_calls_.end(),
						       s.inode)) {
					still_other.push_back(s.inode);
					continue;
				}
				if (!listed) {
					own = own_socket_inodes();
					listed = true;
				}
				if (!std::binary_search(own.begin(), own.end(),
							s.inode)) {
					still_other.push_back(s.inode);
					continue;
				}
				reading_.sockets.push_back(s);
				mine = reading_.sockets.end() - 1;
			}
			mine->port = s.port;
			mine->drops = std::max(mine->drops, s.drops);
			mine->peak_queued =
				std::max(mine->peak_queued, s.peak_queued);
			reading_.last_wall_ms = now;
		}
		// Closed sockets are forgotten: the list stays the size of
		// what is open.
		std::sort(still_other.begin(), still_other.end());
		not_the_calls_.swap(still_other);
	}

	std::mutex lock_;	  // the state below
	std::mutex reading_lock_; // one reading at a time
	std::condition_variable wake_;
	Reading reading_;
	// Sockets open at registration or of other processes, sorted.
	std::vector<unsigned long> not_the_calls_;
	uint64_t call_ = 0;
	long long errors_before_ = -1;
	bool watching_ = false;
	bool quit_ = false;
	std::thread thread_;
};

// --- the runtime ------------------------------------------------------------

enum class Kind {
	talk,
	reject,
	cancel
};

const char *kind_name(Kind k)
{
	switch (k) {
	case Kind::reject:
		return "reject";
	case Kind::cancel:
		return "cancel";
	default:
		return "talk";
	}
}

// How a call ends on each side when it goes as planned.
uint32_t expected_end(Kind k, bool caller)
{
	switch (k) {
	case Kind::reject:
		return caller ? SIP_CORE_END_BUSY : SIP_CORE_END_REJECTED_HERE;
	case Kind::cancel:
		return caller ? SIP_CORE_END_HUNG_UP_HERE
			      : SIP_CORE_END_CALLER_CANCELLED;
	default:
		return caller ? SIP_CORE_END_HUNG_UP_HERE
			      : SIP_CORE_END_REMOTE_HANGUP;
	}
}

struct CallRecord {
	uint32_t index = 0;
	bool caller = false;
	Kind kind = Kind::talk;
	std::string outcome = "ok";
	int32_t command_result = 0;
	// The start on the wall clock, to find the call in a capture.
	long long wall_ms = 0;
	uint32_t end_reason = 0;
	Clock::time_point start{}, ringing{}, active{}, ended{};
};

class Driver {
      public:
	explicit Driver(const Options &o)
	    : o_(o),
	      drops_(o.socket_drops ? std::make_unique<SocketDrops>() : nullptr)
	{}

	~Driver()
	{
		if (handle_ != 0)
			(void)zintaro_runtime_destroy(handle_);
	}

	bool start()
	{
		handle_ = zintaro_runtime_create_with_media_nat_v1(
			&FrameQueue::callback, &frames_, 0);
		if (handle_ == 0)
			return fail("runtime not created");
		auto created = wait_response(0, ZINTARO_RUNTIME_OP_CREATE);
		if (!created || created->result() != 0)
			return fail("no successful create frame");
		generation_ = created->generation();
		if (configure_and_start(1) != 0)
			return fail("account, registration or start refused");
		auto started = wait_response(3, ZINTARO_RUNTIME_OP_START);
		if (!started || started->result() != 0)
			return fail("start failed");
		// The core runs once the registrar confirmed the account.
		const auto deadline = Clock::now() +
				      std::chrono::milliseconds(o_.wait_ms);
		while (true) {
			auto f = frames_.next(deadline);
			if (!f)
				return fail("not registered in time");
			note_frame(*f);
			if (f->is_runtime() &&
			    f->kind() == ZINTARO_FRAME_KIND_EVENT &&
			    f->runtime_state() == SIP_CORE_STATE_RUNNING)
				break;
			if (f->is_runtime() &&
			    f->runtime_state() == SIP_CORE_STATE_FAILED)
				return fail("registration failed");
		}
		if (drops_)
			drops_->registered();
		baseline_fds_ = open_fds();
		baseline_threads_ = thread_count();
		std::printf("{\"event\":\"registered\",\"login\":\"%s\","
			    "\"pid\":%ld,\"fds\":%ld,\"threads\":%ld,"
			    "\"rss_kb\":%ld,\"ms\":%.1f,\"sanitized\":%d}\n",
			    o_.login.c_str(), static_cast<long>(getpid()),
			    baseline_fds_, baseline_threads_, rss_kb(),
			    ms_between(born_, Clock::now()),
			    kSanitized ? 1 : 0);
		std::fflush(stdout);
		return true;
	}

	// Runs the whole schedule; false when any call missed its plan.
	bool run()
	{
		bool all_ok = true;
		for (uint32_t i = 0; i < o_.calls; ++i) {
			CallRecord r;
			r.index = i;
			r.kind = kind_of(i);
			r.caller = caller_of(i);
			const Usage before = usage_now();
			const uint64_t frozen_before = frames_.stats.count();
			if (drops_)
				drops_->begin();
			if (r.caller)
				place(r);
			else
				take(r);
			if (r.outcome == "ok" &&
			    r.end_reason != expected_end(r.kind, r.caller))
				r.outcome = "unexpected end reason";
			all_ok = all_ok && r.outcome == "ok";
			if (o_.report_late_ms != 0)
				std::this_thread::sleep_for(
					std::chrono::milliseconds(
						o_.report_late_ms));
			report(r, before, frozen_before);
		}
		return all_ok;
	}

	// The figures once the last call had time to be torn down (the
	// stop's delay, one second unless asked otherwise), to set against
	// those at registration.
	void idle()
	{
		std::this_thread::sleep_for(
			std::chrono::milliseconds(o_.idle_ms));
		std::printf("{\"event\":\"idle\",\"login\":\"%s\","
			    "\"fds\":%ld,\"threads\":%ld,\"rss_kb\":%ld,"
			    "\"registered_fds\":%ld,"
			    "\"registered_threads\":%ld}\n",
			    o_.login.c_str(), open_fds(), thread_count(),
			    rss_kb(), baseline_fds_, baseline_threads_);
		std::fflush(stdout);
	}

	// Stops the core as a logout does and follows it until the core is
	// idle: how long that took, and how many frames reported a failure
	// on the way (a state of failed, or a negative result), which a stop
	// of a healthy run must not.
	bool stop()
	{
		const Clock::time_point asked = Clock::now();
		const uint64_t request = next_request_++;
		const sip_core_result_t r =
			zintaro_runtime_stop(handle_, request, generation_);
		int32_t answer = 0;
		bool idle = false;
		uint32_t failures = 0;
		double idle_ms = -1;
		const auto deadline = in_ms(o_.wait_ms);
		while (r == 0 && !idle) {
			// Not through note_frame: the idle state that ends a
			// stop is no lost registration to start again from.
			auto f = frames_.next(deadline);
			if (!f)
				break;
			if (!f->is_runtime())
				continue;
			if (f->kind() == ZINTARO_FRAME_KIND_RESPONSE &&
			    f->request_id() == request &&
			    f->operation() == ZINTARO_RUNTIME_OP_STOP)
				answer = f->result();
			// A registrar's answer (200 to the unregistration)
			// is no failure; results below zero are.
			if (f->runtime_state() == SIP_CORE_STATE_FAILED ||
			    f->result() < 0)
				++failures;
			if (f->kind() == ZINTARO_FRAME_KIND_EVENT &&
			    f->runtime_state() == SIP_CORE_STATE_IDLE) {
				idle = true;
				idle_ms = ms_between(asked, f->at);
			}
		}
		const sip_core_result_t d = zintaro_runtime_destroy(handle_);
		handle_ = 0;
		std::printf("{\"event\":\"stopped\",\"stop\":%d,"
			    "\"stop_answer\":%d,\"stop_idle\":%d,"
			    "\"stop_ms\":%.1f,\"stop_failures\":%u,"
			    "\"destroy\":%d,"
			    "\"fds\":%ld,\"threads\":%ld,\"rss_kb\":%ld,"
			    "\"peak_rss_kb\":%ld,\"fd_targets\":\"%s\"}\n",
			    r, answer, idle ? 1 : 0, idle_ms, failures, d,
			    open_fds(), thread_count(), rss_kb(),
			    usage_now().peak_rss_kb, fd_targets().c_str());
		std::fflush(stdout);
		return r == 0 && d == 0;
	}

      private:
	bool fail(const char *why)
	{
		std::fprintf(stderr, "zt_call_driver[%s]: %s\n",
			     o_.login.c_str(), why);
		return false;
	}

	Kind kind_of(uint32_t i) const
	{
		if (o_.reject_every != 0 &&
		    i % o_.reject_every == o_.reject_every / 2)
			return Kind::reject;
		if (o_.cancel_every != 0 &&
		    i % o_.cancel_every == o_.cancel_every - 1)
			return Kind::cancel;
		return Kind::talk;
	}

	bool caller_of(uint32_t i) const
	{
		if (o_.peer.empty())
			return false;
		if (!o_.alternate)
			return true;
		return (i % 2 == 0) == o_.first;
	}

	std::optional<Frame> wait_response(uint64_t request, uint32_t op)
	{
		const auto deadline = Clock::now() +
				      std::chrono::milliseconds(o_.wait_ms);
		while (auto f = frames_.next(deadline)) {
			note_frame(*f);
			if (f->kind() == ZINTARO_FRAME_KIND_RESPONSE &&
			    f->request_id() == request && f->operation() == op)
				return f;
		}
		return std::nullopt;
	}

	// Every runtime and call frame carries the runtime's generation,
	// which commands must name.
	void note_frame(const Frame &f)
	{
		if ((f.is_runtime() || f.is_call()) && f.generation() != 0)
			generation_ = f.generation();
		if (f.is_runtime() || f.is_call())
			dropped_events_ =
				std::max(dropped_events_, f.dropped_events());
		// Changes of the core's state (registered, registration lost
		// and back), with the registrar's answer.
		if (f.is_runtime() && f.kind() == ZINTARO_FRAME_KIND_EVENT &&
		    f.operation() == ZINTARO_RUNTIME_OP_STATUS) {
			std::printf("{\"event\":\"state\",\"state\":%u,"
				    "\"result\":%d,\"ms\":%.1f}\n",
				    f.runtime_state(), f.result(),
				    ms_between(born_, f.at));
			std::fflush(stdout);
			// As the application would: a core that stopped
			// after losing its registration is started again.
			if (o_.restart && baseline_fds_ >= 0 &&
			    f.runtime_state() == SIP_CORE_STATE_IDLE) {
				restarts_left_ = 5;
				restart();
			}
		}
		if (restart_request_ != 0 &&
		    f.kind() == ZINTARO_FRAME_KIND_RESPONSE &&
		    f.request_id() == restart_request_) {
			restart_request_ = 0;
			std::printf("{\"event\":\"restart\",\"result\":%d}\n",
				    f.result());
			std::fflush(stdout);
			if (f.result() != 0)
				restart();
		}
		if (!o_.verbose)
			return;
		if (f.is_call())
			std::fprintf(
				stderr,
				"[%s] call frame op=%u kind=%u result=%d "
				"id=%llu state=%u end=%u\n",
				o_.login.c_str(), f.operation(), f.kind(),
				f.result(),
				static_cast<unsigned long long>(f.call_id()),
				f.call_state(), f.end_reason());
		else if (f.is_runtime())
			std::fprintf(stderr,
				     "[%s] runtime frame op=%u kind=%u "
				     "result=%d state=%u\n",
				     o_.login.c_str(), f.operation(), f.kind(),
				     f.result(), f.runtime_state());
	}

	// The account, its registration and the start, as requests `first`
	// to `first` + 2 (the start's); the first refusal's result, else 0.
	sip_core_result_t configure_and_start(uint64_t first)
	{
		const auto &l = o_.login, &p = o_.password, &h = o_.host;
		sip_core_result_t r = zintaro_runtime_account_set(
			handle_, first, generation_,
			reinterpret_cast<const uint8_t *>(l.data()),
			static_cast<uint32_t>(l.size()),
			reinterpret_cast<const uint8_t *>(p.data()),
			static_cast<uint32_t>(p.size()),
			reinterpret_cast<const uint8_t *>(h.data()),
			static_cast<uint32_t>(h.size()), o_.port, 1);
		if (r == 0)
			r = zintaro_runtime_primary_register(handle_, first + 1,
							     1);
		if (r == 0)
			r = zintaro_runtime_start(handle_, first + 2,
						  generation_);
		return r;
	}

	// A core that lost its registration stops with its account cleared:
	// the account is set again and the core started, a moment later, and
	// once more on a refusal, a few times.
	void restart()
	{
		if (restarts_left_ == 0)
			return;
		--restarts_left_;
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		const uint64_t first = next_request_;
		next_request_ += 3;
		restart_request_ = first + 2;
		const sip_core_result_t r = configure_and_start(first);
		if (r != 0) {
			std::printf("{\"event\":\"restart\",\"result\":%d}\n",
				    r);
			std::fflush(stdout);
			restart_request_ = 0;
		}
	}

	// Follows the call's frames until it ends or the deadline passes;
	// `on_frame` may act on each call frame and returns false to stop
	// waiting early.
	template <typename F>
	bool follow(CallRecord &r, Clock::time_point deadline, F &&on_frame)
	{
		while (auto f = frames_.next(deadline)) {
			note_frame(*f);
			if (!f->is_call()) {
				if (!on_frame(*f))
					return false;
				continue;
			}
			// Late frames of a call already over (the response to
			// its hang-up follows its end event) are not this
			// call's.
			if (f->call_id() != 0 && f->call_id() <= last_ended_)
				continue;
			const uint32_t s = f->call_state();
			if (s == SIP_CORE_CALL_STATE_RINGING &&
			    r.ringing == Clock::time_point{})
				r.ringing = f->at;
			if (s == SIP_CORE_CALL_STATE_ACTIVE &&
			    r.active == Clock::time_point{})
				r.active = f->at;
			if (s == SIP_CORE_CALL_STATE_ENDED ||
			    s == SIP_CORE_CALL_STATE_FAILED) {
				r.ended = f->at;
				r.end_reason = f->end_reason();
				last_ended_ =
					std::max(last_ended_, f->call_id());
				return true;
			}
			if (!on_frame(*f))
				return false;
		}
		return false;
	}

	Clock::time_point in_ms(uint32_t ms) const
	{
		return Clock::now() + std::chrono::milliseconds(ms);
	}

	void hang_up(CallRecord &r)
	{
		r.command_result = zintaro_runtime_call_hangup(
			handle_, next_request_++, generation_, call_id_);
	}

	// Waits out the end of a call this side gave up on.
	void finish(CallRecord &r, const char *outcome)
	{
		r.outcome = outcome;
		if (call_id_ != 0)
			hang_up(r);
		(void)follow(r, in_ms(o_.wait_ms),
			     [](const Frame &) { return true; });
	}

	void place(CallRecord &r)
	{
		std::this_thread::sleep_for(
			std::chrono::milliseconds(o_.gap_ms));
		call_id_ = 0;
		r.start = Clock::now();
		r.wall_ms = wall_ms_now();
		const uint64_t request = next_request_++;
		r.command_result = zintaro_runtime_call_dial(
			handle_, request, generation_,
			reinterpret_cast<const uint8_t *>(o_.peer.data()),
			static_cast<uint32_t>(o_.peer.size()),
			SIP_CORE_DIAL_POLICY_REQUIRED);
		if (r.command_result != 0) {
			r.outcome = "dial refused";
			return;
		}
		// The dial's response names the new call.
		const bool ended =
			follow(r, in_ms(o_.wait_ms), [&](const Frame &f) {
				if (call_id_ == 0 && f.is_call() &&
				    f.call_id() != 0)
					call_id_ = f.call_id();
				if (f.request_id() == request &&
				    f.kind() == ZINTARO_FRAME_KIND_RESPONSE &&
				    f.result() != 0) {
					r.command_result = f.result();
					return false;
				}
				if (r.kind == Kind::cancel &&
				    r.ringing != Clock::time_point{})
					return false;
				return !f.is_call() ||
				       f.call_state() !=
					       SIP_CORE_CALL_STATE_ACTIVE;
			});
		if (ended)
			return;
		if (r.command_result != 0) {
			finish(r, "dial failed");
			return;
		}
		if (r.kind == Kind::cancel) {
			if (r.ringing == Clock::time_point{}) {
				finish(r, "never rang");
				return;
			}
			std::this_thread::sleep_for(
				std::chrono::milliseconds(o_.ring_ms));
		}
		else if (r.active == Clock::time_point{}) {
			finish(r, "not answered in time");
			return;
		}
		else {
			// Talk; the call may end early from the far side.
			if (follow(r, in_ms(o_.talk_ms),
				   [](const Frame &) { return true; })) {
				r.outcome = "ended early";
				return;
			}
		}
		hang_up(r);
		if (!follow(r, in_ms(o_.wait_ms),
			    [](const Frame &) { return true; }))
			r.outcome = "no end after hang-up";
	}

	void take(CallRecord &r)
	{
		call_id_ = 0;
		// The caller waits its gap first, then rings; a long wait
		// covers a caller still finishing the previous call.
		const bool ended = follow(
			r, in_ms(o_.wait_ms + o_.talk_ms), [&](const Frame &f) {
				if (r.start == Clock::time_point{} &&
				    f.is_call() &&
				    f.call_state() ==
					    SIP_CORE_CALL_STATE_INCOMING) {
					r.start = f.at;
					r.wall_ms = wall_ms_now();
					call_id_ = f.call_id();
					return false;
				}
				return true;
			});
		if (ended) {
			r.outcome = "ended before it was seen";
			return;
		}
		if (call_id_ == 0) {
			r.outcome = "no incoming call";
			return;
		}
		const uint64_t request = next_request_++;
		if (r.kind == Kind::reject)
			r.command_result = zintaro_runtime_call_reject(
				handle_, request, generation_, call_id_);
		else if (r.kind == Kind::talk)
			r.command_result = zintaro_runtime_call_accept(
				handle_, request, generation_, call_id_);
		if (r.command_result != 0) {
			finish(r, "accept or reject refused");
			return;
		}
		// The caller hangs up after its talk time or cancels.
		if (!follow(r, in_ms(o_.wait_ms + o_.talk_ms + o_.ring_ms),
			    [](const Frame &) { return true; }))
			finish(r, "no end in time");
	}

	void report(const CallRecord &r, const Usage &before,
		    uint64_t frozen_before)
	{
		// The statistics are frozen when the measured call closes,
		// on the worker, which a loaded machine may run a good while
		// after the end frame reached this thread: the first frozen
		// set seen since the call began is the call's. Without one
		// the figures are all 0 and rtp_final says so.
		FrozenStats::Values st{};
		for (int tries = 0; tries < 500; ++tries) {
			frames_.stats.look();
			if (auto frozen = frames_.stats.take(frozen_before)) {
				st = *frozen;
				break;
			}
			std::this_thread::sleep_for(
				std::chrono::milliseconds(10));
		}
		// The call's sockets are closed by now: their last counters.
		const SocketDrops::Reading rx = drops_ ? drops_->end()
						       : SocketDrops::Reading{};
		std::string sockets;
		for (const SocketDrops::Socket &s : rx.sockets)
			sockets += (sockets.empty() ? "" : " ") +
				   std::to_string(s.port) + ":" +
				   std::to_string(s.drops) + ":" +
				   std::to_string(s.peak_queued);
		const Usage after = usage_now();
		const double media_s = static_cast<double>(st[7]) / 1000.0;
		auto pps = [&](uint64_t n) {
			return media_s > 0 ? static_cast<double>(n) / media_s
					   : 0.0;
		};
		auto since = [&](Clock::time_point t) {
			return t == Clock::time_point{} ||
					       r.start == Clock::time_point{}
				       ? -1.0
				       : ms_between(r.start, t);
		};
		std::printf(
			"{\"call\":%u,\"login\":\"%s\",\"role\":\"%s\","
			"\"kind\":\"%s\",\"outcome\":\"%s\","
			"\"command_result\":%d,\"end_reason\":%u,"
			"\"expected_end_reason\":%u,\"ringing_ms\":%.3f,"
			"\"active_ms\":%.3f,\"ended_ms\":%.3f,"
			"\"cpu_s\":%.4f,\"cpu_user_s\":%.4f,"
			"\"cpu_system_s\":%.4f,\"peak_rss_kb\":%ld,"
			"\"rss_kb\":%ld,\"rss_anon_kb\":%ld,\"fds\":%ld,"
			"\"threads\":%ld,\"media_ms\":%llu,\"rtp_tx\":%llu,\"rtp_rx\":%llu,"
			"\"rtp_tx_pps\":%.2f,\"rtp_rx_pps\":%.2f,"
			"\"rtp_tx_err\":%llu,\"rtp_rx_err\":%llu,"
			"\"socket_tx\":%llu,\"socket_rx\":%llu,"
			"\"send_failed\":%llu,\"tx_port\":%llu,"
			"\"rx_port\":%llu,\"dropped_events\":%llu,"
			"\"wall_ms\":%lld,\"rtp_final\":%llu,"
			"\"call_sockets\":\"%s\",\"sockets_read_wall_ms\":%lld,"
			"\"rcvbuf_errors\":%lld,\"tx_underrun\":%llu,"
			"\"tx_overrun\":%llu,\"tx_dropped\":%llu,"
			"\"tx_frames\":%llu,\"rx_underrun\":%llu,"
			"\"rx_overrun\":%llu,\"rx_dropped\":%llu}\n",
			r.index, o_.login.c_str(),
			r.caller ? "caller" : "callee", kind_name(r.kind),
			r.outcome.c_str(), r.command_result, r.end_reason,
			expected_end(r.kind, r.caller), since(r.ringing),
			since(r.active), since(r.ended),
			(after.user_s - before.user_s) +
				(after.system_s - before.system_s),
			after.user_s - before.user_s,
			after.system_s - before.system_s, after.peak_rss_kb,
			rss_kb(), rss_anon_kb(), open_fds(), thread_count(),
			static_cast<unsigned long long>(st[7]),
			static_cast<unsigned long long>(st[8]),
			static_cast<unsigned long long>(st[10]), pps(st[8]),
			pps(st[10]), static_cast<unsigned long long>(st[12]),
			static_cast<unsigned long long>(st[13]),
			static_cast<unsigned long long>(st[1]),
			static_cast<unsigned long long>(st[3]),
			static_cast<unsigned long long>(st[14]),
			static_cast<unsigned long long>(st[16]),
			static_cast<unsigned long long>(st[18]),
			static_cast<unsigned long long>(dropped_events_),
			r.wall_ms, static_cast<unsigned long long>(st[0]),
			sockets.c_str(), rx.last_wall_ms, rx.rcvbuf_errors,
			static_cast<unsigned long long>(st[kRtpStatsCount]),
			static_cast<unsigned long long>(st[kRtpStatsCount + 1]),
			static_cast<unsigned long long>(st[kRtpStatsCount + 2]),
			static_cast<unsigned long long>(st[kRtpStatsCount + 3]),
			static_cast<unsigned long long>(st[kRtpStatsCount + 4]),
			static_cast<unsigned long long>(st[kRtpStatsCount + 5]),
			static_cast<unsigned long long>(
				st[kRtpStatsCount + 6]));
		std::fflush(stdout);
	}

	const Options &o_;
	std::unique_ptr<SocketDrops> drops_;
	FrameQueue frames_;
	uint64_t handle_ = 0;
	uint64_t generation_ = 0;
	uint64_t next_request_ = 100;
	uint64_t call_id_ = 0;
	uint64_t last_ended_ = 0;
	uint64_t dropped_events_ = 0;
	uint64_t restart_request_ = 0;
	unsigned restarts_left_ = 0;
	const Clock::time_point born_ = Clock::now();
	long baseline_fds_ = -1;
	long baseline_threads_ = -1;
};

// Writes SECONDS of a 400 Hz tone as 8 kHz mono 16-bit WAV for the file
// audio's microphone; the file source stops at the end of its file, so it
// must outlast the call.
int write_tone(const char *path, const char *seconds_text)
{
	const uint32_t seconds =
		parse_u32(seconds_text, "--write-tone seconds");
	const uint32_t samples = seconds * 8000u;
	const uint32_t data = samples * 2u;
	FILE *f = std::fopen(path, "wbx");
	if (f == nullptr) {
		std::perror(path);
		return 1;
	}
	auto put = [&](uint32_t v, int bytes) {
		for (int i = 0; i < bytes; ++i)
			std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
	};
	std::fputs("RIFF", f);
	put(36 + data, 4);
	std::fputs("WAVEfmt ", f);
	put(16, 4);
	put(1, 2);
	put(1, 2);
	put(8000, 4);
	put(16000, 4);
	put(2, 2);
	put(16, 2);
	std::fputs("data", f);
	put(data, 4);
	static const int16_t period[20] = {0,	   3090,  5878,	 8090,	9511,
					   10000,  9511,  8090,	 5878,	3090,
					   0,	   -3090, -5878, -8090, -9511,
					   -10000, -9511, -8090, -5878, -3090};
	for (uint32_t i = 0; i < samples; ++i)
		put(static_cast<uint16_t>(period[i % 20]), 2);
	return std::fclose(f) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 4 && std::string_view(argv[1]) == "--write-tone")
		return write_tone(argv[2], argv[3]);
	const Options o = parse_options(argc, argv);
	// The desktop audio reads these when the runtime configures itself.
	setenv("QUORVANEX_AUDIO", o.audio.c_str(), 1);
	setenv("QUORVANEX_AUDIO_INPUT", o.audio_in.c_str(), 1);
	setenv("QUORVANEX_AUDIO_OUTPUT", o.audio_out.c_str(), 1);

	Driver d(o);
	if (!d.start())
		return 1;
	const bool calls_ok = d.run();
	d.idle();
	const bool stopped = d.stop();
	return calls_ok && stopped ? 0 : 1;
}
