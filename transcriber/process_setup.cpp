#include "process_setup.h"

#include <cerrno>
#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__clang__)
#include <cpuid.h>
#endif

#include <whisper.h>

#include "failure.h"

namespace qw {
namespace {

// From the kernel's ioprio interface (not exported by glibc).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
constexpr int kIdleNice = 10;

void quiet_log(wsp_ggml_log_level, const char *, void *)
{}

} // namespace

void establish_process_conditions()
{
	if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0)
		throw Failure{"dump_protection_failed"};

	// Remember the parent first: if it dies between here and the prctl, the
	// comparison below catches the change that the death signal missed.
	const pid_t parent = getppid();
	if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) < 0)
		throw Failure{"parent_monitor_failed"};
	if (parent == 1 || getppid() != parent)
		throw Failure{"parent_gone"};
}

namespace {

bool cpu_has_f16c()
{
#if defined(__clang__)
	// clang 14's builtin does not know "f16c"; the CPUID bit it would read
	unsigned a = 0, b = 0, c = 0, d = 0;
	return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
#else
	return __builtin_cpu_supports("f16c");
#endif
}

} // namespace

void require_cpu_features()
{
	__builtin_cpu_init();
	if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") ||
	    !cpu_has_f16c()) {
		throw Failure{"unsupported_cpu"};
	}
}

void lower_priorities()
{
	// getpriority may legitimately return -1, so errors show only in errno.
	errno = 0;
	const int current = getpriority(PRIO_PROCESS, 0);
	if (current == -1 && errno != 0)
		throw Failure{"priority_failed"};
	const int wanted = current > kIdleNice ? current : kIdleNice;
	if (setpriority(PRIO_PROCESS, 0, wanted) != 0)
		throw Failure{"priority_failed"};

	const int idle = (kIoprioClassIdle << kIoprioClassShift) | 0; // 0x6000
	if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, idle) != 0)
		throw Failure{"priority_failed"};
}

void silence_library_logs()
{
	whisper_log_set(quiet_log, nullptr);
	wsp_ggml_log_set(quiet_log, nullptr);
}

} // namespace qw
