/*
 * zt_peer_guard: runs one peer program (kamailio, sipp, PulseAudio, a
 * library process, a JVM) for a test so that the peer can never outlive
 * the test that started it.
 *
 *   zt_peer_guard [--watch PID] [--] PROGRAM [ARGS...]
 *
 * The guard leads a process group of its own and runs PROGRAM as its child
 * in that group; whatever PROGRAM starts (kamailio's workers, a JVM's own
 * children) is in the group too.  The guard watches the test process (PID,
 * or the guard's parent) through a process descriptor, which reports the
 * death of the whole process however it died, SIGKILL included, and
 * whichever of its threads started the guard.  When the test process is
 * gone, the guard kills the whole group, itself with it.
 *
 * Towards the test the guard stands in for the peer: SIGTERM, SIGINT,
 * SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 sent to the guard are passed on to
 * the peer, and when the peer ends the guard ends the same way (the same
 * exit status, or the same signal), after killing whatever the peer left
 * running in the group.  The peer is killed when the guard dies, even by
 * SIGKILL.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* Exit status when the peer could not be started at all. */
enum {
	GUARD_FAILED = 125,
	EXEC_FAILED = 127
};

static const int forwarded[] = {SIGTERM, SIGINT,  SIGHUP,
				SIGQUIT, SIGUSR1, SIGUSR2};

static int open_process_fd(pid_t pid)
{
	return (int)syscall(SYS_pidfd_open, pid, 0);
}

static void usage(void)
{
	fprintf(stderr,
		"usage: zt_peer_guard [--watch PID] [--] PROGRAM [ARGS...]\n");
	exit(GUARD_FAILED);
}

/* Kills what the peer left in the group, then leaves with the peer's
 * status.  The guard first moves back to the group it came from so that
 * the kill does not take the guard before it can report the status; the
 * guard's own process id keeps the group's number from being reused. */
static void finish(int status, pid_t home_group)
{
	const pid_t group = getpid();

	if (home_group > 0 && home_group != group &&
	    setpgid(0, home_group) == 0)
		(void)kill(-group, SIGKILL);
	if (WIFEXITED(status))
		_exit(WEXITSTATUS(status));
	if (WIFSIGNALED(status)) {
		const int sig = WTERMSIG(status);
		sigset_t all;

		signal(sig, SIG_DFL);
		sigfillset(&all);
		sigprocmask(SIG_UNBLOCK, &all, NULL);
		raise(sig);
		_exit(128 + sig);
	}
	_exit(GUARD_FAILED);
}

int main(int argc, char **argv)
{
	pid_t watched = getppid();
	int arg = 1;

	while (arg < argc && argv[arg][0] == '-') {
		if (!strcmp(argv[arg], "--")) {
			++arg;
			break;
		}
		if (!strcmp(argv[arg], "--watch") && arg + 1 < argc) {
			char *end = NULL;
			const long v = strtol(argv[arg + 1], &end, 10);

			if (!end || *end || v <= 1)
				usage();
			watched = (pid_t)v;
			arg += 2;
			continue;
		}
		usage();
	}
	if (arg >= argc)
		usage();

	/* The watched process must still be there, or nobody would ever
	 * stop this peer. */
	const int watch_fd = open_process_fd(watched);
	if (watch_fd < 0 || watched <= 1) {
		fprintf(stderr, "zt_peer_guard: process %ld is gone\n",
			(long)watched);
		return GUARD_FAILED;
	}

	/* The group to return to when the peer has ended (see finish()). */
	const pid_t home_group = getpgrp() == getpid() ? getpgid(watched)
						       : getpgrp();
	if (getpgrp() != getpid() && setpgid(0, 0) != 0) {
		perror("zt_peer_guard: setpgid");
		return GUARD_FAILED;
	}

	sigset_t handled, previous;
	sigemptyset(&handled);
	for (size_t i = 0; i < sizeof(forwarded) / sizeof(forwarded[0]); ++i)
		sigaddset(&handled, forwarded[i]);
	sigaddset(&handled, SIGCHLD);
	if (sigprocmask(SIG_BLOCK, &handled, &previous) != 0)
		return GUARD_FAILED;
	const int sig_fd = signalfd(-1, &handled, SFD_CLOEXEC);
	if (sig_fd < 0) {
		perror("zt_peer_guard: signalfd");
		return GUARD_FAILED;
	}

	const pid_t guard = getpid();
	const pid_t peer = fork();
	if (peer < 0) {
		perror("zt_peer_guard: fork");
		return GUARD_FAILED;
	}
	if (peer == 0) {
		/* Ends with the guard however the guard ends (the guard has
		 * one thread, so its death is the process's). */
		if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != guard)
			_exit(EXEC_FAILED);
		sigprocmask(SIG_SETMASK, &previous, NULL);
		close(sig_fd);
		close(watch_fd);
		execvp(argv[arg], argv + arg);
		fprintf(stderr, "zt_peer_guard: %s: %s\n", argv[arg],
			strerror(errno));
		_exit(EXEC_FAILED);
	}

	for (;;) {
		struct pollfd fds[2] = {{.fd = watch_fd, .events = POLLIN},
					{.fd = sig_fd, .events = POLLIN}};

		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (fds[0].revents) {
			/* The test is gone: nothing in this group may stay. */
			(void)kill(-guard, SIGKILL);
			_exit(GUARD_FAILED);
		}
		if (!fds[1].revents)
			continue;

		struct signalfd_siginfo si;
		if (read(sig_fd, &si, sizeof(si)) != (ssize_t)sizeof(si))
			continue;
		if (si.ssi_signo != SIGCHLD) {
			(void)kill(peer, (int)si.ssi_signo);
			continue;
		}
		int status = 0;
		const pid_t r = waitpid(peer, &status, WNOHANG);
		if (r == peer)
			finish(status, home_group);
	}
	(void)kill(-guard, SIGKILL);
	return GUARD_FAILED;
}
