// The dialog observation (DIALOG_WIRE lines) fed with the datagrams of
// whole dialogs: an outgoing call that we transfer, a transfer received,
// the live dialog of a stand-in source, bounded fields, eight slots.
#include "trace_fixture.hpp"
#include "sip_core_baresip_trace_state.hpp"

#include <cstring>
#include <map>

namespace {

// One message of a dialog; empty texts leave their header out.
struct Msg {
	Msg(bool outgoing_, std::string first_, std::string cseq_,
	    std::string from_tag_ = "", std::string to_tag_ = "",
	    std::string contact_ = "", std::string route_ = "",
	    std::string body_type_ = "", std::string body_ = "")
	    : outgoing(outgoing_), first(std::move(first_)),
	      cseq(std::move(cseq_)), from_tag(std::move(from_tag_)),
	      to_tag(std::move(to_tag_)), contact(std::move(contact_)),
	      route(std::move(route_)), body_type(std::move(body_type_)),
	      body(std::move(body_))
	{}
	bool outgoing;
	std::string first; // request or status line
	std::string cseq;
	std::string from_tag, to_tag;
	std::string contact; // the whole Contact value(s), as written
	std::string route;   // Route header lines, each "Route: ...\r\n"
	std::string body_type, body;
	std::string callid = "dlg-7f3a9c@198.51.100.20";
};

std::string wire(const Msg &m)
{
	std::string s = m.first + "\r\n";
	s += "Via: SIP/2.0/UDP 198.51.100.20:5071;branch=z9hG4bKq81x\r\n";
	s += "From: \"Alice Q\" <sip:alice7@198.51.100.20>";
	if (!m.from_tag.empty())
		s += ";tag=" + m.from_tag;
	s += "\r\nTo: <sip:bob9@203.0.113.44>";
	if (!m.to_tag.empty())
		s += ";tag=" + m.to_tag;
	s += "\r\nCall-ID: " + m.callid + "\r\nCSeq: " + m.cseq + "\r\n";
	if (!m.contact.empty())
		s += "Contact: " + m.contact + "\r\n";
	s += m.route;
	if (!m.body_type.empty())
		s += "Content-Type: " + m.body_type + "\r\n";
	s += "Content-Length: " + std::to_string(m.body.size()) + "\r\n\r\n";
	return s + m.body;
}

const char *const kFormat =
	"^DIALOG_WIRE leg=[A-H] direction=(TX|RX) "
	"stage=(BEFORE_REFER|REFER_PENDING|FINAL_NOTIFY|AFTER_FINAL_NOTIFY) "
	"method=(INVITE|ACK|BYE|CANCEL|REFER|NOTIFY|SUBSCRIBE|UPDATE|OPTIONS) "
	"response=[A-Z_]+ status=[0-9]+ notify_code=[0-9]+ notify=[A-Z_]+ "
	"contact_previous=[A-Z]+ contact_before_refer=[A-Z]+ "
	"contact_live=[A-Z]+ request_uri_contact=[A-Z]+ "
	"request_uri_before_refer=[A-Z]+ request_uri_live=[A-Z]+ "
	"live_target_before_refer=[A-Z]+ live_next_hop_before_refer=[A-Z]+ "
	"route_before_refer=[A-Z]+ route_presence=[A-Z]+ cseq=[A-Z]+ "
	"local_tag=[A-Z]+ remote_tag=[A-Z]+ "
	"observation=(COMPLETE|BOUNDED_FIELD_OVERFLOW)$";

using Fields = std::map<std::string, std::string>;

Fields fields_of(const std::string &line)
{
	Fields f;
	std::stringstream s(line);
	std::string word;
	while (s >> word) {
		const size_t eq = word.find('=');
		if (eq != std::string::npos)
			f[word.substr(0, eq)] = word.substr(eq + 1);
	}
	return f;
}

// The stand-in for the SIP worker's live dialogs.
struct LiveDialog {
	bool found = false;
	std::string target, next_hop;
} live;

bool live_source(const char *, size_t, char target[1024], bool *target_fits,
		 char next_hop[1024], bool *next_hop_fits)
{
	if (!live.found)
		return false;
	*target_fits = live.target.size() < 1024;
	*next_hop_fits = live.next_hop.size() < 1024;
	if (*target_fits)
		std::strcpy(target, live.target.c_str());
	if (*next_hop_fits)
		std::strcpy(next_hop, live.next_hop.c_str());
	return true;
}

class DialogWire : public Trace {
      protected:
	void SetUp() override
	{
		Trace::SetUp();
		live = LiveDialog{};
		attach();
	}
	void TearDown() override
	{
		z198_live_dialog_source_set(nullptr);
		Trace::TearDown();
	}

	// The DIALOG_WIRE lines written so far, each checked for its shape.
	std::vector<std::string> dialog_lines() const
	{
		std::vector<std::string> out;
		std::stringstream s(contents());
		std::string line;
		static const std::regex shape(kFormat);
		while (std::getline(s, line)) {
			if (line.rfind("DIALOG_WIRE", 0) != 0)
				continue;
			if (line !=
			    "DIALOG_WIRE observation=CAPACITY_EXCEEDED") {
				EXPECT_TRUE(std::regex_match(line, shape))
					<< line;
			}
			out.push_back(line);
		}
		return out;
	}

	// Feeds each message and checks the fields it names on the one
	// DIALOG_WIRE line it must write.
	void run(const std::vector<std::pair<Msg, Fields>> &steps)
	{
		for (const auto &[msg, want] : steps) {
			const size_t before = dialog_lines().size();
			feed(msg.outgoing, wire(msg));
			const auto all = dialog_lines();
			ASSERT_EQ(all.size(), before + 1) << msg.first;
			const Fields got = fields_of(all.back());
			for (const auto &[k, v] : want)
				EXPECT_EQ(got.count(k) ? got.at(k) : "<none>", v)
					<< msg.first << " " << msg.cseq << ": "
					<< k;
		}
	}
};

const std::string kAlice = "<sip:alice7@198.51.100.20:5071>";
const std::string kBob = "<sip:bob9@203.0.113.44:5088;transport=udp>";
const std::string kBobUri = "sip:bob9@203.0.113.44:5088;transport=udp";
const std::string kFrag = "message/sipfrag;version=2.0";

// We call, transfer the called party with a REFER and follow its NOTIFYs
// to the end: every word of the steps that do not need a live dialog.
TEST_F(DialogWire, OutgoingCallTransferredByUs)
{
	const std::string inv = "INVITE sip:bob9@203.0.113.44 SIP/2.0";
	const std::string in_dialog = " " + kBobUri + " SIP/2.0";
	run({
		{{true, inv, "1 INVITE", "qfa1", "", kAlice},
		 {{"leg", "A"},
		  {"direction", "TX"},
		  {"stage", "BEFORE_REFER"},
		  {"method", "INVITE"},
		  {"response", "REQUEST"},
		  {"status", "0"},
		  {"notify_code", "0"},
		  {"notify", "NA"},
		  {"contact_previous", "UNKNOWN"},
		  {"contact_before_refer", "UNKNOWN"},
		  {"contact_live", "NA"},
		  {"request_uri_contact", "UNKNOWN"},
		  {"request_uri_before_refer", "UNKNOWN"},
		  {"request_uri_live", "UNKNOWN"},
		  {"live_target_before_refer", "UNKNOWN"},
		  {"live_next_hop_before_refer", "UNKNOWN"},
		  {"route_before_refer", "UNKNOWN"},
		  {"route_presence", "ABSENT"},
		  {"cseq", "FIRST"},
		  {"local_tag", "UNKNOWN"},
		  {"remote_tag", "ABSENT"},
		  {"observation", "COMPLETE"}}},
		{{false, "SIP/2.0 100 Trying", "1 INVITE", "qfa1", ""},
		 {{"direction", "RX"},
		  {"response", "PROVISIONAL"},
		  {"status", "100"},
		  {"contact_previous", "ABSENT"},
		  {"contact_live", "ABSENT"},
		  {"request_uri_contact", "NA"},
		  {"route_before_refer", "NA"},
		  {"route_presence", "NA"},
		  {"cseq", "RESPONSE"}}},
		{{false, "SIP/2.0 180 Ringing", "1 INVITE", "qfa1", "qtb2",
		  kBob},
		 {{"response", "PROVISIONAL"},
		  {"contact_previous", "UNKNOWN"},
		  {"contact_live", "UNKNOWN"},
		  {"local_tag", "UNKNOWN"},
		  {"remote_tag", "UNKNOWN"}}},
		{{false, "SIP/2.0 200 OK", "1 INVITE", "qfa1", "qtb2", kBob},
		 {{"response", "OK"},
		  {"status", "200"},
		  {"contact_previous", "SAME"},
		  {"local_tag", "SAME"},
		  {"remote_tag", "SAME"}}},
		{{true, "ACK" + in_dialog, "1 ACK", "qfa1", "qtb2"},
		 {{"method", "ACK"},
		  {"contact_previous", "ABSENT"},
		  {"contact_live", "NA"},
		  {"request_uri_contact", "SAME"},
		  {"request_uri_before_refer", "UNKNOWN"},
		  {"route_before_refer", "SAME"},
		  {"cseq", "REPEAT"}}},
		{{true, "REFER" + in_dialog, "2 REFER", "qfa1", "qtb2", kAlice},
		 {{"stage", "REFER_PENDING"},
		  {"method", "REFER"},
		  {"contact_previous", "SAME"},
		  {"contact_before_refer", "SAME"},
		  {"request_uri_before_refer", "SAME"},
		  {"cseq", "NEXT"}}},
		{{false, "SIP/2.0 202 Accepted", "2 REFER", "qfa1", "qtb2"},
		 {{"stage", "REFER_PENDING"}, {"response", "ACCEPTED"}}},
		{{false, "NOTIFY sip:alice7@198.51.100.20:5071 SIP/2.0",
		  "1 NOTIFY", "qtb2", "qfa1", kBob, "", kFrag,
		  "SIP/2.0 100 Trying\r\n"},
		 {{"direction", "RX"},
		  {"stage", "REFER_PENDING"},
		  {"method", "NOTIFY"},
		  {"notify_code", "100"},
		  {"notify", "PROVISIONAL"},
		  {"contact_previous", "SAME"},
		  {"contact_before_refer", "SAME"},
		  {"request_uri_contact", "SAME"},
		  {"request_uri_live", "NA"},
		  {"cseq", "FIRST"},
		  {"local_tag", "SAME"},
		  {"remote_tag", "SAME"}}},
		{{true, "SIP/2.0 200 OK", "1 NOTIFY", "qtb2", "qfa1"},
		 {{"response", "OK"}, {"cseq", "RESPONSE"}}},
		{{false, "NOTIFY sip:alice7@198.51.100.20:5071 SIP/2.0",
		  "2 NOTIFY", "qtb2", "qfa1", "", "", kFrag,
		  "SIP/2.0 200 OK\r\n"},
		 {{"stage", "FINAL_NOTIFY"},
		  {"notify_code", "200"},
		  {"notify", "OK"},
		  {"cseq", "NEXT"}}},
		{{true, "SIP/2.0 200 OK", "2 NOTIFY", "qtb2", "qfa1"},
		 {{"stage", "AFTER_FINAL_NOTIFY"}, {"notify", "NA"}}},
		{{true, "BYE" + in_dialog, "3 BYE", "qfa1", "qtb2"},
		 {{"stage", "AFTER_FINAL_NOTIFY"},
		  {"method", "BYE"},
		  {"cseq", "NEXT"}}},
		{{true, "BYE" + in_dialog, "3 BYE", "qfa1", "qtb2"},
		 {{"cseq", "REPEAT"}}},
		{{true, "BYE" + in_dialog, "1 BYE", "qfa1", "qtb2"},
		 {{"cseq", "REGRESSED"}}},
		{{true, "BYE" + in_dialog, "4 BYE", "qfa1", "qtb2"},
		 {{"cseq", "NEXT"}}},
		{{true, "BYE" + in_dialog, "9 BYE", "qfa1", "qtb2"},
		 {{"cseq", "ADVANCED"}}},
		{{false, "SIP/2.0 481 Call/Transaction Does Not Exist", "9 BYE",
		  "qfa1", "qtb2"},
		 {{"response", "NO_DIALOG"}, {"status", "481"}}},
	});
	// Nothing that names a party, a dialog or a transaction is written.
	const std::string file = contents();
	for (const char *secret :
	     {"alice7", "bob9", "198.51.100.20", "203.0.113.44", "dlg-7f3a9c",
	      "qfa1", "qtb2", "z9hG4bKq81x", "Alice Q", "transport"})
		EXPECT_EQ(file.find(secret), std::string::npos) << secret;
	EXPECT_EQ(0, sip_core_baresip_z003_trace_fd_set(-1));
}

// The status and notify words, one per code.
TEST_F(DialogWire, StatusWords)
{
	feed(false, wire({false, "INVITE sip:u@203.0.113.44 SIP/2.0",
			  "1 INVITE", "r1", "", kBob}));
	const std::vector<std::pair<int, std::string>> codes = {
		{183, "PROVISIONAL"}, {200, "OK"},	  {202, "ACCEPTED"},
		{204, "SUCCESS"},     {404, "NOT_FOUND"}, {408, "TIMEOUT"},
		{481, "NO_DIALOG"},   {486, "FAILURE"},	  {603, "FAILURE"},
	};
	for (const auto &[code, word] : codes) {
		feed(true, wire({true, "SIP/2.0 " + std::to_string(code) + " X",
				 "1 INVITE", "r1", "l1"}));
		feed(false,
		     wire({false, "NOTIFY sip:u@203.0.113.44 SIP/2.0",
			   "5 NOTIFY", "r1", "l1", "", "", kFrag,
			   "SIP/2.0 " + std::to_string(code) + " X\r\n"}));
		const auto all = dialog_lines();
		ASSERT_GE(all.size(), 2u);
		EXPECT_EQ(fields_of(all[all.size() - 2])["response"], word);
		EXPECT_EQ(fields_of(all.back())["notify"], word);
	}
	// Not a sipfrag, or a status line out of shape: no notify code.
	for (const auto &[type, body] :
	     std::vector<std::pair<std::string, std::string>>{
		     {"text/plain", "SIP/2.0 200 OK\r\n"},
		     {kFrag, "SIP/2.0 700 X\r\n"},
		     {kFrag, "SIP/2.0 20 X\r\n"},
		     {kFrag, "SIP/2.1 200 OK\r\n"}}) {
		feed(false, wire({false, "NOTIFY sip:u@203.0.113.44 SIP/2.0",
				  "6 NOTIFY", "r1", "l1", "", "", type, body}));
		const Fields f = fields_of(dialog_lines().back());
		EXPECT_EQ(f.at("notify_code"), "0") << type << body;
		EXPECT_EQ(f.at("notify"), "NA");
	}
}

// With the worker's live dialog: its target and first route are compared
// with the Contacts seen and with what they were at the first REFER.
TEST_F(DialogWire, LiveDialogComparedWithTheOneBeforeRefer)
{
	z198_live_dialog_source_set(live_source);
	const std::string target = "sip:carol3@192.0.2.61:5099";
	live = {true, target, "sip:proxy5.example.net;lr"};
	const std::string in_dialog = " " + target + " SIP/2.0";
	run({
		// An incoming call from carol; her Contact is the live target.
		{{false, "INVITE sip:me@192.0.2.1 SIP/2.0", "11 INVITE", "qc1",
		  "", "<" + target + ">",
		  "Route: <sip:proxy5.example.net;lr>\r\n"},
		 {{"contact_live", "SAME"},
		  {"route_presence", "PRESENT"},
		  {"route_before_refer", "UNKNOWN"},
		  {"request_uri_live", "NA"},
		  {"live_target_before_refer", "UNKNOWN"},
		  {"live_next_hop_before_refer", "UNKNOWN"}}},
		{{true, "SIP/2.0 200 OK", "11 INVITE", "qc1", "qm1", kAlice},
		 {{"contact_live", "NA"},
		  {"local_tag", "SAME"},
		  {"remote_tag", "SAME"}}},
		// She transfers us.
		{{false, "REFER sip:alice7@198.51.100.20:5071 SIP/2.0",
		  "12 REFER", "qc1", "qm1", "<" + target + ">",
		  "Route: <sip:proxy5.example.net;lr>\r\n"},
		 {{"stage", "REFER_PENDING"},
		  {"live_target_before_refer", "SAME"},
		  {"live_next_hop_before_refer", "SAME"},
		  {"route_before_refer", "SAME"},
		  {"cseq", "NEXT"}}},
		{{true, "NOTIFY" + in_dialog, "1 NOTIFY", "qm1", "qc1", kAlice,
		  "", kFrag, "SIP/2.0 100 Trying\r\n"},
		 {{"request_uri_live", "SAME"},
		  {"request_uri_contact", "SAME"},
		  {"request_uri_before_refer", "SAME"}}},
	});
	// The dialog's target and route move after the REFER.
	live = {true, "sip:carol3@192.0.2.99:5099",
		"sip:proxy6.example.net;lr"};
	run({
		{{false, "INVITE sip:alice7@198.51.100.20:5071 SIP/2.0",
		  "13 INVITE", "qc1", "qm1", "<sip:carol3@192.0.2.99:5099>",
		  "Route: <sip:proxy6.example.net;lr>\r\n"},
		 {{"contact_previous", "CHANGED"},
		  {"contact_before_refer", "CHANGED"},
		  {"contact_live", "SAME"},
		  {"live_target_before_refer", "CHANGED"},
		  {"live_next_hop_before_refer", "CHANGED"},
		  {"route_before_refer", "CHANGED"}}},
		{{true, "BYE sip:carol3@192.0.2.61:5099 SIP/2.0", "2 BYE",
		  "qm1", "qc1"},
		 {{"request_uri_live", "CHANGED"},
		  {"request_uri_contact", "CHANGED"},
		  {"request_uri_before_refer", "SAME"}}},
	});
	// Without a live dialog the live words cannot be known.
	live.found = false;
	run({{{false, "SIP/2.0 200 OK", "2 BYE", "qm1", "qc1",
	       "<" + target + ">"},
	      {{"contact_live", "UNKNOWN"},
	       {"live_target_before_refer", "UNKNOWN"},
	       {"live_next_hop_before_refer", "UNKNOWN"}}}});
	const std::string file = contents();
	for (const char *secret : {"carol3", "192.0.2.61", "192.0.2.99",
				   "proxy5", "proxy6", "qm1", "qc1"})
		EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

// Values that cannot be read or kept: several or broken Contacts, a
// Contact or Route set too long, tags too long to confirm.
TEST_F(DialogWire, BoundedFields)
{
	const std::string inv = "INVITE sip:bob9@203.0.113.44 SIP/2.0";
	const std::string long_uri = "<sip:" + std::string(1100, 'x') + "@h>";
	std::string long_route;
	for (int i = 0; i < 30; ++i)
		long_route += "Route: <sip:" + std::string(80, 'r') +
			      ";lr>\r\n";
	run({
		{{true, inv, "1 INVITE", "qfa1", "", kAlice + ", " + kBob},
		 {{"contact_previous", "INVALID"},
		  {"contact_before_refer", "INVALID"},
		  {"contact_live", "NA"},
		  {"observation", "COMPLETE"}}},
		{{false, "SIP/2.0 180 Ringing", "1 INVITE", "qfa1", "t", "<>"},
		 {{"contact_previous", "INVALID"}, {"contact_live", "INVALID"}}},
		{{true, inv, "2 INVITE", "qfa1", "", kAlice, long_route},
		 {{"route_before_refer", "OVERFLOW"},
		  {"route_presence", "PRESENT"},
		  {"observation", "BOUNDED_FIELD_OVERFLOW"}}},
	});
	// A fresh dialog: the overflow stays with the slot that had it.
	Msg next{true, inv, "1 INVITE", "fb1", "", long_uri};
	next.callid = "second-dialog";
	run({{next,
	      {{"leg", "B"},
	       {"contact_previous", "OVERFLOW"},
	       {"observation", "BOUNDED_FIELD_OVERFLOW"}}}});
	Msg third{false, "SIP/2.0 200 OK", "1 INVITE", std::string(300, 'f'),
		  "t3"};
	third.callid = "third-dialog";
	Msg third_invite{true, inv, "1 INVITE", std::string(300, 'f'), ""};
	third_invite.callid = "third-dialog";
	run({{third_invite, {{"leg", "C"}, {"observation", "COMPLETE"}}},
	     {third,
	      {{"local_tag", "UNKNOWN"},
	       {"observation", "BOUNDED_FIELD_OVERFLOW"}}}});
}

// Eight dialogs at a time: a ninth INVITE writes the capacity line once
// and nothing of its own; only a new attachment frees the slots.
TEST_F(DialogWire, EightSlotsAndTheCapacityLine)
{
	auto invite = [](int i) {
		Msg m{true, "INVITE sip:bob9@203.0.113.44 SIP/2.0", "1 INVITE",
		      "t" + std::to_string(i)};
		m.callid = "slot-" + std::to_string(i);
		return m;
	};
	for (int i = 0; i < 10; ++i)
		feed(true, wire(invite(i)));
	Msg bye = invite(8);
	bye.first = "BYE sip:bob9@203.0.113.44 SIP/2.0";
	bye.cseq = "2 BYE";
	feed(true, wire(bye));
	auto all = dialog_lines();
	ASSERT_EQ(all.size(), 9u);
	for (int i = 0; i < 8; ++i)
		EXPECT_EQ(fields_of(all[i])["leg"], std::string(1, 'A' + i));
	EXPECT_EQ(all[8], "DIALOG_WIRE observation=CAPACITY_EXCEEDED");

	ASSERT_EQ(0, sip_core_baresip_z003_trace_fd_set(-1));
	ASSERT_EQ(0, ftruncate(fd, 0));
	ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
	attach();
	feed(true, wire(invite(8)));
	all = dialog_lines();
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(fields_of(all[0])["leg"], "A");
	EXPECT_EQ(fields_of(all[0])["cseq"], "FIRST");
}

// Messages that open no dialog or are not observed write no dialog line:
// a BYE of a dialog whose INVITE went before the attachment, a response
// to an unknown INVITE, methods outside the dialog set, no Call-ID.
TEST_F(DialogWire, UnknownDialogsAndOtherMethods)
{
	const std::vector<Msg> silent = {
		{true, "BYE sip:bob9@203.0.113.44 SIP/2.0", "2 BYE", "a", "b"},
		{false, "SIP/2.0 200 OK", "1 INVITE", "a", "b"},
		{true, "MESSAGE sip:bob9@203.0.113.44 SIP/2.0", "1 MESSAGE",
		 "a"},
		{true, "REGISTER sip:203.0.113.44 SIP/2.0", "1 REGISTER", "a"},
		{true, "INVITE sip:bob9@203.0.113.44 SIP/2.0", "1 INFO", "a"},
	};
	for (const Msg &m : silent)
		feed(m.outgoing, wire(m));
	Msg long_id{true, "INVITE sip:bob9@203.0.113.44 SIP/2.0", "1 INVITE",
		    "a"};
	long_id.callid = std::string(256, 'k');
	feed(true, wire(long_id));
	long_id.callid.pop_back(); // 255 characters still open a slot
	feed(true, wire(long_id));
	const auto all = dialog_lines();
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(fields_of(all[0])["leg"], "A");
	// The per-datagram lines went on as before.
	const std::string file = contents();
	size_t main_lines = 0;
	for (size_t at = file.find(" Call-ID="); at != std::string::npos;
	     at = file.find(" Call-ID=", at + 1))
		++main_lines;
	EXPECT_EQ(main_lines, silent.size() + 2);
}

} // namespace
