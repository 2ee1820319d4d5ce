// The note and Date channels: install, replace, remove by context, and
// delivery with the handler's lock held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_core_baresip_api.h"
#include "sip_core_baresip_trace.h"

namespace {

// Two recorders stand in for separate owners of the note and date channels, their addresses
// serving as the contexts. The callbacks cast the context back and append what arrives, so each
// test installs, removes and sends in a set order and then reads from the recorders which sends
// got through.
struct Notes {
	std::vector<std::string> lines;
	std::vector<std::pair<uint32_t, std::string>> dates;
};

void on_note(const char *line, void *context)
{
	// Builds a std::string from the text, so the recorder does not depend on the pointer after the
	// callback returns.
	static_cast<Notes *>(context)->lines.emplace_back(line);
}
void on_date(uint32_t slot, const char *date, void *context)
{
	static_cast<Notes *>(context)->dates.emplace_back(slot, date);
}

class NoteChannel : public ::testing::Test {
      protected:
	Notes first, second;
	// Handler registrations outlive a test, while the recorders die with the fixture. Removal
	// works only with the installed context, so both are tried and the one that does not match is
	// ignored.
	void TearDown() override
	{
		sip_core_baresip_registration_failure_handler(nullptr, &first);
		sip_core_baresip_registration_failure_handler(nullptr, &second);
		sip_core_baresip_registration_date_handler(nullptr, &first);
		sip_core_baresip_registration_date_handler(nullptr, &second);
	}
};

TEST_F(NoteChannel, NotesWithoutHandlerAreDropped)
{
	sip_core_baresip_note_send("ROUTE_STATE lost");
	sip_core_baresip_registration_failure_handler(on_note, &first);
	sip_core_baresip_note_send("CALL_RESULT code=486");
	EXPECT_EQ(std::vector<std::string>{"CALL_RESULT code=486"},
		  first.lines);
}

TEST_F(NoteChannel, RemovalNeedsTheInstalledContext)
{
	sip_core_baresip_registration_failure_handler(on_note, &first);
	sip_core_baresip_registration_failure_handler(
		nullptr, &second); // someone else's: ignored
	sip_core_baresip_note_send("MEDIA_WATCHDOG stage=PROBE code=0");
	sip_core_baresip_registration_failure_handler(nullptr, &first);
	sip_core_baresip_note_send("MEDIA_WATCHDOG stage=END code=408");
	// The PROBE line shows that the mismatched removal left the handler in place, and the absent
	// END line that the matching one took it out.
	EXPECT_EQ(std::vector<std::string>{"MEDIA_WATCHDOG stage=PROBE code=0"},
		  first.lines);
}

TEST_F(NoteChannel, ANewHandlerReplacesTheOldOneWithItsContext)
{
	sip_core_baresip_registration_failure_handler(on_note, &first);
	sip_core_baresip_registration_failure_handler(on_note, &second);
	sip_core_baresip_note_send("ROUTE_OUT net=LAN reason=OK");
	EXPECT_TRUE(first.lines.empty());
	EXPECT_EQ(1u, second.lines.size());
	// The first context no longer removes anything.
	sip_core_baresip_registration_failure_handler(nullptr, &first);
	sip_core_baresip_note_send("ROUTE_STATE idle");
	EXPECT_EQ(2u, second.lines.size());
}

TEST_F(NoteChannel, DatesFollowTheSameRules)
{
	sip_core_baresip_registration_date_send(
		1, "Wed, 16 Dec 2026 13:58:32 GMT");
	sip_core_baresip_registration_date_handler(on_date, &first);
	sip_core_baresip_registration_date_handler(nullptr, &second);
	sip_core_baresip_registration_date_send(
		4, "Thu, 17 Dec 2026 08:00:00 GMT");
	sip_core_baresip_registration_date_handler(nullptr, &first);
	sip_core_baresip_registration_date_send(
		5, "Fri, 18 Dec 2026 08:00:00 GMT");
	// Slots 1 and 5 were sent with no handler installed, leaving only slot 4. The assertion stops
	// the test before dates[0] is read from an empty vector.
	ASSERT_EQ(1u, first.dates.size());
	EXPECT_EQ(4u, first.dates[0].first);
	EXPECT_EQ("Thu, 17 Dec 2026 08:00:00 GMT", first.dates[0].second);
}

} // namespace
