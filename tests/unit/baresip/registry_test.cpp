// Module registry with the linked modules, and the codec, source, player
// and filter registries.
#include <gtest/gtest.h>

#include <string>

#include "core.h"
#include "re_loop.hpp"

namespace {

// Checks the baresip registries on two levels. The ModuleTest cases work on process-wide state:
// configure() parses configuration text, baresip_init() takes the result from conf_config(), and
// conf_modules() loads the modules the text names, whose codecs and devices then show up in the
// global lists. Most Registry cases use lists and entries on the stack instead, with stub
// allocators in place of real devices. Whatever goes into a global list has to be taken out again,
// because later tests in the same process look at the same lists.
int configure(const std::string &text)
{
	return conf_configure_buf(
		reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

class ModuleTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
	}
	void TearDown() override
	{
		// The reverse of the set-up order: the core first, then the modules, then the
		// configuration. This also runs after LoadByNameAndUnload, which never configured or
		// initialised anything.
		baresip_close();
		mod_close();
		conf_close();
	}
	// As a member, the loop is built before SetUp and destroyed after TearDown, so it outlives the
	// three close calls.
	zt::test::ReLoop loop;
};

TEST_F(ModuleTest, ConfiguredModulesRegisterTheirCodecsAndDevices)
{
	ASSERT_EQ(configure("module g711.so\nmodule aufile.so\n"), 0);
	ASSERT_EQ(baresip_init(conf_config()), 0);
	ASSERT_NE(baresip_network(), nullptr);
	ASSERT_EQ(conf_modules(), 0);

	const aucodec *pcmu = aucodec_find(baresip_aucodecl(), "PCMU", 8000, 1);
	// Lower case on purpose: codec names match without regard to case.
	const aucodec *pcma = aucodec_find(baresip_aucodecl(), "pcma", 8000, 1);
	ASSERT_NE(pcmu, nullptr);
	ASSERT_NE(pcma, nullptr);
	// RTP's static payload types for PCMU and PCMA, kept as text, hence the string comparison.
	EXPECT_STREQ(pcmu->pt, "0");
	EXPECT_STREQ(pcma->pt, "8");
	// Rate and channel count must both match; a right name alone finds nothing.
	EXPECT_EQ(aucodec_find(baresip_aucodecl(), "PCMU", 16000, 1), nullptr);
	EXPECT_EQ(aucodec_find(baresip_aucodecl(), "PCMU", 8000, 2), nullptr);
	EXPECT_NE(ausrc_find(baresip_ausrcl(), "aufile"), nullptr);
	EXPECT_NE(auplay_find(baresip_auplayl(), "aufile"), nullptr);

	// loading again is harmless
	EXPECT_EQ(conf_modules(), 0);
	// Still just PCMU and PCMA; a second registration would make it 4.
	EXPECT_EQ(list_count(baresip_aucodecl()), 2u);

	// unloading takes the registrations away again
	mod_close();
	// TearDown calls mod_close() once more after this, so closing with nothing loaded must work
	// too.
	EXPECT_EQ(aucodec_find(baresip_aucodecl(), "PCMU", 8000, 1), nullptr);
	EXPECT_EQ(ausrc_find(baresip_ausrcl(), "aufile"), nullptr);
}

TEST_F(ModuleTest, ModuleNotInThisBuildFailsTheLoad)
{
	ASSERT_EQ(configure("module g711.so\nmodule natpmp.so\n"), 0);
	ASSERT_EQ(baresip_init(conf_config()), 0);
	// One unavailable module makes the whole call fail, even though g711.so before it can be
	// loaded.
	EXPECT_EQ(conf_modules(), ENOENT);
}

TEST_F(ModuleTest, LoadByNameAndUnload)
{
	EXPECT_EQ(module_load(nullptr, "g711"), 0);
	// Loaded as "g711" but found as "g711.so": the suffix is optional when loading.
	EXPECT_NE(mod_find("g711.so"), nullptr);
	EXPECT_EQ(module_load("/usr/lib/baresip/modules", "g711.so"), 0);
	// Two loads have succeeded by now, yet one unload removes the module, so loads are not
	// counted.
	module_unload("g711.so");
	EXPECT_EQ(mod_find("g711.so"), nullptr);
	EXPECT_EQ(module_load(nullptr, "nosuchmodule"), ENOENT);
	EXPECT_EQ(module_load(nullptr, ""), EINVAL);
}

TEST_F(ModuleTest, SecondInitIsRefused)
{
	ASSERT_EQ(configure("net_af ipv4\n"), 0);
	ASSERT_EQ(baresip_init(conf_config()), 0);
	EXPECT_EQ(baresip_init(conf_config()), EALREADY);
	baresip_close();
	EXPECT_EQ(baresip_network(), nullptr);
	// The parsed configuration survives baresip_close(), so the core can start again without
	// another configure().
	EXPECT_EQ(baresip_init(conf_config()), 0);
	// The core is running here, where a valid configuration would give EALREADY; the null check
	// comes first.
	EXPECT_EQ(baresip_init(nullptr), EINVAL);
}

// A small source and player to exercise the lookups.
int src_alloc(ausrc_st **stp, const ausrc *, ausrc_prm *prm, const char *dev,
	      ausrc_read_h *, ausrc_error_h *, void *)
{
	*stp = nullptr;
	// Written into the caller's parameters so that the test can see they reach the allocator by
	// pointer.
	prm->ptime = 42;
	// A null device is turned into an empty string first, since a std::string must not be built
	// from null.
	return std::string(dev ? dev : "") == "fail" ? ENODEV : 0;
}

int play_alloc(auplay_st **stp, const auplay *, auplay_prm *, const char *,
	       auplay_write_h *, void *)
{
	*stp = nullptr;
	return 0;
}

void read_h(auframe *, void *)
{}
void write_h(auframe *, void *)
{}

TEST(Registry, SourcesAndPlayersByName)
{
	list srcl{}, playl{};
	ausrc *a = nullptr, *b = nullptr, *dup = nullptr;
	auplay *p = nullptr;

	ASSERT_EQ(ausrc_register(&a, &srcl, "alpha", src_alloc), 0);
	ASSERT_EQ(ausrc_register(&b, &srcl, "beta", src_alloc), 0);
	// Differs from "alpha" only in case, which is enough to be a duplicate.
	EXPECT_EQ(ausrc_register(&dup, &srcl, "ALPHA", src_alloc), EALREADY);
	EXPECT_EQ(ausrc_register(&dup, &srcl, "", src_alloc), EINVAL);
	EXPECT_EQ(ausrc_register(&dup, &srcl, "gamma", nullptr), EINVAL);
	ASSERT_EQ(auplay_register(&p, &playl, "alpha", play_alloc), 0);

	EXPECT_EQ(ausrc_find(&srcl, "beta"), b);
	EXPECT_EQ(ausrc_find(&srcl, nullptr), a); // no name: the first one
	EXPECT_EQ(ausrc_find(&srcl, "delta"), nullptr);
	EXPECT_EQ(auplay_find(&playl, "Alpha"), p);

	ausrc_st *st = nullptr;
	ausrc_prm prm{8000, 1, 20, AUFMT_S16LE, 0};
	EXPECT_EQ(ausrc_alloc(&st, &srcl, "beta", &prm, "dev", read_h, nullptr,
			      nullptr),
		  0);
	// The caller passed 20; 42 shows that src_alloc ran and changed this very struct.
	EXPECT_EQ(prm.ptime, 42u);
	EXPECT_EQ(ausrc_alloc(&st, &srcl, "beta", &prm, "fail", read_h, nullptr,
			      nullptr),
		  ENODEV);
	EXPECT_EQ(ausrc_alloc(&st, &srcl, "delta", &prm, "dev", read_h, nullptr,
			      nullptr),
		  ENOENT);
	// The read handler is mandatory, while the null error handler was accepted in the calls above.
	EXPECT_EQ(ausrc_alloc(&st, &srcl, "beta", &prm, "dev", nullptr, nullptr,
			      nullptr),
		  EINVAL);

	auplay_st *pst = nullptr;
	auplay_prm pprm{8000, 1, 20, AUFMT_S16LE};
	EXPECT_EQ(auplay_alloc(&pst, &playl, "alpha", &pprm, "", write_h,
			       nullptr),
		  0);
	EXPECT_EQ(auplay_alloc(&pst, &playl, "beta", &pprm, "", write_h,
			       nullptr),
		  ENOENT);

	// Releasing the object is what unregisters it, so all three must go before the lists leave
	// scope.
	mem_deref(a);
	EXPECT_EQ(ausrc_find(&srcl, "alpha"), nullptr);
	EXPECT_EQ(list_count(&srcl), 1u);
	mem_deref(b);
	mem_deref(p);
	EXPECT_TRUE(list_isempty(&playl));
}

TEST(Registry, FiltersRegisterEnabledAndCanBeSwitched)
{
	list filtl{};
	aufilt f1{}, f2{};
	f1.name = "rec";
	f2.name = "vumeter";

	aufilt_register(&filtl, &f1);
	aufilt_register(&filtl, &f2);
	// The structs were zeroed, so it is the registration that switched them on.
	EXPECT_TRUE(f1.enabled);
	EXPECT_TRUE(f2.enabled);

	aufilt_enable(&filtl, "REC", false);
	EXPECT_FALSE(f1.enabled);
	EXPECT_TRUE(f2.enabled);
	aufilt_enable(&filtl, "rec", true);
	EXPECT_TRUE(f1.enabled);

	// The list refers to the caller's own structs, which must be unlinked before they leave scope.
	aufilt_unregister(&f1);
	EXPECT_EQ(list_count(&filtl), 1u);
	aufilt_unregister(&f2);
	EXPECT_TRUE(list_isempty(&filtl));
}

TEST(Registry, CodecLookupByNameRateAndChannels)
{
	list codecs{};
	aucodec opus{}, pcmu{}, l16{};
	opus.name = "opus";
	opus.srate = 48000;
	opus.ch = 2;
	pcmu.name = "PCMU";
	pcmu.srate = 8000;
	pcmu.ch = 1;
	l16.name = "L16";
	l16.srate = 16000;
	l16.ch = 1;
	aucodec_register(&codecs, &opus);
	aucodec_register(&codecs, &pcmu);
	aucodec_register(&codecs, &l16);

	// A rate or channel count of 0 matches any value.
	EXPECT_EQ(aucodec_find(&codecs, "OPUS", 0, 0), &opus);
	EXPECT_EQ(aucodec_find(&codecs, "opus", 48000, 2), &opus);
	EXPECT_EQ(aucodec_find(&codecs, "opus", 48000, 1), nullptr);
	// Without a name the rate decides: opus has 48000 and PCMU 8000, so L16 is the one left.
	EXPECT_EQ(aucodec_find(&codecs, nullptr, 16000, 0), &l16);
	EXPECT_EQ(aucodec_find(&codecs, "G722", 0, 0), nullptr);
	EXPECT_EQ(aucodec_find(nullptr, "PCMU", 0, 0), nullptr);

	aucodec_unregister(&opus);
	EXPECT_EQ(aucodec_find(&codecs, "opus", 0, 0), nullptr);
	aucodec_unregister(&pcmu);
	aucodec_unregister(&l16);
}

TEST(Registry, MediaNatAndEncryptionAreEmptyUnlessRegistered)
{
	// These are the global lists, so this holds only if no earlier test left a registration
	// behind.
	EXPECT_EQ(mnat_find(baresip_mnatl(), "ice"), nullptr);
	EXPECT_EQ(menc_find(baresip_mencl(), "srtp"), nullptr);
	EXPECT_EQ(vidcodec_find(baresip_vidcodecl(), "H264", nullptr), nullptr);

	mnat stun{};
	stun.id = "stun";
	mnat_register(baresip_mnatl(), &stun);
	EXPECT_EQ(mnat_find(baresip_mnatl(), "STUN"), &stun);
	// The entry lives on this stack frame; left in the global list it would dangle after the test.
	mnat_unregister(&stun);
	EXPECT_EQ(mnat_find(baresip_mnatl(), "stun"), nullptr);
}

} // namespace
