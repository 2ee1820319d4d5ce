// Accounts: the address text the backend builds, every parameter this
// layer reads, malformed addresses, setters and password handling.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core.h"

// The codec module's export table, declared so that the fixture can call init and close itself
// instead of loading the module through a configuration. C linkage makes the name match the symbol
// the module defines.
extern "C" const struct mod_export exports_g711;

namespace {

// Registers the G.711 codecs around each test, because the codec lists checked below hold pointers
// to registered codecs. A test that fills acc leaves its release to TearDown.
class AccountTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(exports_g711.init(), 0);
	}
	void TearDown() override
	{
		// The account goes before the module closes, since its codec list can still point at the
		// module's codecs. A test that never allocated one leaves acc null, which mem_deref
		// ignores.
		mem_deref(acc);
		exports_g711.close();
	}
	account *acc = nullptr;
};

TEST_F(AccountTest, BackendAddressWithDefaults)
{
	ASSERT_EQ(
		account_alloc(
			&acc,
			"sip:1001@pbx.example.net:5060;transport=udp;regint=0"),
		0);
	// Without angle brackets the parameters belong to the account and not to the URI. The address
	// of record therefore ends after the port, and the parameter text starts at the first
	// semicolon.
	EXPECT_STREQ(account_aor(acc), "sip:1001@pbx.example.net:5060");
	EXPECT_STREQ(account_params(acc), ";transport=udp;regint=0");
	EXPECT_EQ(account_regint(acc), 0u);
	const uri *u = account_luri(acc);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(pl_strcmp(&u->user, "1001"), 0);
	EXPECT_EQ(pl_strcmp(&u->host, "pbx.example.net"), 0);
	EXPECT_EQ(u->port, 5060);

	// The address sets none of the values from here on, so these are the defaults a plain backend
	// address gets.
	EXPECT_EQ(account_answermode(acc), ANSWERMODE_MANUAL);
	EXPECT_EQ(account_dtmfmode(acc), DTMFMODE_RTP_EVENT);
	EXPECT_EQ(account_rel100_mode(acc), ACCOUNT_REL100_ENABLED);
	EXPECT_EQ(account_ptime(acc), 20u);
	EXPECT_TRUE(account_call_transfer(acc));
	EXPECT_FALSE(account_mwi(acc));
	EXPECT_FALSE(account_natpinhole(acc));
	EXPECT_EQ(account_medianat(acc), nullptr);
	EXPECT_EQ(account_auth_pass(acc), nullptr);
	EXPECT_EQ(account_display_name(acc), nullptr);
	// no own list: the account offers every registered codec
	EXPECT_EQ(account_aucodecl(acc), baresip_aucodecl());
}

// The name is quoted and separated from the bracket by a tab, so this covers unquoting as well as
// white space other than a blank.
TEST_F(AccountTest, NameAddressWithDisplayName)
{
	ASSERT_EQ(
		account_alloc(
			&acc,
			"\"Front Desk\"\t<sip:200@10.0.0.1>;regint=600;ptime=30"),
		0);
	EXPECT_STREQ(account_display_name(acc), "Front Desk");
	EXPECT_STREQ(account_aor(acc), "sip:200@10.0.0.1");
	const sip_addr *la = account_laddr(acc);
	ASSERT_NE(la, nullptr);
	// The parsed address keeps the two parts separate: auri is the text between the brackets, and
	// params starts with the semicolon right after the closing one.
	EXPECT_EQ(pl_strcmp(&la->auri, "sip:200@10.0.0.1"), 0);
	EXPECT_EQ(pl_strcmp(&la->params, ";regint=600;ptime=30"), 0);
	EXPECT_EQ(account_regint(acc), 600u);
	EXPECT_EQ(account_ptime(acc), 30u);
}

// Covers a name without quotes, a quoted one and none at all. In the quoted case the escaped
// quotes lose their backslashes, and the <x> inside the quotes must not be taken for the start of
// the address.
TEST_F(AccountTest, DisplayNameForms)
{
	const struct {
		const char *text;
		const char *name;
	} cases[] = {
		{"Plain Name <sip:1@h>", "Plain Name"},
		{"\"Quoted \\\"Nick\\\" <x>\" <sip:1@h>",
		 "Quoted \"Nick\" <x>"},
		{"<sip:1@h>", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// A local account per case, released at the end of the loop body. Reusing acc would lose
		// the previous account on each pass.
		account *a = nullptr;
		ASSERT_EQ(account_alloc(&a, c.text), 0);
		if (c.name)
			EXPECT_STREQ(account_display_name(a), c.name);
		else
			EXPECT_EQ(account_display_name(a), nullptr);
		EXPECT_STREQ(account_aor(a), "sip:1@h");
		mem_deref(a);
	}
}

// Sets each parameter to something other than its default where the defaults test pins one, so a
// parameter that is parsed but not stored shows up as a failure.
TEST_F(AccountTest, EveryParameter)
{
	// The transport inside the brackets belongs to the URI, while everything after the closing
	// bracket belongs to the account. The outbound value is quoted because it contains a semicolon
	// that would otherwise end it. The last parameter is unknown to this layer and must not make
	// the allocation fail.
	const std::string addr =
		"<sip:alice@example.com;transport=udp>"
		";100rel=required;answerdelay=1500;answermode=early-audio"
		";audio_codecs=PCMA/8000/1,PCMU;audio_source=aufile,in.wav;audio_player=aufile,out.wav"
		";auth_user=alice-auth;auth_pass=s3cret;call_transfer=no;dtmfmode=info"
		";fbregint=120;mwi=yes;natpinhole=yes;outbound=\"sip:proxy.example.com;lr\""
		";prio=2;pubint=300;regint=1800;regq=0.5;rtcp_mux=yes;rwait=80"
		";sip_autoanswer=yes;stunserver=stun:stun.example.com:3479;stunuser=su;stunpass=sp"
		";extra=foo;x-module-param=ignored";
	ASSERT_EQ(account_alloc(&acc, addr.c_str()), 0);

	EXPECT_EQ(account_rel100_mode(acc), ACCOUNT_REL100_REQUIRED);
	EXPECT_EQ(account_answerdelay(acc), 1500);
	EXPECT_EQ(account_answermode(acc), ANSWERMODE_EARLY_AUDIO);
	// Source and player values split at the comma into module and device, so "aufile,in.wav" gives
	// "aufile" and "in.wav".
	EXPECT_STREQ(account_ausrc_mod(acc), "aufile");
	EXPECT_STREQ(account_ausrc_dev(acc), "in.wav");
	EXPECT_STREQ(account_auplay_dev(acc), "out.wav");
	EXPECT_STREQ(account_auth_user(acc), "alice-auth");
	EXPECT_STREQ(account_auth_pass(acc), "s3cret");
	EXPECT_FALSE(account_call_transfer(acc));
	EXPECT_EQ(account_dtmfmode(acc), DTMFMODE_SIP_INFO);
	EXPECT_EQ(account_fbregint(acc), 120u);
	EXPECT_TRUE(account_mwi(acc));
	EXPECT_TRUE(account_natpinhole(acc));
	// The quotes are gone but the proxy's own ";lr" is kept. With one proxy given, the second slot
	// stays null.
	EXPECT_STREQ(account_outbound(acc, 0), "sip:proxy.example.com;lr");
	EXPECT_EQ(account_outbound(acc, 1), nullptr);
	EXPECT_EQ(account_prio(acc), 2u);
	EXPECT_EQ(account_pubint(acc), 300u);
	EXPECT_EQ(account_regint(acc), 1800u);
	EXPECT_STREQ(account_regq(acc), "0.5");
	EXPECT_TRUE(account_rtcp_mux(acc));
	EXPECT_EQ(account_rwait(acc), 80u);
	EXPECT_TRUE(account_sip_autoanswer(acc));
	// The STUN URI is split into host and port, and its scheme is dropped.
	EXPECT_STREQ(account_stun_host(acc), "stun.example.com");
	EXPECT_EQ(account_stun_port(acc), 3479);
	EXPECT_STREQ(account_stun_user(acc), "su");
	EXPECT_STREQ(account_stun_pass(acc), "sp");
	EXPECT_STREQ(account_extra(acc), "foo");

	// codec order as given
	list *l = account_aucodecl(acc);
	// PCMA is given with rate and channels and PCMU by name alone; both forms must find their
	// codec.
	ASSERT_EQ(list_count(l), 2u);
	EXPECT_STREQ(static_cast<aucodec *>(l->head->data)->name, "PCMA");
	EXPECT_STREQ(static_cast<aucodec *>(l->tail->data)->name, "PCMU");

	// The user name and password come back as references the caller has to release.
	char *user = nullptr, *pass = nullptr;
	ASSERT_EQ(account_auth(acc, &user, &pass, "realm"), 0);
	EXPECT_STREQ(user, "alice-auth");
	EXPECT_STREQ(pass, "s3cret");
	mem_deref(user);
	mem_deref(pass);
}

// A refused address must return an error and also leave the out pointer null, so that a caller
// can't pick up a half-built account. The loop accepts any non-zero code; just the null arguments
// below are pinned to EINVAL.
TEST_F(AccountTest, MalformedAddressesAreRefused)
{
	// Several entries sit right at a limit: ptime 0 and 61 are refused while 30 is accepted above,
	// regq 1.5 exceeds 1, and port 99999 doesn't fit in 16 bits. A repeated parameter is refused
	// instead of letting the first or last one win.
	const char *bad[] = {
		"",
		"pbx.example.net",			// no scheme
		"http://example.com",			// not SIP
		"sip:",					// no host
		"<sip:1001@pbx.example.net",		// unclosed
		"\"Unclosed <sip:1@h>",			// unclosed quote
		"sip:1001@pbx\r\n.example.net",		// line break
		"sip:1001@pbx.example.net;regint=soon", // bad number
		"sip:1001@pbx.example.net;regint=",	// empty value
		"sip:1001@pbx.example.net;regint",	// no value
		"sip:1001@pbx.example.net;regint=60;regint=120", // twice
		"sip:1001@pbx.example.net;;regint=60", // empty parameter
		"sip:1001@pbx.example.net;answermode=sometimes",
		"sip:1001@pbx.example.net;dtmfmode=smoke",
		"sip:1001@pbx.example.net;100rel=perhaps",
		"sip:1001@pbx.example.net;mwi=1",
		"sip:1001@pbx.example.net;ptime=0",
		"sip:1001@pbx.example.net;ptime=61",
		"sip:1001@pbx.example.net;regq=1.5",
		"sip:1001@pbx.example.net;medianat=stun", // not in this build
		"sip:1001@pbx.example.net;mediaenc=srtp", // not in this build
		"sip:1001@pbx.example.net;stunserver=stun:",
		"sip:1001@pbx.example.net;stunserver=stun:h:99999",
		"sip:1001@pbx.example.net;stunserver=carrier:h",
		"sip:1001@pbx.example.net;sipnat=magic",
		"<sip:1001@pbx.example.net> trailing",
	};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		account *a = nullptr;
		EXPECT_NE(account_alloc(&a, text), 0);
		EXPECT_EQ(a, nullptr);
	}
	account *a = nullptr;
	// A missing text and a missing out pointer are both argument errors, even when the other
	// argument is valid.
	EXPECT_EQ(account_alloc(&a, nullptr), EINVAL);
	EXPECT_EQ(account_alloc(nullptr, "sip:a@b"), EINVAL);
}

// The same medianat=stun is refused in the malformed list above. What makes it valid here is the
// entry registered under that id before the account is parsed.
TEST_F(AccountTest, MediaNatWhenRegistered)
{
	mnat stun{};
	stun.id = "stun";
	mnat_register(baresip_mnatl(), &stun);
	EXPECT_EQ(
		account_alloc(
			&acc,
			"sip:1@h:5060;transport=udp;regint=0;medianat=stun;"
			"stunserver=stun:stun.example.org:3478;natpinhole=yes"),
		0);
	// The account refers to the registered entry itself, not to a copy of it.
	EXPECT_EQ(account_mnat(acc), &stun);
	EXPECT_STREQ(account_medianat(acc), "stun");
	EXPECT_STREQ(account_stun_host(acc), "stun.example.org");
	EXPECT_TRUE(account_natpinhole(acc));
	// The entry lives on this test's stack, so it has to leave the global list before the function
	// returns. Otherwise later lookups would walk into a dead object.
	mnat_unregister(&stun);
}

// The longest address the backend can build: 256-byte login, 253-byte
// server, STUN host of 253 bytes and the pinhole flag (848 bytes).
TEST_F(AccountTest, LongestBackendAddress)
{
	mnat stun{};
	stun.id = "stun";
	mnat_register(baresip_mnatl(), &stun);
	// Login at its full 256 bytes; the parser must not cut it or run it into the host.
	const std::string login(256, '7');
	std::string server, stunhost;
	// Four labels of 62 letters plus a dot make 4 * 63 = 252 bytes, and the line after the loop
	// adds 253 - 252 = 1 letter. Each label stays under the DNS limit of 63.
	for (int i = 0; i < 4; i++)
		server += std::string(62, static_cast<char>('a' + i)) + ".";
	server += std::string(253 - server.size(), 'z');
	stunhost = server;
	// One changed letter keeps the length but makes the two hosts differ, so mixing up the SIP and
	// STUN host would be noticed.
	stunhost[0] = 's';
	const std::string addr = "sip:" + login + "@" + server +
				 ":65535;transport=udp;regint=0" +
				 ";medianat=stun;stunserver=stun:" + stunhost +
				 ":65535;natpinhole=yes";
	// 4 for "sip:", 256 login, 1 for "@", 253 server, 29 up to regint=0, 31 up to "stun:", 253
	// STUN host and 21 for the rest add up to 848. The check guards the constructed text, so a
	// change to the pieces can't quietly shorten the case.
	ASSERT_EQ(addr.size(), 848u);
	ASSERT_EQ(account_alloc(&acc, addr.c_str()), 0);
	EXPECT_EQ(pl_strcmp(&account_luri(acc)->user, login.c_str()), 0);
	EXPECT_EQ(pl_strcmp(&account_luri(acc)->host, server.c_str()), 0);
	EXPECT_EQ(account_luri(acc)->port, 65535);
	EXPECT_STREQ(account_stun_host(acc), stunhost.c_str());
	EXPECT_EQ(account_stun_port(acc), 65535);
	EXPECT_TRUE(account_natpinhole(acc));
	mnat_unregister(&stun);
}

// The steps build on each other: the codec list and payload type left by one block are what the
// next block's refusals are compared with.
TEST_F(AccountTest, SettersTheBackendUses)
{
	ASSERT_EQ(
		account_alloc(
			&acc,
			"sip:1001@pbx.example.net:5060;transport=udp;regint=0"),
		0);

	EXPECT_EQ(account_set_auth_user(acc, "1001"), 0);
	EXPECT_EQ(account_set_auth_pass(acc, "first"), 0);
	EXPECT_EQ(account_set_regint(acc, 3600), 0);
	EXPECT_EQ(account_set_mwi(acc, false), 0);
	EXPECT_EQ(account_set_call_transfer(acc, true), 0);
	EXPECT_EQ(account_set_video_codecs(acc, ""), 0);
	EXPECT_EQ(account_set_audio_codecs(acc, "PCMA/8000/1,PCMU/8000/1"), 0);
	EXPECT_EQ(account_set_dtmfmode(acc, DTMFMODE_RTP_EVENT), 0);
	account_set_autelev_pt(acc, 101);

	EXPECT_STREQ(account_auth_user(acc), "1001");
	EXPECT_STREQ(account_auth_pass(acc), "first");
	EXPECT_EQ(account_regint(acc), 3600u);
	EXPECT_EQ(account_autelev_pt(acc), 101u);
	EXPECT_EQ(list_count(account_aucodecl(acc)), 2u);
	EXPECT_EQ(list_count(&acc->vidcodecl), 0u);

	// a codec this build lacks is left out, the others stay in order
	EXPECT_EQ(account_set_audio_codecs(acc, "opus/48000/2,PCMU/8000/1"), 0);
	// A codec that isn't registered is no error for the setter, which returned 0; the entry is
	// just missing from the list.
	ASSERT_EQ(list_count(account_aucodecl(acc)), 1u);
	EXPECT_STREQ(
		static_cast<aucodec *>(account_aucodecl(acc)->head->data)->name,
		"PCMU");
	// an unusable entry leaves the list as it was
	EXPECT_EQ(account_set_audio_codecs(acc, "PCMA,PCMU/8k"), EINVAL);
	EXPECT_EQ(account_set_audio_codecs(acc, "PCMA,"), EINVAL);
	// Still one codec: in both refused strings PCMA is valid by itself, yet it must not have been
	// applied before the bad entry was found.
	ASSERT_EQ(list_count(account_aucodecl(acc)), 1u);
	EXPECT_STREQ(
		static_cast<aucodec *>(account_aucodecl(acc)->head->data)->name,
		"PCMU");

	EXPECT_EQ(account_set_answermode(acc, ANSWERMODE_AUTO), 0);
	EXPECT_EQ(account_answermode(acc), ANSWERMODE_AUTO);
	// The cast values 9, 7 and 3 below lie outside the modes the setters accept and must be
	// refused, not stored.
	EXPECT_EQ(account_set_answermode(acc, static_cast<answermode>(9)),
		  EINVAL);
	EXPECT_EQ(account_set_dtmfmode(acc, static_cast<dtmfmode>(7)), EINVAL);
	EXPECT_EQ(account_set_rel100_mode(acc, ACCOUNT_REL100_DISABLED), 0);
	EXPECT_EQ(account_rel100_mode(acc), ACCOUNT_REL100_DISABLED);
	EXPECT_EQ(account_set_rel100_mode(acc,
					  static_cast<enum account_rel100>(3)),
		  EINVAL);

	// telephone events only on a dynamic payload type, 0 switches them off
	account_set_autelev_pt(acc, 8);
	// This setter's result isn't checked, so the refusal shows in the value: 8 is a static payload
	// type, and the earlier 101 stays.
	EXPECT_EQ(account_autelev_pt(acc), 101u);
	account_set_autelev_pt(acc, 0);
	EXPECT_EQ(account_autelev_pt(acc), 0u);

	EXPECT_EQ(account_set_outbound(acc, "sip:proxy.example.net", 1), 0);
	EXPECT_STREQ(account_outbound(acc, 1), "sip:proxy.example.net");
	// Index 1 was accepted just above, so 2 is the first one past the end.
	EXPECT_EQ(account_set_outbound(acc, "sip:p", 2), EINVAL);
	// No NAT module with this id is registered, which is reported as not found, and the account is
	// left without one.
	EXPECT_EQ(account_set_medianat(acc, "ice"), ENOENT);
	EXPECT_EQ(account_medianat(acc), nullptr);

	EXPECT_EQ(account_set_auth_pass(nullptr, "x"), EINVAL);
	EXPECT_EQ(account_set_regint(nullptr, 1), EINVAL);
}

// The replaced password's bytes are overwritten before the account lets
// the memory go; an extra reference keeps the block alive for the check.
TEST_F(AccountTest, ReplacedPasswordIsWiped)
{
	ASSERT_EQ(account_alloc(&acc, "sip:1001@pbx.example.net"), 0);
	ASSERT_EQ(account_set_auth_pass(acc, "hunter2hunter2"), 0);

	// keep a reference so that the block stays allocated after the account
	// lets it go, and its contents can be inspected
	char *old = static_cast<char *>(
		mem_ref(const_cast<char *>(account_auth_pass(acc))));
	ASSERT_EQ(account_set_auth_pass(acc, "another"), 0);
	// Compares by length because the expected content is zero bytes; as a C string the block would
	// end at its first byte. "hunter2hunter2" has 14 characters.
	EXPECT_EQ(std::string(old, 14), std::string(14, '\0'));
	mem_deref(old);

	old = static_cast<char *>(
		mem_ref(const_cast<char *>(account_auth_pass(acc))));
	// Clearing with null takes the password away and must wipe the old bytes just as a replacement
	// does.
	ASSERT_EQ(account_set_auth_pass(acc, nullptr), 0);
	EXPECT_EQ(account_auth_pass(acc), nullptr);
	EXPECT_EQ(std::string(old, 7), std::string(7, '\0'));
	mem_deref(old);
}

TEST_F(AccountTest, PasswordsAreWipedWhenTheAccountGoes)
{
	ASSERT_EQ(account_alloc(&acc,
				"sip:1001@pbx.example.net;auth_pass=inaddress"),
		  0);
	ASSERT_EQ(account_set_stun_pass(acc, "stunsecret"), 0);
	char *pass = static_cast<char *>(
		mem_ref(const_cast<char *>(account_auth_pass(acc))));
	char *stun = static_cast<char *>(
		mem_ref(const_cast<char *>(account_stun_pass(acc))));
	char *text = static_cast<char *>(mem_ref(acc->buf));
	// Taken while the text is intact; after the wipe strlen would return 0 and the comparison
	// would pass on nothing.
	const size_t text_len = strlen(text);

	// mem_deref returns null, so acc is cleared and TearDown doesn't release the account a second
	// time. The three references taken above keep the blocks readable.
	acc = static_cast<account *>(mem_deref(acc));

	EXPECT_EQ(std::string(pass, 9), std::string(9, '\0'));
	EXPECT_EQ(std::string(stun, 10), std::string(10, '\0'));
	// the address text carried the password too
	EXPECT_EQ(std::string(text, text_len), std::string(text_len, '\0'));
	mem_deref(pass);
	mem_deref(stun);
	mem_deref(text);
}

TEST_F(AccountTest, DebugOutputNeverShowsThePassword)
{
	ASSERT_EQ(account_alloc(&acc,
				"sip:1001@pbx.example.net;auth_pass=topsecret"),
		  0);
	char *text = nullptr;
	// %H runs account_debug as a print handler. The password arrived inside the address, so
	// printing the stored address text as it is would fail this test too.
	ASSERT_EQ(re_sdprintf(&text, "%H", account_debug, acc), 0);
	EXPECT_EQ(std::string(text).find("topsecret"), std::string::npos);
	mem_deref(text);
}

TEST_F(AccountTest, DialStringsAreCompletedOnTheAccountsDomain)
{
	ASSERT_EQ(account_alloc(&acc, "sip:1001@pbx.example.net:5070;regint=0"),
		  0);
	const struct {
		const char *in;
		const char *out;
	} cases[] = {
		{"1002", "sip:1002@pbx.example.net:5070"},
		{"bob@example.com", "sip:bob@example.com"},
		{"sip:carol@example.org", "sip:carol@example.org"},
		{"SIPS:dave@example.org", "SIPS:dave@example.org"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		char *s = nullptr;
		pl p;
		// The pl only points at the text and copies nothing, so the string has to outlive the
		// call.
		pl_set_str(&p, c.in);
		ASSERT_EQ(account_uri_complete_strdup(acc, &s, &p), 0);
		EXPECT_STREQ(s, c.out);
		mem_deref(s);
	}
	char *s = nullptr;
	pl p;
	// A line break would end the SIP header line the target is written into, so it is refused and
	// the out pointer stays null.
	pl_set_str(&p, "1002\r\nVia: x");
	EXPECT_EQ(account_uri_complete_strdup(acc, &s, &p), EINVAL);
	EXPECT_EQ(s, nullptr);
}

// Uses no fixture, since contacts need no codecs. Blocking has to be explicit: a contact with
// access=allow, an address not in the list and a missing list all count as not blocked.
TEST(Contacts, BlockedAddressesAreRefused)
{
	contacts *cs = nullptr;
	ASSERT_EQ(contact_init(&cs), 0);
	pl a, b;
	pl_set_str(&a, "\"Spam\" <sip:spam@example.com>;access=block");
	pl_set_str(&b, "sip:friend@example.com;access=allow");
	contact *ca = nullptr;
	ASSERT_EQ(contact_add(cs, &ca, &a), 0);
	// The out pointer is optional; this contact is later found by its address.
	ASSERT_EQ(contact_add(cs, nullptr, &b), 0);
	EXPECT_STREQ(contact_uri(ca), "sip:spam@example.com");
	EXPECT_TRUE(contact_block_access(cs, "sip:spam@example.com"));
	EXPECT_FALSE(contact_block_access(cs, "sip:friend@example.com"));
	EXPECT_FALSE(contact_block_access(cs, "sip:stranger@example.com"));
	EXPECT_FALSE(contact_block_access(nullptr, "sip:spam@example.com"));
	// Removing the contact also lifts its block. ca must not be used after this.
	contact_remove(cs, ca);
	EXPECT_FALSE(contact_block_access(cs, "sip:spam@example.com"));
	EXPECT_EQ(list_count(contact_list(cs)), 1u);
	pl bad;
	pl_set_str(&bad, "<sip:unclosed@example.com");
	EXPECT_EQ(contact_add(cs, nullptr, &bad), EINVAL);
	mem_deref(cs);
}

} // namespace
