// The product's audio-source hook (sip_product_audio_source_v1), for the
// test binaries that choose it by linking audio_source_hook.cpp; no other
// test binary has the hook, so none runs with an override it did not ask
// for. While no ProductSourceHook is alive the hook answers "the configured
// source", as if it were absent.
#pragma once

namespace zt::audio_test {

// Installs the hook's answers for its lifetime (the configured source until
// answer() says otherwise); its destructor removes them, so that a test
// that stops early leaves no override behind for the next one.
class ProductSourceHook {
      public:
	ProductSourceHook();
	~ProductSourceHook();
	ProductSourceHook(const ProductSourceHook &) = delete;
	ProductSourceHook &operator=(const ProductSourceHook &) = delete;

	// The source module (and its device) the hook names from now on;
	// nullptr for the configured source.
	void answer(const char *module, const char *device);
};

} // namespace zt::audio_test
