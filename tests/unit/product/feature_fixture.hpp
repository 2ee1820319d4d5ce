// The product features on the virtual clock with no core attached: every
// test starts detached and leaves detached, so the process-wide feature
// records of one test never reach the next.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re.h>

#include "re_loop.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

namespace zt::test {

// The diagnostic note lines the features emitted, in order.
struct FeatureNotes {
	std::vector<std::string> lines;
	static void on(const char *line, void *ctx)
	{
		static_cast<FeatureNotes *>(ctx)->lines.emplace_back(line);
	}
};

class FeatureTest : public ::testing::Test {
      protected:
	ReLoop loop;

	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		tmr_test_clock_enable(1000000);
		detach();
	}
	void TearDown() override
	{
		detach();
		tmr_test_clock_disable();
	}
	// A detach keeps the last published transfer outcomes for Java to
	// read; between tests they are emptied as a new core would find them.
	static void detach()
	{
		sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
		blind_snapshots_wipe();
	}
};

// The same, keeping the notes emitted during the test.
class NotedFeatureTest : public FeatureTest {
      protected:
	FeatureNotes notes;

	void SetUp() override
	{
		FeatureTest::SetUp();
		sip_core_baresip_registration_failure_handler(FeatureNotes::on,
							      &notes);
		notes.lines.clear();
	}
	void TearDown() override
	{
		FeatureTest::TearDown();
		sip_core_baresip_registration_failure_handler(nullptr, &notes);
	}
};

// A decoded SIP message from text with LF line ends (CRLF added).
struct Msg {
	struct sip_msg *msg = nullptr;
	explicit Msg(const std::string &lines)
	{
		std::string text;
		for (char c : lines) {
			if (c == '\n')
				text += "\r\n";
			else
				text.push_back(c);
		}
		struct mbuf *mb = mbuf_alloc(text.size() + 1);
		mbuf_write_mem(mb,
			       reinterpret_cast<const uint8_t *>(text.data()),
			       text.size());
		mb->pos = 0;
		EXPECT_EQ(0, sip_msg_decode(&msg, mb)) << text;
		mem_deref(mb);
	}
	~Msg()
	{
		mem_deref(msg);
	}
	Msg(const Msg &) = delete;
	Msg &operator=(const Msg &) = delete;
};

} // namespace zt::test
