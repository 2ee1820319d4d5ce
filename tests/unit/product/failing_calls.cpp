// Link-time wrappers of mmap, mem_zalloc and ua_add_custom_hdr (--wrap)
// that fail once when a test arms them, and report where a mapping went;
// see failing_calls.hpp.
#include "failing_calls.hpp"

#include <sys/mman.h>

#include <cerrno>

#include <re.h>
#include <baresip.h>

namespace {

thread_local bool mapping_fails = false;
thread_local zt::test::Mapping *mapping_watch = nullptr;
thread_local int custom_header_error = 0;
thread_local bool allocation_fails = false;

} // namespace

namespace zt::test {

void fail_next_mapping()
{
	mapping_fails = true;
}

void watch_next_mapping(Mapping *where)
{
	mapping_watch = where;
}

void fail_next_allocation()
{
	allocation_fails = true;
}

void fail_next_custom_header(int err)
{
	custom_header_error = err;
}

} // namespace zt::test

extern "C" {
void *__real_mmap(void *addr, size_t length, int prot, int flags, int fd,
		  off_t offset);
int __real_ua_add_custom_hdr(struct ua *ua, const struct pl *name,
			     const struct pl *value);
void *__real_mem_zalloc(size_t size, mem_destroy_h *dh);

void *__wrap_mem_zalloc(size_t size, mem_destroy_h *dh)
{
	if (allocation_fails) {
		allocation_fails = false;
		return nullptr;
	}
	return __real_mem_zalloc(size, dh);
}

void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd,
		  off_t offset)
{
	if (mapping_fails && (flags & MAP_ANONYMOUS) != 0) {
		mapping_fails = false;
		errno = ENOMEM;
		return MAP_FAILED;
	}
	void *p = __real_mmap(addr, length, prot, flags, fd, offset);
	if (mapping_watch != nullptr && (flags & MAP_ANONYMOUS) != 0) {
		if (p != MAP_FAILED)
			*mapping_watch = zt::test::Mapping{p, length};
		mapping_watch = nullptr;
	}
	return p;
}

int __wrap_ua_add_custom_hdr(struct ua *ua, const struct pl *name,
			     const struct pl *value)
{
	if (custom_header_error != 0) {
		const int err = custom_header_error;
		custom_header_error = 0;
		return err;
	}
	return __real_ua_add_custom_hdr(ua, name, value);
}
}
