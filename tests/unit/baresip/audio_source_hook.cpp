// The product's audio-source hook, answered from the live ProductSourceHook.
#include "audio_source_hook.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "baresip.h"

namespace zt::audio_test {
namespace {

// Read by the audio threads as well as the test's.
std::atomic<const char *> g_module{nullptr};
std::atomic<const char *> g_device{nullptr};
std::atomic<bool> g_installed{false};

} // namespace

ProductSourceHook::ProductSourceHook()
{
	EXPECT_FALSE(g_installed.exchange(true))
		<< "one audio-source hook at a time";
	answer(nullptr, nullptr);
}

ProductSourceHook::~ProductSourceHook()
{
	answer(nullptr, nullptr);
	g_installed = false;
}

void ProductSourceHook::answer(const char *module, const char *device)
{
	g_device = device;
	g_module = module;
}

} // namespace zt::audio_test

extern "C" const char *sip_product_audio_source_v1(const struct audio *,
						   const char **devicep)
{
	const char *mod = zt::audio_test::g_module.load();
	if (devicep)
		*devicep = zt::audio_test::g_device.load();
	return mod;
}
